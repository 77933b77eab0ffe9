# What a page of the main window hands to the desktop: addresses, downloads, notifications.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_main_window_handoff "${QV_E2E_DIR}/main_window_handoff_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 400)
endif()
