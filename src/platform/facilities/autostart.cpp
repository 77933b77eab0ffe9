/*
 * Handles the autostart commands and builds the text of login entries. handle_command accepts
 * three page commands and resolves the entry path from the config folder and options_.name. It
 * then writes, removes or reads an XDG desktop entry through enable, disable or
 * autostart_entry_enabled. autostart_entry_text and launch_agent_file_text turn the same options
 * into desktop-entry and property-list text.
 */
#include "platform/facilities/autostart.h"

#include <cerrno>
#include <system_error>

#include "platform/bridge.h"
#include "platform/facilities/deep_link.h"
#include "platform/paths.h"
#include "support/files.h"

namespace qv::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* UNNAMEABLE_PATH = "the program's path {}, which an autostart entry cannot name: {}";

constexpr const char* PLIST_DOCTYPE =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Escapes only what element text needs; quotes pass through unchanged, so the result belongs
// between tags and not inside an attribute.
std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(AutostartOptions options) : options_(std::move(options)) {}

  std::string name() const override { return AUTOSTART_COMPONENT; }

  bool handle_command(CommandRequest& req) override {
    std::string cmd = req.command_name();
    // Returning false leaves any other command of this component unhandled.
    if (cmd != "enable" && cmd != "disable" && cmd != "is_enabled") return false;
    auto config = req.app.service<PathService>()->config_folder();
    // The comma operator sends the error reply and still reports the command as handled.
    if (!config) return reply_to_page(req.reply, Error{config.error()}), true;
    auto path = autostart_entry_path(*config, options_.name);
    if (cmd == "enable") {
      reply_to_page(req.reply, enable(path));
    } else if (cmd == "disable") {
      reply_to_page(req.reply, disable(path));
    } else {
      // An entry that cannot be read (a dangling link among them) counts as off.
      auto text = read_whole_file(path);
      reply_to_page(req.reply, Json(text.ok() && autostart_entry_enabled(*text)));
    }
    return true;
  }

 private:
  Result<void> enable(const std::filesystem::path& path) const {
    // The explicit Result wrapper gives both branches of the conditional one type.
    auto exe = options_.executable.empty() ? resolved_executable() : Result<std::filesystem::path>(options_.executable);
    if (!exe) return Error{exe.error()};
    // The path is checked before any folder is created, so a refused path leaves the disk
    // untouched.
    if (auto problem = exec_path_problem(*exe))
      return make_error(format_text(UNNAMEABLE_PATH, {*problem, exe->string()}));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec.value()));
    // The entry is written whole each time, so enabling twice gives the same file.
    return replace_file_atomically(path, autostart_entry_text(options_, *exe), "desktop.tmp");
  }

  static Result<void> disable(const std::filesystem::path& path) {
    // A missing file already counts as disabled, so disabling twice succeeds; errno is read only
    // when remove has failed.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return make_error(os_error_text(errno));
    return {};
  }

  AutostartOptions options_;
};

}  // namespace

std::string autostart_entry_text(const AutostartOptions& options,
                                 const std::filesystem::path& executable) {
  // Each part is quoted on its own. For example, /opt/app/bin with args {"--hidden"} gives
  // Exec=/opt/app/bin --hidden, since neither part holds a reserved character.
  std::string exec = quote_exec_argument(executable.string());
  for (const auto& a : options.args) exec += " " + quote_exec_argument(a);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_desktop_value(options.name) +
                     "\nExec=" + exec + "\n";
  if (!options.icon_name.empty()) text += "Icon=" + escape_desktop_value(options.icon_name) + "\n";
  return text + "Terminal=false\n";
}

bool autostart_entry_enabled(std::string_view text) {
  auto hidden = key_file_value(text, "[Desktop Entry]", "Hidden");
  auto gnome = key_file_value(text, "[Desktop Entry]", "X-GNOME-Autostart-enabled");
  // Only these exact spellings count: Hidden=True or X-GNOME-Autostart-enabled=False leave the
  // entry on, and so do absent keys.
  return !(hidden && (*hidden == "true" || *hidden == "1")) && !(gnome && (*gnome == "false" || *gnome == "0"));
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_folder,
                                           const std::string& name) {
  return config_folder / "autostart" / (name + ".desktop");
}

std::string launch_agent_file_text(const std::string& name,
                                   const std::vector<std::string>& program_arguments) {
  std::string args;
  // Each argument becomes its own string element, in order, with the program first when the caller
  // puts it there.
  for (const auto& a : program_arguments) args += "<string>" + xml_text(a) + "</string>";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + PLIST_DOCTYPE + "\n" +
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>" + xml_text(name) + "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>" + args + "</array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

std::shared_ptr<Plugin> make_autostart_plugin(AutostartOptions options) {
  return std::make_shared<AutostartPlugin>(std::move(options));
}

}  // namespace qv::platform
