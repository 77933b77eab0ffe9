#pragma once
// The default window icon: icons/32x32.png decoded into RGBA pixels when the program is built.
#include <array>
#include <cstdint>

namespace qv::config {

extern const std::uint32_t WINDOW_ICON_WIDTH;
extern const std::uint32_t WINDOW_ICON_HEIGHT;
extern const std::array<std::uint8_t, 32 * 32 * 4> WINDOW_ICON_RGBA;

}  // namespace qv::config
