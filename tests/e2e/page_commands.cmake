# The platform's page commands that make native objects (images, menus, resources, the page
# view) and a receiver for every admitted key, with the real application binary; and the
# inspector's build option both ways, through a host on the real web view.
add_executable(e2e_devtools_host devtools_host.cpp)
target_link_libraries(e2e_devtools_host PRIVATE qv_platform)
qv_add_e2e_test(e2e_devtools "${QV_E2E_DIR}/devtools_test.py" ARGS "$<TARGET_FILE:e2e_devtools_host>" TIMEOUT 180)

if(TARGET quorvane-desktop)
  qv_add_e2e_test(e2e_shell_commands "${QV_E2E_DIR}/shell_commands_test.py"
    ARGS "$<TARGET_FILE:quorvane-desktop>" TIMEOUT 300)
endif()
