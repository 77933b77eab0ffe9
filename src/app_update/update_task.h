#pragma once
// The background update task: a start-up pass that installs a newer release at once, then a
// check every six hours that only downloads.
#include <chrono>
#include <functional>

#include "platform/app_context.h"
#include "platform/runtime.h"

namespace qv::app_update {

// The pause between the end of one check and the start of the next.
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// Suspends the task for a duration of the monotonic clock (platform::pause_task; tests give a
// clock of their own).
using PauseFn = std::function<platform::Awaitable<void>(std::chrono::steady_clock::duration)>;

// Starts the task on the async runtime, detached; returns at once.
void spawn_update_task(platform::AppContext app);
// The same with the given pause (one name per signature: the shell takes the other's address).
void spawn_update_task_with_pause(platform::AppContext app, PauseFn pause);

// The task's body: ends only when the updater cannot be opened.
platform::Awaitable<void> app_update_task(platform::AppContext app, PauseFn pause);

}  // namespace qv::app_update
