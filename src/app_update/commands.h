#pragma once
// The four update commands. Each task entry takes what its body needs from the request, runs
// the body and answers the page once (app_update_restart does not answer when it restarts).
#include "platform/bridge.h"
#include "platform/runtime.h"

namespace qv::app_update {

// The refusal of a caller other than the window "main".
inline constexpr const char* NOT_ALLOWED = "not allowed";

platform::Awaitable<void> run_app_version(platform::CommandRequest req);
platform::Awaitable<void> run_app_update_check(platform::CommandRequest req);
platform::Awaitable<void> run_app_update_ready(platform::CommandRequest req);
platform::Awaitable<void> run_app_update_restart(platform::CommandRequest req);

}  // namespace qv::app_update
