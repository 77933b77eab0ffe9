#include "app_update/commands.h"

#include <nlohmann/json.hpp>

#include "app_update/ready_update.h"
#include "config/access_policy.h"
#include "platform/app.h"
#include "platform/facilities/updater.h"
#include "support/semver.h"

namespace qv::app_update {
namespace {

using json = nlohmann::ordered_json;

bool is_main(const platform::ShellWindow& w) { return w.label() == config::MAIN_WINDOW_LABEL; }

// The calling window when it is the main window; otherwise nothing, the error answered.
std::optional<platform::ShellWindow> read_caller(const platform::CommandRequest& req) {
  platform::ShellWindow window;
  if (!platform::take_arg(req, platform::read_calling_window(req), window)) return std::nullopt;
  if (!is_main(window)) {
    platform::reply_to_page(req.reply, Error{NOT_ALLOWED});
    return std::nullopt;
  }
  return window;
}

}  // namespace

platform::Awaitable<void> run_app_version(platform::CommandRequest req) {
  auto caller = read_caller(req);
  if (!caller) co_return;
  // The version the process started with; an update installed since does not change it.
  const std::string& text = platform::app_settings(caller->app()).version;
  auto version = parse_semver(text);
  if (!version) platform::fatal_error("the running version \"" + text + "\" is not a semantic version");
  platform::reply_to_page(req.reply, json(version_text(*version)));
}

platform::Awaitable<void> run_app_update_check(platform::CommandRequest req) {
  auto caller = read_caller(req);
  if (!caller) co_return;
  auto result = co_await check_and_download(caller->app());
  if (!result) {
    platform::reply_to_page(req.reply, Error{result.error()});
    co_return;
  }
  platform::reply_to_page(req.reply, json(*result));
}

platform::Awaitable<void> run_app_update_ready(platform::CommandRequest req) {
  platform::ShellWindow window;
  if (!platform::take_arg(req, platform::read_calling_window(req), window)) co_return;
  // Another window learns nothing, and is not told off either.
  const bool ready = is_main(window) && READY_UPDATE.holds_value();
  platform::reply_to_page(req.reply, json(ready));
}

platform::Awaitable<void> run_app_update_restart(platform::CommandRequest req) {
  auto caller = read_caller(req);
  if (!caller) co_return;
  std::optional<ReadyUpdate> ready = READY_UPDATE.take();
  if (!ready) {
    platform::reply_to_page(req.reply, json(nullptr));
    co_return;
  }
  if (auto* downloaded = std::get_if<Downloaded>(&*ready)) {
    // On this task's thread, without a wait; the bytes go when the install returns.
    auto installed = platform::install_update(downloaded->update, std::move(downloaded->bytes));
    ready.reset();
    if (!installed) {
      platform::reply_to_page(req.reply, updater_error(installed));
      co_return;
    }
  }
  platform::restart_app(caller->app());
}

}  // namespace qv::app_update
