#include "platform/facilities/deep_link.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text.h"

#include "platform/events.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/url.h"

namespace qv::platform {
namespace {

constexpr std::string_view DEFAULT_APPLICATIONS_GROUP = "[Default Applications]";
constexpr std::string_view SCHEME_HANDLER_PREFIX = "x-scheme-handler/";
constexpr std::string_view RESERVED_EXEC_CHARS = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

class DeepLinks final : public DeepLinkService {
 public:
  DeepLinks(std::string scheme, std::weak_ptr<detail::AppCore> core)
      : scheme_(std::move(scheme)), core_(std::move(core)) {}

  std::vector<std::string> links_in_arguments(const std::vector<std::string>& args) const override {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto url = parse_url(args[i]);
      if (url && url->record.scheme == scheme_) links.push_back(url->href());
    }
    return links;
  }

  void open_links_in_arguments(const std::vector<std::string>& args) override {
    auto links = links_in_arguments(args);
    auto core = core_.lock();
    if (links.empty() || !core) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::array();
    for (auto& l : links) payload.push_back(std::move(l));
    (void)emit_app_event(AppContext(core), DEEP_LINK_EVENT, json::json_compact(payload));
  }

 private:
  std::string scheme_;
  // Weak: the service lives inside the application core it refers to.
  std::weak_ptr<detail::AppCore> core_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(DeepLinkOptions options) : options_(std::move(options)) {}

  std::string name() const override { return DEEP_LINK_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    service_ = std::make_shared<DeepLinks>(options_.scheme, app.core_ptr());
    app.manage<DeepLinkService>(service_);
    return {};
  }

  // Once the loop runs: the display is open by then, so a start that cannot show a window
  // leaves nothing on the desktop. Then the first launch's own links, now that the set-up
  // hook has put its listener in place.
  void on_run_event(const AppContext& app, const RunEvent& event) override {
    if (event.kind != RunEvent::Kind::Ready) return;
    if (options_.register_with_desktop && !std::exchange(registered_, true)) register_running_executable(app);
    if (service_) service_->open_links_in_arguments(program_arguments());
  }

 private:
  // Failures of the entry are not reported, the application runs the same without the
  // registration; except a program path that no entry can name, which the user can only mend
  // by moving the application, so it is said once. (register_scheme_handler itself names the
  // icons it skipped and a handler list it could not read.)
  void register_running_executable(const AppContext& app) {
    auto exe = options_.executable.empty() ? resolved_executable() : Result<std::filesystem::path>(options_.executable);
    auto data = xdg_data_folder();
    auto config = app.service<PathService>()->config_folder();
    if (!exe || !data || !config) return;
    auto r = register_scheme_handler(options_, *exe, *data, *config);
    if (!r && exec_path_problem(*exe)) std::fprintf(stderr, "%s\n", r.error().c_str());
  }

  DeepLinkOptions options_;
  std::shared_ptr<DeepLinks> service_;
  bool registered_ = false;
};

// Writes text to path unless the file already holds exactly that.
Result<void> write_if_changed(const std::filesystem::path& path, const std::string& text,
                              std::string_view temp_extension) {
  auto current = read_whole_file(path);
  if (current && *current == text) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());
  return replace_file_atomically(path, text, temp_extension);
}

// The handler list's bytes; an empty text when the file does not exist; the error for any
// other failure to open or read it, which must not be taken for an empty list.
Result<std::string> read_handler_list(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // Only a name that is not there at all is an empty list; a link to a missing file is
    // the user's (a dotfile folder not mounted yet) and stays.
    struct stat st {};
    if (error == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    return make_error(os_error_text(error));
  }
  FileHandle file(fd);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string escape_desktop_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  std::string text;
  bool quote = argument.empty() || argument.find_first_of(RESERVED_EXEC_CHARS) != std::string_view::npos;
  if (quote) text.push_back('"');
  for (char c : argument) {
    if (c == '%') {
      text += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) text.push_back('\\');
    text.push_back(c);
  }
  if (quote) text.push_back('"');
  // The string escapes of the key's value come on top of the quoting.
  return escape_desktop_value(text);
}

std::optional<std::string> exec_path_problem(const std::filesystem::path& executable) {
  const std::string& text = executable.native();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return "is not valid UTF-8";
  if (text.find('%') != std::string::npos) return "holds \"%\"";
  return std::nullopt;
}

std::string scheme_handler_entry_text(const DeepLinkOptions& options,
                                      const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_desktop_value(options.app_name) + "\n";
  text += "Exec=" + quote_exec_argument(executable.string()) + " %u\n";
  if (!options.icon_name.empty() && !options.icon_files.empty())
    text += "Icon=" + escape_desktop_value(options.icon_name) + "\n";
  text += "Terminal=false\n";
  if (!options.categories.empty()) text += "Categories=" + escape_desktop_value(options.categories) + "\n";
  if (!options.startup_wm_class.empty())
    text += "StartupWMClass=" + escape_desktop_value(options.startup_wm_class) + "\n";
  text += "MimeType=" + std::string(SCHEME_HANDLER_PREFIX) + options.scheme + ";\n";
  return text;
}

std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view desktop_id) {
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < mimeapps.size();) {
    auto nl = mimeapps.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? mimeapps.size() : nl + 1;
    lines.push_back(mimeapps.substr(start, end - start));
    start = end;
  }
  auto content = [](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return trim(line);
  };

  std::optional<std::size_t> group;  // index of the group's header
  std::optional<std::size_t> key;    // index of the key's line in it
  std::size_t insert_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view c = content(lines[i]);
    if (!c.empty() && c.front() == '[') {
      if (group) {
        break;
      }
      if (c == DEFAULT_APPLICATIONS_GROUP) {
        group = i;
        insert_at = i + 1;
      }
      continue;
    }
    if (!group) continue;
    if (!c.empty() && c.front() != '#') {
      insert_at = i + 1;
      auto eq = c.find('=');
      if (eq != std::string_view::npos && trim(c.substr(0, eq)) == mime_type) key = i;
    }
  }

  std::string out;
  auto append_line = [&out](std::string_view line) {
    out.append(line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
  };
  if (!group) {
    out.append(mimeapps);
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    if (!out.empty() && out.size() >= 2 && out[out.size() - 2] != '\n') out.push_back('\n');
    out.append(DEFAULT_APPLICATIONS_GROUP);
    out.push_back('\n');
    append_line(entry);
    return out;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (key && i == *key) {
      append_line(entry);
      continue;
    }
    if (!key && i == insert_at) append_line(entry);
    append_line(lines[i]);
  }
  if (!key && insert_at == lines.size()) append_line(entry);
  return out;
}

std::optional<std::string> key_file_value(std::string_view text, std::string_view group, std::string_view key) {
  bool in_group = false;
  std::optional<std::string> value;
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      in_group = line == group;
      continue;
    }
    if (!in_group || line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // A key given twice: the later one is what a key-file reader keeps.
    if (eq != std::string_view::npos && trim(line.substr(0, eq)) == key) value = std::string(trim(line.substr(eq + 1)));
  }
  return value;
}

std::optional<std::string> default_application(std::string_view mimeapps, std::string_view mime_type) {
  return key_file_value(mimeapps, DEFAULT_APPLICATIONS_GROUP, mime_type);
}

namespace {

// An entry the desktop would still start: readable, not deleted (Hidden), and its program
// installed (as GLib and xdg-mime judge it; an entry without Exec is started over D-Bus).
bool usable_entry(const std::filesystem::path& file) {
  GKeyFile* key_file = g_key_file_new();
  bool usable = g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, nullptr) &&
                !g_key_file_get_boolean(key_file, "Desktop Entry", "Hidden", nullptr);
  if (usable) {
    for (const char* key : {"TryExec", "Exec"}) {
      char* value = g_key_file_get_string(key_file, "Desktop Entry", key, nullptr);
      char** argv = nullptr;
      if (value && g_shell_parse_argv(value, nullptr, &argv, nullptr)) {
        char* found = g_find_program_in_path(argv[0]);
        usable = usable && found != nullptr;
        g_free(found);
      } else if (value) {
        usable = false;
      }
      g_strfreev(argv);
      g_free(value);
    }
  }
  g_key_file_free(key_file);
  return usable;
}

bool entry_below(const std::filesystem::path& folder, std::string_view rest) {
  std::error_code ec;
  auto file = folder / std::string(rest);
  if (std::filesystem::is_regular_file(file, ec)) return usable_entry(file);
  for (std::size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
    auto sub = folder / std::string(rest.substr(0, dash));
    if (std::filesystem::is_directory(sub, ec) && entry_below(sub, rest.substr(dash + 1))) return true;
  }
  return false;
}

}  // namespace

bool desktop_entry_exists(std::string_view desktop_id, const std::vector<std::filesystem::path>& data_folders) {
  if (desktop_id.empty() || desktop_id.find('/') != std::string_view::npos) return false;
  // The first data folder that has the id decides, as in the desktop's own lookup.
  std::error_code ec;
  for (const auto& folder : data_folders) {
    auto apps = folder / "applications";
    if (std::filesystem::is_directory(apps, ec) && entry_below(apps, desktop_id)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> system_data_folders() {
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = env && *env ? env : "/usr/local/share:/usr/share";
  std::vector<std::filesystem::path> out;
  for (std::size_t start = 0; start <= dirs.size();) {
    auto colon = dirs.find(':', start);
    std::size_t end = colon == std::string_view::npos ? dirs.size() : colon;
    std::string_view d = dirs.substr(start, end - start);
    if (!d.empty() && d.front() == '/') out.emplace_back(std::string(d));
    start = end + 1;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  // The signature, then the IHDR chunk: length (4), type (4), width (4), height (4), big-endian.
  if (bytes.size() < 24 || bytes.substr(0, 8) != PNG_SIGNATURE || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&bytes](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

Result<void> install_theme_icons(const std::string& icon_name,
                                 const std::vector<std::filesystem::path>& icon_files,
                                 const std::filesystem::path& data_home) {
  Result<void> first;
  for (const auto& file : icon_files) {
    auto bytes = read_whole_file(file);
    if (!bytes) continue;
    auto size = png_size(*bytes);
    if (!size) continue;
    auto folder = std::to_string(size->first) + "x" + std::to_string(size->second);
    auto target = data_home / "icons" / "hicolor" / folder / "apps" / (icon_name + ".png");
    auto r = write_if_changed(target, *bytes, "png.tmp");
    if (!r && first.ok()) first = make_error(format_text(ICON_NOT_INSTALLED, {target.string(), r.error()}));
  }
  return first;
}

Result<void> register_scheme_handler(const DeepLinkOptions& options,
                                     const std::filesystem::path& executable,
                                     const std::filesystem::path& data_home,
                                     const std::filesystem::path& config_home,
                                     std::vector<std::filesystem::path> data_folders) {
  if (auto problem = exec_path_problem(executable))
    return make_error(format_text(REGISTRATION_SKIPPED, {options.scheme, *problem, executable.string()}));
  // An icon is cosmetic: one that cannot be written is named and left out, and the entry and
  // the handler are registered all the same.
  if (!options.icon_name.empty()) {
    auto r = install_theme_icons(options.icon_name, options.icon_files, data_home);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  }
  auto entry = data_home / "applications" / options.desktop_entry_id;
  auto r = write_if_changed(entry, scheme_handler_entry_text(options, executable), "desktop.tmp");
  if (!r) return r;

  // A handler the user chose stays while its entry exists; ours was just written, so it
  // counts as existing too and is left as it stands.
  if (data_folders.empty()) {
    data_folders.push_back(data_home);
    for (auto& d : system_data_folders()) data_folders.push_back(std::move(d));
  }
  // The list holds the user's other defaults: it is rewritten only from what was read, and
  // left as it is when it cannot be read (a missing file is an empty list).
  auto list = config_home / "mimeapps.list";
  auto current = read_handler_list(list);
  if (!current) {
    std::fprintf(stderr, "%s\n", format_text(HANDLER_LIST_UNREADABLE, {list.string(), current.error(), options.scheme}).c_str());
    return {};
  }
  const std::string& before = *current;
  std::string mime = std::string(SCHEME_HANDLER_PREFIX) + options.scheme;
  if (auto chosen = default_application(before, mime)) {
    std::string_view ids = *chosen;
    for (std::size_t start = 0; start <= ids.size();) {
      auto semi = ids.find(';', start);
      std::size_t end = semi == std::string_view::npos ? ids.size() : semi;
      if (desktop_entry_exists(trim(ids.substr(start, end - start)), data_folders)) return {};
      start = end + 1;
    }
  }
  return write_if_changed(list, set_default_application(before, mime, options.desktop_entry_id),
                          "list.tmp");
}

Result<std::filesystem::path> resolved_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return path;
}

std::shared_ptr<Plugin> make_deep_link_plugin(DeepLinkOptions options) {
  return std::make_shared<DeepLinkPlugin>(std::move(options));
}

}  // namespace qv::platform
