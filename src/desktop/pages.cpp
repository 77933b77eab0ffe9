/*
 * Turns the compiled-in local pages into data URLs: every APP_URL_PLACEHOLDER is replaced by
 * config::APP_URL, then the text is Base64-encoded behind DATA_URL_PREFIX.
 */
#include "desktop/pages.h"

#include "config/settings.h"
#include "local_pages.h"
#include "platform/runtime.h"
#include "support/base64.h"

namespace qv::desktop {

const std::string_view& BOOT_PAGE_HTML = embedded::local_pages::boot_html;
const std::string_view& OFFLINE_PAGE_HTML = embedded::local_pages::offline_html;
const std::string_view& INJECTED_SCRIPT = embedded::local_pages::injected_js;

std::string html_data_url(std::string_view html) {
  return std::string(DATA_URL_PREFIX) + base64_encode(html);
}

std::string local_page_url(std::string_view page_html) {
  return html_data_url(replace_all(page_html, APP_URL_PLACEHOLDER, config::APP_URL));
}

Url boot_page_address() {
  // A parse failure ends the program, so a caller always receives a Url.
  auto url = parse_url(local_page_url(BOOT_PAGE_HTML));
  if (!url) platform::fatal_error("the boot page's data URL does not parse");
  return *url;
}

}  // namespace qv::desktop
