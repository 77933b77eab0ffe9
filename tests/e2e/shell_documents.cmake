# Listeners, events and answers owned by their document, with the real application binary (see
# shell_documents_test.py).
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_shell_documents "${QV_E2E_DIR}/shell_documents_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 400)
endif()
