#pragma once
// The two local pages (boot and offline) and the page script injected into the main frame
// before every load. The page texts keep APP_URL_PLACEHOLDER; it is replaced by APP_URL each
// time a page is made.
#include <chrono>
#include <string>
#include <string_view>

#include "support/text.h"
#include "support/url.h"

namespace qv::desktop {

inline constexpr std::string_view APP_URL_PLACEHOLDER = "__APP_URL__";
inline constexpr std::string_view DATA_URL_PREFIX = "data:text/html;base64,";
// The height that pages keep clear under a transparent title bar (the value of the page's
// CSS variable --titlebar outside full screen).
inline constexpr std::string_view TITLE_BAR_OFFSET = "38px";
// The windowed --titlebar on this platform, as the page script's own rule gives it: the offset
// where the title bar is laid over the page (macOS), "0px" where the page starts below it.
#if defined(__APPLE__)
inline constexpr std::string_view WINDOWED_TITLE_BAR = TITLE_BAR_OFFSET;
#else
inline constexpr std::string_view WINDOWED_TITLE_BAR = "0px";
#endif

// How long the boot page waits for each of its two frames before it goes on without them (the
// FRAME_WAIT_MS of pages/boot.html): long enough for a starved machine to paint the page once.
inline constexpr std::chrono::milliseconds BOOT_FRAME_WAIT{5000};

// The compiled-in texts (pages/boot.html, pages/offline.html, pages/injected.js). References,
// so that they are usable whatever the order in which the program's globals start.
extern const std::string_view& BOOT_PAGE_HTML;
extern const std::string_view& OFFLINE_PAGE_HTML;
extern const std::string_view& INJECTED_SCRIPT;

// "data:text/html;base64," followed by the Base64 of the text's UTF-8 bytes.
std::string html_data_url(std::string_view html);

// The page text with APP_URL written in, as a data URL.
std::string local_page_url(std::string_view page_html);

// The boot page with APP_URL written in, as a data URL, parsed. The start URL of the main
// window. (A data URL that does not parse is a programming error: fatal.)
Url boot_page_address();

}  // namespace qv::desktop
