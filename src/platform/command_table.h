#pragma once
// Internal: the shape of the platform's own page components. Each is a table of command names
// to functions, each reading its arguments with take_arg and answering with reply_to_page on
// the UI thread; builtin_commands.cpp puts them together.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/plugin.h"
#include "platform/bridge.h"

namespace qv::platform {

class TablePlugin : public Plugin {
 public:
  using Fn = std::function<void(CommandRequest&)>;
  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle_command(CommandRequest& req) override {
    auto it = table_.find(req.command_name());
    if (it == table_.end()) return false;
    it->second(req);
    return true;
  }

 protected:
  void add(const std::string& cmd, Fn fn) { table_[cmd] = std::move(fn); }

 private:
  std::string name_;
  std::map<std::string, Fn> table_;
};

// A whole number 0..2^64-1 as JSON holds it (unsigned or non-negative signed), else none.
inline std::optional<std::uint64_t> whole_number(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The components of the other files: "image", "menu", "webview" ("resources" is beside the
// resource table, resources.h).
std::shared_ptr<Plugin> make_image_plugin();
std::shared_ptr<Plugin> make_menu_plugin();
std::shared_ptr<Plugin> make_webview_plugin();

}  // namespace qv::platform
