# The application as the desktop sees it: its process and thread names, its window's header
# bar, its window buttons and About, what it installs (with a preloaded shim that fails reads of
# one file), what it leaves after Ctrl+Q and what the README's removal steps take away.
if(NOT TARGET quorvane-desktop)
  return()
endif()
add_library(e2e_eio_shim MODULE eio_shim.c)
target_link_libraries(e2e_eio_shim PRIVATE ${CMAKE_DL_LIBS})
# The title bars in colours of every kind, also in the background state.
add_executable(e2e_title_bar_host title_bar_host.cpp)
target_link_libraries(e2e_title_bar_host PRIVATE qv_platform)
qv_add_e2e_test(e2e_shell_identity "${QV_E2E_DIR}/shell_identity_test.py"
  ARGS "$<TARGET_FILE:quorvane-desktop>" "$<TARGET_FILE:e2e_eio_shim>" "$<TARGET_FILE:e2e_title_bar_host>"
  TIMEOUT 600)
