#pragma once
// The window-state facility: keeps the windows' geometry in ".window-state.json" in the data
// folder and restores it when a window is created. The file is written when the application
// exits, and also, on a thread of its own, once a window's geometry has settled after a move
// or resize (nothing changed for WindowStateOptions::settle_delay) and after a window was
// hidden, so that an end without the exit work (the display gone, a crash) keeps the last
// geometry. A text the same as the file's last one is not written again.
//
// The file is pretty-printed JSON (two-space indent): one member per window label, each an
// object with "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
// "decorated" and "fullscreen", in that order. Sizes and positions are physical pixels: the
// size is what the window shell's set_size takes, the position the frame's top-left corner.
// "x", "y", "width" and "height" are the window's normal geometry (not maximized, not full
// screen), "prev_x" and "prev_y" the position it goes back to on leaving those states. Entries
// of windows that did not open in a run are kept as they were.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/plugin.h"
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
inline constexpr std::uint32_t WINDOW_STATE_ALL = 63;

struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const SavedWindowState&) const = default;
};
using SavedWindowStates = std::map<std::string, SavedWindowState>;

// The file's text, and back. Reading is lenient: a member that is missing or of another type
// keeps its default; an entry that is not an object, or a text that is not a JSON object,
// is skipped.
std::string window_state_file_text(const SavedWindowStates& states);
SavedWindowStates read_window_state_file_text(std::string_view text);

struct WindowStateOptions {
  std::uint32_t flags = WINDOW_STATE_ALL;      // tracked, saved and restored
  std::set<std::string> denylist;              // labels never tracked
  std::set<std::string> skip_initial_state;    // labels not restored when created
  std::optional<std::string> filename;         // none: WINDOW_STATE_FILE
  // How long a window's geometry must stay unchanged before it is written.
  std::chrono::milliseconds settle_delay{1000};
};

std::shared_ptr<Plugin> make_window_state_plugin(WindowStateOptions options);

// Applies the facility's saved entry for the window's label, for the properties in flags.
// Success without an entry; an error when the facility is not registered or the window is
// gone.
Result<void> apply_saved_window_state(const ShellWindow& window, std::uint32_t flags);

}  // namespace qv::platform
