# The real application and the accessibility bus: the desktop's launcher, and one that never answers.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_accessibility_bus "${QV_E2E_DIR}/accessibility_bus_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 400)
endif()
