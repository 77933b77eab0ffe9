#include "platform/facilities/deep_link.h"

#include <system_error>

#include <nlohmann/json.hpp>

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
constexpr std::string_view ICON_FILE = "128x128.png";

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
    if (options_.register_with_desktop) register_running_executable(app);
    return {};
  }

  // The first launch's own links, once the set-up hook has put its listener in place.
  void on_run_event(const AppContext&, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::Ready && service_)
      service_->open_links_in_arguments(program_arguments());
  }

 private:
  // Failures are not reported: the application runs the same without the registration.
  void register_running_executable(const AppContext& app) {
    auto exe = options_.executable.empty() ? resolved_executable() : Result<std::filesystem::path>(options_.executable);
    auto data = xdg_data_folder();
    auto config = app.service<PathService>()->config_folder();
    if (!exe || !data || !config) return;
    (void)register_scheme_handler(options_, *exe, *data, *config);
  }

  DeepLinkOptions options_;
  std::shared_ptr<DeepLinks> service_;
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

std::string scheme_handler_entry_text(const DeepLinkOptions& options,
                                      const std::filesystem::path& executable,
                                      const std::optional<std::filesystem::path>& icon) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_desktop_value(options.app_name) + "\n";
  text += "Exec=" + quote_exec_argument(executable.string()) + " %u\n";
  if (icon) text += "Icon=" + escape_desktop_value(icon->string()) + "\n";
  text += "Terminal=false\n";
  // Only the link handler: the entry stays out of the menus.
  text += "NoDisplay=true\n";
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

Result<void> register_scheme_handler(const DeepLinkOptions& options,
                                     const std::filesystem::path& executable,
                                     const std::filesystem::path& data_home,
                                     const std::filesystem::path& config_home) {
  std::optional<std::filesystem::path> icon;
  std::error_code ec;
  auto bundled = executable.parent_path().parent_path() / "Resources" / ICON_FILE;
  if (std::filesystem::is_regular_file(bundled, ec)) icon = bundled;

  auto entry = data_home / "applications" / options.desktop_entry_id;
  auto r = write_if_changed(entry, scheme_handler_entry_text(options, executable, icon), "desktop.tmp");
  if (!r) return r;

  auto list = config_home / "mimeapps.list";
  auto current = read_whole_file(list);
  std::string before = current ? *current : std::string();
  std::string mime = std::string(SCHEME_HANDLER_PREFIX) + options.scheme;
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
