# Application updates: the restart into a newly installed bundle, through a test host that runs
# the real updater facility and update commands on the headless window shell; and an install
# under a running application with the real web view, through a host on the GTK backend whose
# bundle holds the page channel's extension.
if(TARGET qv_app_update)
  add_executable(e2e_updates_host updates_host.cpp)
  target_link_libraries(e2e_updates_host PRIVATE qv_app_update)
  add_executable(e2e_updates_webview_host updates_webview_host.cpp)
  target_link_libraries(e2e_updates_webview_host PRIVATE qv_app_update)
  qv_add_e2e_test(e2e_updates_restart "${QV_E2E_DIR}/updates_restart_test.py"
    ARGS "$<TARGET_FILE:e2e_updates_host>" "$<TARGET_FILE:e2e_updates_webview_host>"
         "$<TARGET_FILE:qv_web_extension>"
    TIMEOUT 300)
endif()
# The bundle's front program tidying after an install that stopped midway.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_updates_recovery "${QV_E2E_DIR}/updates_recovery_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 120)
endif()
