/*
 * Fills text templates in one left-to-right pass: format_text puts positional arguments in for
 * "{}" markers, and replace_all swaps each occurrence of a named placeholder.
 */
#include "support/text.h"

namespace qv {

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "{}" is replaced only while arguments remain. Once they run out, both braces fall to the
    // else branch and are copied as they are, so format_text("{}-{}", {"a"}) gives "a-{}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view replacement) {
  if (placeholder.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;
       from = at + placeholder.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace qv
