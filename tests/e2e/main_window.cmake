# The main window with the real application: pages, page script, navigation, offline page,
# notifications, zoom, deep links, close, maximize and full screen.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_main_window "${QV_E2E_DIR}/main_window_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" "$<IF:$<BOOL:${QV_DEVELOPMENT_ORIGIN}>,development,release>"
    TIMEOUT 400)
endif()
