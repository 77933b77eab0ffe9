#include "app_update/update_task.h"

#include "app_update/ready_update.h"
#include "platform/facilities/updater.h"

namespace qv::app_update {
namespace {

// Downloads and installs a newer release over the bundle; true when it was installed.
platform::Awaitable<bool> install_newer_release(const platform::Updater& updater) {
  auto found = co_await platform::check_for_update(updater);
  if (!found || !*found) co_return false;
  const platform::AvailableUpdate& release = **found;
  auto bytes = co_await platform::download_update(release);
  if (!bytes) co_return false;
  // On this thread, without a wait: the bytes go when the install returns.
  co_return platform::install_update(release, std::move(*bytes)).ok();
}

}  // namespace

platform::Awaitable<void> app_update_task(platform::AppContext app, PauseFn pause) {
  {
    auto updater = platform::open_updater(app);
    if (!updater) co_return;
    // The start-up pass takes neither UPDATE_CHECK_LOCK nor a look at READY_UPDATE.
    if (co_await install_newer_release(*updater)) {
      READY_UPDATE.store(Installed{});
      (void)emit_update_ready(app);
    }
  }
  for (;;) {
    // Counted from the end of the previous check.
    auto wait = pause(UPDATE_CHECK_INTERVAL);
    co_await std::move(wait);
    (void)co_await check_and_download(app);
  }
}

void spawn_update_task(platform::AppContext app) {
  spawn_update_task_with_pause(std::move(app), [](std::chrono::steady_clock::duration d) {
    return platform::pause_task(d);
  });
}

void spawn_update_task_with_pause(platform::AppContext app, PauseFn pause) {
  platform::start_task(app_update_task(std::move(app), std::move(pause)));
}

}  // namespace qv::app_update
