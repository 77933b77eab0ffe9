#pragma once
// The window-state facility: keeps the windows' geometry in ".window-state.json" in the data
// folder, written when the application exits, and restores it when a window is created.
#include <cstdint>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {

inline constexpr const char* WINDOW_STATE_COMPONENT = "window-state";
inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

// The saved properties, as flags.
inline constexpr std::uint32_t WINDOW_STATE_SIZE = 1;
inline constexpr std::uint32_t WINDOW_STATE_POSITION = 2;
inline constexpr std::uint32_t WINDOW_STATE_MAXIMIZED = 4;
inline constexpr std::uint32_t WINDOW_STATE_VISIBLE = 8;
inline constexpr std::uint32_t WINDOW_STATE_DECORATIONS = 16;
inline constexpr std::uint32_t WINDOW_STATE_FULLSCREEN = 32;

// Applies the facility's saved entry for the window's label, for the properties in flags.
Result<void> apply_saved_window_state(const ShellWindow& window, std::uint32_t flags);

}  // namespace qv::platform
