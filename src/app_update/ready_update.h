#pragma once
// What the update task and the update commands share: the pending-update slot READY_UPDATE,
// the lock that keeps update checks apart, one update check with its download, and the page
// event that announces a waiting update.
#include <mutex>
#include <optional>
#include <variant>

#include "platform/app_context.h"
#include "platform/facilities/updater.h"
#include "platform/runtime.h"
#include "support/bytes.h"
#include "support/result.h"

namespace qv::app_update {

// The event sent to the window "main" (payload null) when an update waits for a restart.
inline constexpr const char* APP_UPDATE_READY_EVENT = "app-update:ready";

// The new release is already installed over the bundle on disk; only a restart is left.
struct Installed {};
// The package, its signature verified, waiting for install and restart.
struct Downloaded {
  qv::Bytes bytes;
  platform::AvailableUpdate update;
};
using ReadyUpdate = std::variant<Installed, Downloaded>;

// The process-wide optional ReadyUpdate behind a mutex, held only for one test, one take or
// one store.
class ReadyUpdateSlot {
 public:
  bool holds_value() const;
  // Replaces whatever the slot holds; a replaced value is released after the lock.
  void store(ReadyUpdate value);
  // Takes the value out, leaving the slot empty.
  std::optional<ReadyUpdate> take();

 private:
  mutable std::mutex m_;
  std::optional<ReadyUpdate> value_;
};

extern ReadyUpdateSlot READY_UPDATE;
// Held by check_and_download from before it looks at READY_UPDATE until its result is final.
extern platform::AsyncLock UPDATE_CHECK_LOCK;

// One update check. True: an update waits (found in READY_UPDATE, then announced again with
// nothing fetched; or downloaded now, stored as Downloaded and announced). False: nothing newer
// is offered. An error: the updater's text.
platform::Awaitable<Result<bool>> check_and_download(platform::AppContext app);

// Sends APP_UPDATE_READY_EVENT with a null payload to the window "main".
Result<void> emit_update_ready(const platform::AppContext& app);

// The text of an updater error, as a new error value.
template <class T>
Error updater_error(const Result<T>& failed) {
  return Error{platform::update_error_text(Error{failed.error()})};
}

}  // namespace qv::app_update
