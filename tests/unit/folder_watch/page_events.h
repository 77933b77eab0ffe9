#pragma once
// The page's side of "folder-uploads:ready" in a headless application: a listener in the page
// of a window, and how often the event has reached that page.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_backend.h"

namespace fwtest {

// Registers a page listener for the event; true once the bridge has answered.
inline bool listen_for_ready(qv::platform::HeadlessBackend& backend, const std::string& label) {
  const auto id = backend.send_command(
      label, "plugin:event|listen",
      nlohmann::ordered_json{{"event", "folder-uploads:ready"}, {"handler", 7}, {"target", {{"kind", "Any"}}}});
  return backend.run_until([&] { return backend.reply(id).has_value(); });
}

// The deliveries of the event, with its null payload, among the scripts run in the page.
inline int ready_events(const qv::platform::HeadlessBackend::Window& w) {
  int n = 0;
  for (const auto& script : w.scripts) {
    if (script.find("\"folder-uploads:ready\"") != std::string::npos &&
        script.find("\"payload\":null") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace fwtest
