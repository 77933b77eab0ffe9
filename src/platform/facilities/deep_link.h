#pragma once
// The deep-link facility: URLs of the application's scheme that the desktop opens with this
// program become the app-wide event DEEP_LINK_EVENT, whose payload is a JSON array of texts.
//
// The desktop hands such a URL over as a program argument: of the first launch (sent once the
// loop is ready, so that the set-up hook's listener hears it) or of a second launch (passed on
// by the single-instance facility). To be that program, the facility registers the running
// executable with the desktop once the event loop runs (so after the display was opened): a
// desktop entry in $XDG_DATA_HOME/applications that takes the scheme's URLs (%u), made the
// scheme's default handler in $XDG_CONFIG_HOME/mimeapps.list. Both files are rewritten only when they do not
// already say so (for instance after the executable moved).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugin.h"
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
  // The theme icon the entry names and the PNG files installed under that name, one per size;
  // no name or no file: no Icon key, nothing installed.
  std::string icon_name{};
  std::vector<std::filesystem::path> icon_files{};
  std::string categories{};        // the entry's Categories, e.g. "Network;"; empty: none
  std::string startup_wm_class{};  // the WM_CLASS of the program's windows; empty: none
};

std::shared_ptr<Plugin> make_deep_link_plugin(DeepLinkOptions options);

// ---- desktop registration ----

// One argument of an Exec line: quoted when it holds a reserved character, "%" doubled.
std::string quote_exec_argument(std::string_view argument);
// A value of type string: backslash, line feed, tab and carriage return escaped.
std::string escape_desktop_value(std::string_view value);

// Why a desktop entry cannot name this program path, or nothing when it can: GLib looks the
// program up with "%%" still doubled, so a path holding "%" never launches, and a key file's
// values are UTF-8.
std::optional<std::string> exec_path_problem(const std::filesystem::path& executable);

// The launcher entry that also opens the scheme's URLs with the executable.
std::string scheme_handler_entry_text(const DeepLinkOptions& options,
                                      const std::filesystem::path& executable);

// The value of key in the group (its header, e.g. "[Desktop Entry]") of a key file's text, the
// last one when it is given twice; nothing when it is not there. Values are not unescaped.
std::optional<std::string> key_file_value(std::string_view text, std::string_view group, std::string_view key);

// The value of `mime_type` in [Default Applications] (a ";"-separated list of desktop ids), or
// nothing when the key is not there.
std::optional<std::string> default_application(std::string_view mimeapps, std::string_view mime_type);

// Whether a desktop entry with this id exists in `applications` below one of the data folders,
// with the id's "-" standing for a subfolder where one exists (as the desktop's lookup reads
// it), and can still be started: not Hidden, its TryExec and Exec program installed.
bool desktop_entry_exists(std::string_view desktop_id, const std::vector<std::filesystem::path>& data_folders);

// $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> system_data_folders();

// The pixel size of a PNG image, from its header; nothing when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes);

// Copies each PNG to <data_home>/icons/hicolor/<w>x<h>/apps/<icon_name>.png, where it is not
// already the same. A file that is not a PNG is skipped; a target that cannot be written is
// skipped too and the others are still written; the first such failure is returned
// (ICON_NOT_INSTALLED).
Result<void> install_theme_icons(const std::string& icon_name,
                                 const std::vector<std::filesystem::path>& icon_files,
                                 const std::filesystem::path& data_home);

// mimeapps.list text with `mime_type` set to `desktop_id` in [Default Applications]; every
// other line, group and comment is kept as it stands.
std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view desktop_id);

// Installs the icons, writes the entry and, when no existing handler is named in
// mimeapps.list, the default; each file only when it does not already say so, replaced
// atomically. An executable that exec_path_problem refuses writes nothing and is the error
// (REGISTRATION_SKIPPED). Icons that cannot be written are named in one line on standard
// error and the entry and handler are written all the same. A mimeapps.list that does not
// exist counts as empty; one that exists but cannot be read is left as it is, named in one
// line on standard error (HANDLER_LIST_UNREADABLE), and that is no error. Otherwise the first
// error of the entry or the list is returned (the facility drops it).
// data_folders: where other handlers' entries may be; empty: data_home and
// system_data_folders().
Result<void> register_scheme_handler(const DeepLinkOptions& options,
                                     const std::filesystem::path& executable,
                                     const std::filesystem::path& data_home,
                                     const std::filesystem::path& config_home,
                                     std::vector<std::filesystem::path> data_folders = {});

// The one line a refused program path gives: the reason, then the path.
inline constexpr const char* REGISTRATION_SKIPPED =
    "the application is not added to the desktop's menus nor made the {}: link handler: its "
    "path {}, which a desktop entry cannot name: {}";

// A theme icon that could not be written: its path, then the reason.
inline constexpr const char* ICON_NOT_INSTALLED = "[deep-link] the icon {} is not installed: {}";
// mimeapps.list exists but could not be read: its path, the reason, the scheme.
inline constexpr const char* HANDLER_LIST_UNREADABLE =
    "[deep-link] {} cannot be read ({}); it is left as it is and the {}: link handler is not set";

// The running executable with symbolic links resolved (/proc/self/exe).
Result<std::filesystem::path> resolved_executable();

}  // namespace qv::platform
