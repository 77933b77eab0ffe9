#pragma once
// FOR TESTS: the page-command handler of the update commands, as the desktop shell's
// dispatcher starts them: each as a task of its own.
#include <map>
#include <string>

#include "app_update/commands.h"
#include "platform/runtime.h"

namespace uptest {

inline bool dispatch_update_command(qv::platform::CommandRequest&& req) {
  using Entry = qv::platform::Awaitable<void> (*)(qv::platform::CommandRequest);
  static const std::map<std::string, Entry> entries = {
      {"app_version", qv::app_update::run_app_version},
      {"app_update_check", qv::app_update::run_app_update_check},
      {"app_update_ready", qv::app_update::run_app_update_ready},
      {"app_update_restart", qv::app_update::run_app_update_restart},
  };
  auto it = entries.find(req.key);
  if (it == entries.end()) return false;
  qv::platform::start_task(it->second(std::move(req)));
  return true;
}

}  // namespace uptest
