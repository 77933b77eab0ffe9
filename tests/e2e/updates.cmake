# Application updates: the restart into a newly installed bundle, through a test host that runs
# the real updater facility and update commands on the headless window shell.
if(TARGET qv_app_update)
  add_executable(e2e_updates_host updates_host.cpp)
  target_link_libraries(e2e_updates_host PRIVATE qv_app_update)
  qv_add_e2e_test(e2e_updates_restart "${QV_E2E_DIR}/updates_restart_test.py"
    ARGS "$<TARGET_FILE:e2e_updates_host>" TIMEOUT 240)
endif()
