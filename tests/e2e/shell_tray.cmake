# The tray and notification commands of the desktop shell: the real application binary on a
# private session bus with a recording tray host (see shell_tray_test.py).
if(NOT TARGET quorvane-desktop)
  return()
endif()
qv_add_e2e_test(e2e_shell_tray "${QV_E2E_DIR}/shell_tray_test.py"
  ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 300)
