# The tray's bus side alone, through a test host, on a private session bus with a recording
# tray host (see tray_item_test.py).
add_executable(e2e_tray_item_host tray_item_host.cpp)
target_link_libraries(e2e_tray_item_host PRIVATE qv_platform)
qv_add_e2e_test(e2e_tray_item "${QV_E2E_DIR}/tray_item_test.py" ARGS "$<TARGET_FILE:e2e_tray_item_host>" TIMEOUT 120)
