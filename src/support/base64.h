#pragma once
// Base64 as RFC 4648 defines it: the standard alphabet (A-Z, a-z, 0-9, "+", "/"), the last
// group padded with "=", no line breaks. The decoder accepts only that canonical form.
#include <string>
#include <string_view>

#include "support/result.h"

namespace qv {

// 4 * ceil(n / 3) characters for n bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of a canonical, padded Base64 text. Errors:
//   "Invalid symbol {}, offset {}."       a byte outside the alphabet, or "=" where no
//                                         padding may stand (the byte's value, its offset)
//   "Invalid input length: {}"            one symbol too many for a whole byte
//   "Invalid last symbol {}, offset {}."  the last symbol carries bits that encode nothing
//   "Invalid padding"                     padding missing or of the wrong length
Result<std::string> base64_decode(std::string_view text);

}  // namespace qv
