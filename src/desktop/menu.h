#pragma once
// The application menu: built and installed once by the set-up hook, its handler registered.
#include <string>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::desktop {

// Builds and installs the menu and registers handle_menu_command; the menu facility's error
// unchanged otherwise.
Result<void> build_app_menu(const platform::AppContext& app);

}  // namespace qv::desktop
