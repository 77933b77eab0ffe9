#pragma once
// The application menu: built and installed once by the set-up hook, its handler registered.
#include <cstdint>
#include <string>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::desktop {

inline constexpr std::uint32_t ZOOM_DEFAULT_PERCENT = 100;
inline constexpr std::uint32_t ZOOM_STEP_PERCENT = 10;
inline constexpr std::uint32_t ZOOM_MIN_PERCENT = 50;
inline constexpr std::uint32_t ZOOM_MAX_PERCENT = 200;

// The page zoom in percent that the View menu last set (100 at every start). UI thread only.
extern std::uint32_t ZOOM_PERCENT;

// Builds and installs the menu and registers handle_menu_command; the menu facility's error
// unchanged otherwise.
Result<void> build_app_menu(const platform::AppContext& app);

// One chosen menu item: reload, back and forward run in the main window's page, the zoom
// items set its zoom. Any other id does nothing.
void handle_menu_command(const platform::AppContext& app, std::string id);

}  // namespace qv::desktop
