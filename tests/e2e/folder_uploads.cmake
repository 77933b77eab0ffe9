# Folder uploads with the real application and a page on the production origin: the trim of
# a store whose oldest photo is dated in the future, a card import not offered again after a
# restart, a folder missing at start, and a store that cannot be read (the EIO shim of
# shell_identity.cmake).
if(NOT TARGET quorvane-desktop)
  return()
endif()
qv_add_e2e_test(e2e_folder_uploads "${QV_E2E_DIR}/folder_uploads_test.py"
  ARGS "$<TARGET_FILE:quorvane-desktop>" "$<TARGET_FILE:e2e_eio_shim>" TIMEOUT 900)
