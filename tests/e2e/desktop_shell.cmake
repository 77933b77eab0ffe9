# The desktop shell: the real application binary, unchanged, serving the production origin from
# loopback inside each test's namespace (see shell_common.py).
if(NOT TARGET quorvane-desktop)
  return()
endif()
foreach(area instance users page desktop)
  qv_add_e2e_test(e2e_shell_${area} "${QV_E2E_DIR}/shell_${area}_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 300)
endforeach()
