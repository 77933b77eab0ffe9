#pragma once
// The two local pages (boot and offline) and the page script injected into the main frame
// before every load. The page texts keep APP_URL_PLACEHOLDER; it is replaced by APP_URL each
// time a page is made.
#include <string>
#include <string_view>

#include "support/url.h"

namespace qv::desktop {

inline constexpr std::string_view APP_URL_PLACEHOLDER = "__APP_URL__";
inline constexpr std::string_view DATA_URL_PREFIX = "data:text/html;base64,";

// "data:text/html;base64," followed by the Base64 of the text's UTF-8 bytes.
std::string html_data_url(std::string_view html);

// The boot page with APP_URL written in, as a data URL, parsed. The start URL of the main
// window. (A data URL that does not parse is a programming error: fatal.)
Url boot_page_address();

}  // namespace qv::desktop
