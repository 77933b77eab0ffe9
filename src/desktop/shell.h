#pragma once
// The spine of the process: run_app assembles the application from the window shell's
// facilities and the compiled configuration and gives the main thread to the UI event loop;
// setup_app puts the running application together once the loop starts.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"
#include "support/result.h"

namespace qv::desktop {

using platform::AppContext;

// The argument the start-at-login entry passes; the window then stays hidden.
inline constexpr std::string_view AUTOSTART_ARG = "--autostart";

// Registers the facilities, the page-command handler and the set-up hook, builds the
// configuration on its own thread, builds the application and runs the UI event loop on the
// calling (main) thread. Never returns.
[[noreturn]] void run_app();

// The set-up hook: runs once on the UI thread when the loop starts, before any other event.
Result<void> setup_app(AppContext app);

// The loop's run-event callback (UI thread).
void handle_run_event(const AppContext& app, const platform::RunEvent& event);

// The single-instance callback: a second launch reached this process.
void handle_second_instance(const AppContext& app, std::vector<std::string> args,
                            std::string cwd);

// Whether some argument is exactly AUTOSTART_ARG.
bool launched_by_autostart(const std::vector<std::string>& args);

}  // namespace qv::desktop
