// Placeholder until the update commands are built.
#include "app_update/commands.h"

namespace qv::app_update {
namespace {
constexpr const char* NOT_BUILT = "updates are not built yet";
}

platform::Awaitable<void> run_app_version(platform::CommandRequest req) {
  platform::reply_to_page(req.reply, Error{NOT_BUILT});
  co_return;
}
platform::Awaitable<void> run_app_update_check(platform::CommandRequest req) {
  platform::reply_to_page(req.reply, Error{NOT_BUILT});
  co_return;
}
platform::Awaitable<void> run_app_update_ready(platform::CommandRequest req) {
  platform::reply_to_page(req.reply, Error{NOT_BUILT});
  co_return;
}
platform::Awaitable<void> run_app_update_restart(platform::CommandRequest req) {
  platform::reply_to_page(req.reply, Error{NOT_BUILT});
  co_return;
}

}  // namespace qv::app_update
