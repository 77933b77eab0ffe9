# The main window with the real application: pages, page script, navigation, offline page,
# notifications, zoom, deep links, close, maximize and full screen.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_main_window "${QV_E2E_DIR}/main_window_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" "$<IF:$<BOOL:${QV_DEVELOPMENT_ORIGIN}>,development,release>"
    TIMEOUT 600)
endif()
# The main window as a user meets it: the local pages' drag strip, the page's size, a restored
# position off screen, the border, downloads, frames, zoom keys and full screen.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_main_window_use "${QV_E2E_DIR}/main_window_use_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 600)
endif()
