#pragma once
// Page scripts compiled into the binary.
#include <string_view>

namespace qv::platform {

// The global page interface (window.__SHELL__), from js/core.js. Empty when not built in.
std::string_view core_page_script();

}  // namespace qv::platform
