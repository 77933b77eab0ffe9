#pragma once
// The deep-link facility: URLs of the application's scheme that the desktop opens with this
// program become the app-wide event DEEP_LINK_EVENT, whose payload is a JSON array of texts.
#include <string>

namespace qv::platform {

inline constexpr const char* DEEP_LINK_COMPONENT = "deep-link";
inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";

}  // namespace qv::platform
