# Menus that a page makes (trees, popups, long titles) and the application menu's disabled
# items, with the real application binary (see shell_menus_test.py).
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_shell_menus "${QV_E2E_DIR}/shell_menus_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 400)
endif()
