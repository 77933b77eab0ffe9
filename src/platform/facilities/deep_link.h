#pragma once
// The deep-link facility: URLs of the application's scheme that the desktop opens with this
// program become the app-wide event DEEP_LINK_EVENT, whose payload is a JSON array of texts.
//
// The desktop hands such a URL over as a program argument: of the first launch (sent once the
// loop is ready, so that the set-up hook's listener hears it) or of a second launch (passed on
// by the single-instance facility). To be that program, the facility registers the running
// executable with the desktop when the application is built: a desktop entry in
// $XDG_DATA_HOME/applications that takes the scheme's URLs (%u), made the scheme's default
// handler in $XDG_CONFIG_HOME/mimeapps.list. Both files are rewritten only when they do not
// already say so (for instance after the executable moved).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"

namespace qv::platform {

inline constexpr const char* DEEP_LINK_COMPONENT = "deep-link";
inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";

// The service the facility registers (lookup_app_service<DeepLinkService>).
class DeepLinkService {
 public:
  virtual ~DeepLinkService() = default;
  // The URLs of the scheme among a launch's arguments (the program path, first, is never one).
  virtual std::vector<std::string> links_in_arguments(const std::vector<std::string>& args) const = 0;
  // Sends DEEP_LINK_EVENT with those URLs; nothing when there is none.
  virtual void open_links_in_arguments(const std::vector<std::string>& args) = 0;
};

struct DeepLinkOptions {
  std::string scheme;            // lower case, e.g. "quorvane"
  std::string desktop_entry_id;  // the entry's file name, e.g. "app.example.App.desktop"
  std::string app_name;          // the entry's Name
  bool register_with_desktop = true;
  // The program the entry starts; empty: this program (resolved_executable()).
  std::filesystem::path executable;
};

std::shared_ptr<Plugin> make_deep_link_plugin(DeepLinkOptions options);

// ---- desktop registration ----

// One argument of an Exec line: quoted when it holds a reserved character, "%" doubled.
std::string quote_exec_argument(std::string_view argument);
// A value of type string: backslash, line feed, tab and carriage return escaped.
std::string escape_desktop_value(std::string_view value);

// The desktop entry that opens the scheme's URLs with the executable.
std::string scheme_handler_entry_text(const DeepLinkOptions& options,
                                      const std::filesystem::path& executable,
                                      const std::optional<std::filesystem::path>& icon);

// mimeapps.list text with `mime_type` set to `desktop_id` in [Default Applications]; every
// other line, group and comment is kept as it stands.
std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view desktop_id);

// Writes the entry and the default, each only when its file does not already say so; replaced
// atomically. The first error is returned (the facility drops it).
Result<void> register_scheme_handler(const DeepLinkOptions& options,
                                     const std::filesystem::path& executable,
                                     const std::filesystem::path& data_home,
                                     const std::filesystem::path& config_home);

// The running executable with symbolic links resolved (/proc/self/exe).
Result<std::filesystem::path> resolved_executable();

}  // namespace qv::platform
