#pragma once
// The background update task: a start-up pass that installs a newer release at once, then a
// check every six hours that only downloads.
#include "platform/app_context.h"

namespace qv::app_update {

// Starts the task on the async runtime, detached; returns at once.
void spawn_update_task(platform::AppContext app);

}  // namespace qv::app_update
