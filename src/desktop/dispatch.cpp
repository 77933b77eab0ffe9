// The application's page-command handler. The dispatcher reads the command's name and nothing
// else: focus_main_window runs here, at once; every other command is handed, with the whole
// request, to a task of its own, where its arguments are read and its body answers.
#include "desktop/dispatch.h"

#include <array>
#include <string_view>

#include "app_update/commands.h"
#include "desktop/main_window.h"
#include "folder_watch/commands.h"
#include "platform/runtime.h"

namespace qv::desktop {
namespace {

using platform::CommandRequest;
using TaskEntry = platform::Awaitable<void> (*)(CommandRequest);

struct Command {
  std::string_view name;
  TaskEntry task;  // none: focus_main_window, run in the dispatcher
};

// The twelve commands by length in bytes, then name.
constexpr std::array<Command, 12> COMMANDS = {{
    {"app_version", app_update::run_app_version},                       // 11
    {"app_update_ready", app_update::run_app_update_ready},             // 16
    {"app_update_check", app_update::run_app_update_check},             // 16
    {"focus_main_window", nullptr},                                     // 17
    {"folder_uploads_add", folder_watch::run_folder_uploads_add},       // 18
    {"app_update_restart", app_update::run_app_update_restart},         // 18
    {"folder_uploads_list", folder_watch::run_folder_uploads_list},     // 19
    {"folder_uploads_read", folder_watch::run_folder_uploads_read},     // 19
    {"folder_uploads_done", folder_watch::run_folder_uploads_done},     // 19
    {"folder_uploads_remove", folder_watch::run_folder_uploads_remove}, // 21
    {"folder_uploads_pending", folder_watch::run_folder_uploads_pending},  // 22
    {"folder_uploads_retarget", folder_watch::run_folder_uploads_retarget},  // 23
}};
constexpr std::size_t SHORTEST_NAME = 11;
constexpr std::size_t LONGEST_NAME = 23;

// Only names of the same length are compared, each byte for byte.
const Command* match_command(std::string_view name) {
  if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return nullptr;
  for (const Command& c : COMMANDS)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

// Whatever the page sent as arguments is ignored.
void focus_main_window(CommandRequest& request) {
  AppContext app;
  if (!platform::take_arg(request, platform::read_app_context(request), app)) return;
  if (auto main = platform::find_window(app, MAIN_WINDOW_LABEL)) {
    platform::show_window(*main);
    platform::unminimize_window(*main);
    platform::focus_window(*main);
  }
  platform::reply_to_page(request.reply, nlohmann::ordered_json(nullptr));
}

}  // namespace

bool dispatch_page_command(CommandRequest&& request) {
  const Command* command = match_command(request.key);
  if (!command) return false;  // released unanswered; the bridge answers
  if (!command->task) {
    focus_main_window(request);
    return true;
  }
  // The task owns the request from here on.
  platform::start_task(command->task(std::move(request)));
  return true;
}

}  // namespace qv::desktop
