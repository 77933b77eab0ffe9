/*
 * Holds the one pending update behind a mutex and runs a single check against it.
 * check_and_download takes UPDATE_CHECK_LOCK for its whole run and returns early when READY_UPDATE
 * already holds a value. Otherwise it checks, downloads, stores a Downloaded and then sends the
 * ready event to the main window.
 */
#include "app_update/ready_update.h"

#include <nlohmann/json.hpp>

#include "config/access_policy.h"
#include "platform/events.h"

namespace qv::app_update {

ReadyUpdateSlot READY_UPDATE;
platform::AsyncLock UPDATE_CHECK_LOCK;

bool ReadyUpdateSlot::holds_value() const {
  std::lock_guard lock(m_);
  return value_.has_value();
}

void ReadyUpdateSlot::store(ReadyUpdate value) {
  std::optional<ReadyUpdate> replaced(std::move(value));
  {
    std::lock_guard lock(m_);
    value_.swap(replaced);
  }
  // `replaced` (a package of possibly many megabytes) is freed here, outside the lock.
}

std::optional<ReadyUpdate> ReadyUpdateSlot::take() {
  std::lock_guard lock(m_);
  // std::exchange empties the slot in the same locked step, so two callers of take never both
  // receive the update.
  return std::exchange(value_, std::nullopt);
}

Result<void> emit_update_ready(const platform::AppContext& app) {
  // The event name is validated before sending; when it is rejected, the error names the event and
  // nothing is sent.
  if (!platform::check_event_name(APP_UPDATE_READY_EVENT))
    return make_error(qv::format_text(platform::INVALID_EVENT_NAME, {APP_UPDATE_READY_EVENT}));
  return platform::send_page_event(app, config::MAIN_WINDOW_LABEL, APP_UPDATE_READY_EVENT, nullptr);
}

platform::Awaitable<Result<bool>> check_and_download(platform::AppContext app) {
  auto held = co_await UPDATE_CHECK_LOCK.lock();
  // Tested only once the lock is held, so a caller that waited behind a finished download sees it
  // stored and fetches nothing.
  if (READY_UPDATE.holds_value()) {
    (void)emit_update_ready(app);
    co_return true;
  }
  auto updater = platform::open_updater(app);
  if (!updater) co_return updater_error(updater);
  auto found = co_await platform::check_for_update(*updater);
  if (!found) co_return updater_error(found);
  // The outer result succeeded but holds no release, meaning nothing newer is offered.
  if (!*found) co_return false;
  const platform::AvailableUpdate& release = **found;
  auto bytes = co_await platform::download_update(release);
  if (!bytes) co_return updater_error(bytes);
  READY_UPDATE.store(Downloaded{std::move(*bytes), std::move(**found)});
  (void)emit_update_ready(app);
  co_return true;
}

}  // namespace qv::app_update
