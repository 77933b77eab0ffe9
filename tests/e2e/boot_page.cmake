# The boot page in the real web view: on to the sign-in page with and without frames, and with
# the real application while the accessibility bus is slow to start.
if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_boot_page "${QV_E2E_DIR}/boot_page_test.py"
    ARGS "$<TARGET_FILE:e2e_shell_proof_host>" "${CMAKE_SOURCE_DIR}/pages/boot.html"
         "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 300)
endif()
