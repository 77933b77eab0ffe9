# What a page makes stays within bounds (tray icons under an open-file limit, long texts, a
# notification's extra, images, the pixel budget), with the real application binary on a
# private session bus (see shell_bounds_test.py).
if(NOT TARGET quorvane-desktop)
  return()
endif()
qv_add_e2e_test(e2e_shell_bounds "${QV_E2E_DIR}/shell_bounds_test.py"
  ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 600)
