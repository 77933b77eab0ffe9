# The window shell itself, through a test host on the platform layer.
add_executable(e2e_shell_proof_host shell_proof_host.cpp)
target_link_libraries(e2e_shell_proof_host PRIVATE qv_platform)
qv_add_e2e_test(e2e_shell_proof "${QV_E2E_DIR}/shell_proof_test.py"
  ARGS "$<TARGET_FILE:e2e_shell_proof_host>" "$<TARGET_FILE:e2e_xpointer>" TIMEOUT 240)
