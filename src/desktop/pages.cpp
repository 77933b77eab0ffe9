// Placeholder until the local pages are built: a black page that goes on to the sign-in page.
#include "desktop/pages.h"

#include "config/settings.h"
#include "platform/runtime.h"
#include "support/base64.h"

namespace qv::desktop {

std::string html_data_url(std::string_view html) {
  return std::string(DATA_URL_PREFIX) + base64_encode(html);
}

Url boot_page_address() {
  std::string html =
      "<!doctype html><meta charset=\"utf-8\"><body style=\"background:#000\"><script>"
      "location.replace('" + std::string(config::APP_URL) + "/login')</script>";
  auto url = parse_url(html_data_url(html));
  if (!url) platform::fatal_error("the boot page's data URL does not parse");
  return *url;
}

}  // namespace qv::desktop
