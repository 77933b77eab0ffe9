#pragma once
// Text fillers: the "{}" pattern of error and script texts, and named placeholders.
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

// Replaces each "{}" of pattern, in order, with the next argument; a "{}" past the last
// argument stays as it is.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

// Every occurrence of placeholder in text, left to right, replaced by replacement (the
// replacement itself is not searched again). An empty placeholder leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view replacement);

}  // namespace qv
