# The application as the desktop sees it: its process and thread names, its window's header
# bar and About, and what it installs (with a preloaded shim that fails reads of one file).
if(NOT TARGET quorvane-desktop)
  return()
endif()
add_library(e2e_eio_shim MODULE eio_shim.c)
target_link_libraries(e2e_eio_shim PRIVATE ${CMAKE_DL_LIBS})
qv_add_e2e_test(e2e_shell_identity "${QV_E2E_DIR}/shell_identity_test.py"
  ARGS "$<TARGET_FILE:quorvane-desktop>" "$<TARGET_FILE:e2e_eio_shim>" TIMEOUT 300)
