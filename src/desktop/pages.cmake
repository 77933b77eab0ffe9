# The local pages and the main window's page script (pages/), compiled in as
# qv::embedded::local_pages::{boot_html, offline_html, injected_js}. The page texts keep their
# __APP_URL__ placeholder; the script gets the web application's host (the configuration's
# APP_HOST) written into its host test here.
include("${CMAKE_SOURCE_DIR}/cmake/embed.cmake")

get_directory_property(QV_PAGES_APP_HOST DIRECTORY "${CMAKE_SOURCE_DIR}/src/config"
  DEFINITION APP_HOST)
if(NOT QV_PAGES_APP_HOST MATCHES "^[a-z0-9.-]+$")
  message(FATAL_ERROR "the page script compares the web application's host in its ASCII form; "
    "APP_HOST '${QV_PAGES_APP_HOST}' is not one")
endif()
set(APP_HOST "${QV_PAGES_APP_HOST}")
configure_file("${CMAKE_SOURCE_DIR}/pages/injected.js"
  "${CMAKE_CURRENT_BINARY_DIR}/pages/injected.js" @ONLY)
unset(APP_HOST)

qv_embed_text(qv_desktop local_pages
  "${CMAKE_SOURCE_DIR}/pages/boot.html"
  "${CMAKE_SOURCE_DIR}/pages/offline.html"
  "${CMAKE_CURRENT_BINARY_DIR}/pages/injected.js")
