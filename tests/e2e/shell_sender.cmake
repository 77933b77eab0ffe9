# Commands judged by the document that sent them, argument caps and notification links, with the
# real application binary (see shell_sender_test.py).
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_shell_sender "${QV_E2E_DIR}/shell_sender_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 600)
endif()
