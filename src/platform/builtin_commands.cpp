/*
 * Builds the built-in command facilities that handle_page_command reaches by "plugin:" key: event,
 * window, app and path, plus resources, image, menu and webview facilities made elsewhere. Each
 * facility's constructor registers one lambda per command name with add. Every lambda reads its
 * arguments through take_arg, so the first bad argument becomes the reply, then answers once with
 * reply_to_page. Window commands call the backend from the request's context and address the
 * "label" argument or the calling window. The pathops functions do POSIX path arithmetic on text
 * alone; only the resolve command asks the process for its working directory.
 */
#include "platform/builtin_commands.h"

#include <unistd.h>

#include <climits>
#include <functional>
#include <map>

#include "platform/app_core.h"
#include "platform/bridge.h"
#include "platform/command_table.h"
#include "platform/events.h"
#include "platform/page_image.h"
#include "support/json.h"
#include "platform/paths.h"

namespace qv::platform {

using json = nlohmann::ordered_json;

namespace {

// Answer of the phone-only window queries.
inline constexpr const char* NOT_SUPPORTED = "not supported on this platform";
// The {} is the directory name exactly as the page sent it.
inline constexpr const char* UNKNOWN_DIRECTORY = "unknown base directory {}";

// ---- event ----

// {"kind":"Any"}, a label text, or {"kind": <window kind>, "label": <label>}.
EventTarget parse_target(const json& t) {
  // A bare string is a window label. An object with a string label targets that window whatever
  // its kind; anything else, {"kind":"Any"} or a label that is not a string included, targets any.
  if (t.is_string()) return EventTarget::window(t.get<std::string>());
  if (t.is_object()) {
    auto label = t.find("label");
    if (label != t.end() && label->is_string()) return EventTarget::window(label->get<std::string>());
  }
  return EventTarget::any();
}

// The "event" argument of listen: a name that check_event_name accepts.
Result<std::string> read_listened_name(const CommandRequest& req) {
  auto name = read_text_arg(req, "event");
  if (!name) return Error{name.error()};
  // A refused name is answered with INVALID_EVENT_NAME text, not in the argument-error layout.
  if (!check_event_name(*name)) return make_error(format_text(INVALID_EVENT_NAME, {*name}));
  return name;
}

class EventPlugin final : public TablePlugin {
 public:
  EventPlugin() : TablePlugin("event") {
    add("listen", [](CommandRequest& req) {
      std::string name;
      std::uint64_t handler = 0;
      if (!take_arg(req, read_listened_name(req), name) || !take_arg(req, read_u64_arg(req, "handler"), handler))
        return;
      EventTarget target = EventTarget::any();
      // target is optional: when it cannot be read its error is dropped, and the listener keeps
      // the any target.
      if (auto t = read_json_arg(req, "target")) target = parse_target(*t);
      // The answer is whatever add_page_listener returns, sent as JSON.
      reply_to_page(req.reply, json(add_page_listener(req.app, req.window_label, name, target, handler, req.document)));
    });
    add("unlisten", [](CommandRequest& req) {
      std::string name;
      std::uint64_t id = 0;
      // unlisten does not run check_event_name, so any text is accepted as the name.
      if (!take_arg(req, read_text_arg(req, "event"), name) || !take_arg(req, read_u64_arg(req, "eventId"), id))
        return;
      // Answers null whatever the removal found.
      remove_page_listener(req.app, req.window_label, name, id, req.document);
      reply_to_page(req.reply, json(nullptr));
    });
    add("emit", [](CommandRequest& req) {
      std::string name;
      if (!take_arg(req, read_text_arg(req, "event"), name)) return;
      auto payload = read_json_arg(req, "payload");
      // A missing payload is sent as the text "null" and a present one as compact JSON, so
      // emit_app_event always gets text.
      reply_to_page(req.reply, emit_app_event(req.app, name, payload ? qv::json::json_compact(*payload) : "null"));
    });
    add("emit_to", [](CommandRequest& req) {
      json t;
      std::string name;
      // target is read before event, so a missing target is the reply first; parse_target itself
      // never fails.
      if (!take_arg(req, read_json_arg(req, "target"), t) || !take_arg(req, read_text_arg(req, "event"), name))
        return;
      auto payload = read_json_arg(req, "payload");
      json value = payload ? *payload : json(nullptr);
      EventTarget target = parse_target(t);
      // A target with a label goes to that window alone; any other becomes an app-wide emit,
      // exactly as emit does.
      reply_to_page(req.reply, target.label ? send_page_event_to(req.app, target, name, value)
                                            : emit_app_event(req.app, name, qv::json::json_compact(value)));
    });
  }
};

// ---- window ----

json position_json(std::int32_t x, std::int32_t y) { return json{{"x", x}, {"y", y}}; }
json size_json(std::uint32_t w, std::uint32_t h) { return json{{"width", w}, {"height", h}}; }

// Size and position are nested in the same shapes the window queries answer with.
json monitor_json(const Monitor& m) {
  json j;
  j["name"] = m.name;
  j["size"] = size_json(m.width, m.height);
  j["position"] = position_json(m.x, m.y);
  j["scaleFactor"] = m.scale_factor;
  return j;
}

// Half-open: left and top edges count, right and bottom do not. A 1920-wide monitor at x 0 holds x
// 1919.5 but not 1920, which belongs to a neighbour on its right. The far edge is summed as
// double.
bool contains(const Monitor& m, double x, double y) {
  return x >= m.x && y >= m.y && x < double(m.x) + m.width && y < double(m.y) + m.height;
}

// A coordinate of monitor_from_point: any JSON number.
Result<double> number_value(const CommandRequest& req, std::string_view key, const json& value) {
  // Integers, unsigned numbers and floats all pass; the error detail is plain text, not the JSON
  // reader's invalid-type text.
  if (!value.is_number()) return arg_error(req, key, "expected a number");
  return value.get<double>();
}

class WindowPlugin final : public TablePlugin {
 public:
  WindowPlugin() : TablePlugin("window") {
    add("show", [](CommandRequest& req) { act(req, [](Backend& b, const std::string& l) { return b.show(l); }); });
    add("start_dragging", [](CommandRequest& req) {
      act(req, [](Backend& b, const std::string& l) { return b.start_dragging(l); });
    });
    add("internal_toggle_maximize", [](CommandRequest& req) {
      act(req, [](Backend& b, const std::string& l) -> Result<void> {
        auto info = b.window_info(l);
        if (!info) return Error{info.error()};
        // Only a window that the user could maximize by its button.
        if (!info->resizable || !info->maximizable) return {};
        return b.toggle_maximize(l);
      });
    });
    // Labels of all windows; no label argument is read.
    add("get_all_windows", [](CommandRequest& req) { reply_to_page(req.reply, json(req.app.core().backend->window_labels())); });
    info_query("scale_factor", [](const WindowInfo& i) { return json(i.scale_factor); });
    info_query("inner_position", [](const WindowInfo& i) { return position_json(i.inner_x, i.inner_y); });
    info_query("outer_position", [](const WindowInfo& i) { return position_json(i.outer_x, i.outer_y); });
    info_query("inner_size", [](const WindowInfo& i) { return size_json(i.inner_width, i.inner_height); });
    info_query("outer_size", [](const WindowInfo& i) { return size_json(i.outer_width, i.outer_height); });
    info_query("is_fullscreen", [](const WindowInfo& i) { return json(i.fullscreen); });
    info_query("is_minimized", [](const WindowInfo& i) { return json(i.minimized); });
    info_query("is_maximized", [](const WindowInfo& i) { return json(i.maximized); });
    info_query("is_focused", [](const WindowInfo& i) { return json(i.focused); });
    info_query("is_decorated", [](const WindowInfo& i) { return json(i.decorated); });
    info_query("is_resizable", [](const WindowInfo& i) { return json(i.resizable); });
    info_query("is_maximizable", [](const WindowInfo& i) { return json(i.maximizable); });
    info_query("is_minimizable", [](const WindowInfo& i) { return json(i.minimizable); });
    info_query("is_closable", [](const WindowInfo& i) { return json(i.closable); });
    info_query("is_visible", [](const WindowInfo& i) { return json(i.visible); });
    info_query("is_enabled", [](const WindowInfo& i) { return json(i.enabled); });
    info_query("is_always_on_top", [](const WindowInfo& i) { return json(i.always_on_top); });
    info_query("title", [](const WindowInfo& i) { return json(i.title); });
    info_query("theme", [](const WindowInfo& i) { return json(i.theme); });
    add("current_monitor", [](CommandRequest& req) {
      Backend& b = *req.app.core().backend;
      auto info = b.window_info(read_window_label_arg(req));
      if (!info) return reply_to_page(req.reply, Error{info.error()});
      auto mons = b.monitors();
      if (!mons) return reply_to_page(req.reply, Error{mons.error()});
      // The monitor holding the window's centre.
      double cx = info->outer_x + info->outer_width / 2.0, cy = info->outer_y + info->outer_height / 2.0;
      // The first monitor in the backend's order that holds the centre; a centre outside them all
      // answers null.
      for (const auto& m : *mons)
        if (contains(m, cx, cy)) return reply_to_page(req.reply, monitor_json(m));
      reply_to_page(req.reply, json(nullptr));
    });
    add("primary_monitor", [](CommandRequest& req) {
      auto mons = req.app.core().backend->monitors();
      if (!mons) return reply_to_page(req.reply, Error{mons.error()});
      // The first monitor marked primary.
      for (const auto& m : *mons)
        if (m.primary) return reply_to_page(req.reply, monitor_json(m));
      // Failing a primary, the first listed; with no monitors at all, null.
      reply_to_page(req.reply, mons->empty() ? json(nullptr) : monitor_json(mons->front()));
    });
    add("available_monitors", [](CommandRequest& req) {
      auto mons = req.app.core().backend->monitors();
      if (!mons) return reply_to_page(req.reply, Error{mons.error()});
      json list = json::array();
      for (const auto& m : *mons) list.push_back(monitor_json(m));
      reply_to_page(req.reply, list);
    });
    add("monitor_from_point", [](CommandRequest& req) {
      // Both are read before either is checked: a missing y is the answer before an x of the
      // wrong type.
      json x_value, y_value;
      double x = 0, y = 0;
      if (!take_arg(req, read_json_arg(req, "x"), x_value) || !take_arg(req, read_json_arg(req, "y"), y_value) ||
          !take_arg(req, number_value(req, "x", x_value), x) || !take_arg(req, number_value(req, "y", y_value), y))
        return;
      auto mons = req.app.core().backend->monitors();
      if (!mons) return reply_to_page(req.reply, Error{mons.error()});
      for (const auto& m : *mons)
        if (contains(m, x, y)) return reply_to_page(req.reply, monitor_json(m));
      reply_to_page(req.reply, json(nullptr));
    });
    add("cursor_position", [](CommandRequest& req) {
      auto p = req.app.core().backend->cursor_position();
      if (!p) return reply_to_page(req.reply, Error{p.error()});
      // Answered as {"x":..., "y":...} from the backend's pair, first then second.
      reply_to_page(req.reply, json{{"x", p->first}, {"y", p->second}});
    });
    // Phone-only queries: a desktop window has neither.
    add("activity_name", [](CommandRequest& req) { reply_to_page(req.reply, Error{NOT_SUPPORTED}); });
    add("scene_identifier", [](CommandRequest& req) { reply_to_page(req.reply, Error{NOT_SUPPORTED}); });
  }

 private:
  // Runs fn on the window the command addresses (read_window_label_arg); answers null.
  static void act(CommandRequest& req, const std::function<Result<void>(Backend&, const std::string&)>& fn) {
    // A backend error becomes the error reply; success answers null through the Result<void>
    // overload of reply_to_page.
    reply_to_page(req.reply, fn(*req.app.core().backend, read_window_label_arg(req)));
  }

  // Registers cmd as a query of the addressed window's WindowInfo: pick turns it into the answer,
  // and a failing window_info is answered with its error.
  void info_query(const std::string& cmd, std::function<json(const WindowInfo&)> pick) {
    add(cmd, [pick = std::move(pick)](CommandRequest& req) {
      auto info = req.app.core().backend->window_info(read_window_label_arg(req));
      if (!info) return reply_to_page(req.reply, Error{info.error()});
      reply_to_page(req.reply, pick(*info));
    });
  }
};

// ---- app ----

class AppInfoPlugin final : public TablePlugin {
 public:
  AppInfoPlugin() : TablePlugin("app") {
    // These three answer fields of app_settings for the request's context.
    add("version", [](CommandRequest& req) { reply_to_page(req.reply, json(app_settings(req.app).version)); });
    add("name", [](CommandRequest& req) { reply_to_page(req.reply, json(app_settings(req.app).product_name)); });
    add("identifier", [](CommandRequest& req) {
      reply_to_page(req.reply, json(app_settings(req.app).bundle_identifier));
    });
    // The application is not installed from a package format that it could name.
    add("bundle_type", [](CommandRequest& req) { reply_to_page(req.reply, json(nullptr)); });
    // Fixed answers, not asked of the backend.
    add("supports_multiple_windows", [](CommandRequest& req) { reply_to_page(req.reply, json(true)); });
    add("ui_shell_version", [](CommandRequest& req) { reply_to_page(req.reply, json(UI_SHELL_VERSION)); });
    // Both listener commands go whole to handle_plugin_listener_command under the component name
    // "app"; these lambdas do not reply themselves.
    add("register_listener", [](CommandRequest& req) { handle_plugin_listener_command("app", req); });
    add("remove_listener", [](CommandRequest& req) { handle_plugin_listener_command("app", req); });
  }
};

// ---- path ----

class PathPlugin final : public TablePlugin {
 public:
  PathPlugin() : TablePlugin("path") {
    one_path("normalize", [](const std::string& p) { return json(pathops::normalize(p)); });
    one_path("dirname", [](const std::string& p) { return json(pathops::dirname(p)); });
    one_path("extname", [](const std::string& p) { return json(pathops::extname(p)); });
    one_path("is_absolute", [](const std::string& p) { return json(pathops::is_absolute(p)); });
    add("basename", [](CommandRequest& req) {
      std::string p;
      std::optional<std::string> ext;
      if (!take_arg(req, read_text_arg(req, "path"), p) || !take_arg(req, read_optional_text_arg(req, "ext"), ext))
        return;
      // A missing or null ext strips nothing.
      reply_to_page(req.reply, json(pathops::basename(p, ext.value_or(""))));
    });
    add("join", [](CommandRequest& req) {
      std::vector<std::string> parts;
      if (!take_arg(req, read_text_list_arg(req, "paths"), parts)) return;
      reply_to_page(req.reply, json(pathops::join(parts)));
    });
    add("resolve", [](CommandRequest& req) {
      std::vector<std::string> parts;
      if (!take_arg(req, read_text_list_arg(req, "paths"), parts)) return;
      char buf[PATH_MAX];
      // When getcwd fails, a path longer than PATH_MAX for instance, "/" is used as the base.
      std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
      reply_to_page(req.reply, json(pathops::resolve(parts, cwd)));
    });
    add("resolve_directory", [](CommandRequest& req) {
      std::string dir;
      std::optional<std::string> rel;
      if (!take_arg(req, read_text_arg(req, "directory"), dir) || !take_arg(req, read_optional_text_arg(req, "path"), rel))
        return;
      auto paths = req.app.service<PathService>();
      // Starts as the unknown-directory error, so a name outside the five below, compared
      // case-sensitively ("home" misses), is answered with it. Temp is the fixed "/tmp", not asked
      // of PathService.
      Result<std::string> base = make_error(format_text(UNKNOWN_DIRECTORY, {dir}));
      if (dir == "Home") base = paths->home_folder();
      else if (dir == "Data") base = paths->app_data_folder();
      else if (dir == "Config") base = paths->config_folder();
      else if (dir == "Cache") base = paths->cache_folder();
      else if (dir == "Temp") base = std::string("/tmp");
      if (!base) return reply_to_page(req.reply, Error{base.error()});
      // A missing or empty path answers the base as is; otherwise join normalizes, so base
      // "/h/.cache" with "a/../b" gives "/h/.cache/b".
      reply_to_page(req.reply, json(rel && !rel->empty() ? pathops::join({*base, *rel}) : *base));
    });
  }

 private:
  void one_path(const std::string& cmd, std::function<json(const std::string&)> fn) {
    add(cmd, [fn = std::move(fn)](CommandRequest& req) {
      std::string p;
      if (!take_arg(req, read_text_arg(req, "path"), p)) return;
      reply_to_page(req.reply, fn(p));
    });
  }
};

}  // namespace

// ---- lexical paths (POSIX) ----

namespace pathops {

namespace {
// Splits on '/' and drops empty pieces, so "a//b/" and "/a/b" both give [a, b].
std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Drops "." pieces and folds ".." into the piece before it.
std::string normalize_parts(const std::string& path, bool absolute) {
  std::vector<std::string> out;
  for (auto& s : split(path)) {
    if (s == ".") continue;
    if (s == "..") {
      // ".." pops the last kept piece unless it is itself ".."; with nothing to pop an absolute
      // path stays at the root and a relative one keeps the "..". "a/../../b" gives "../b";
      // "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!absolute) out.push_back("..");
      continue;
    }
    out.push_back(s);
  }
  // An absolute result starts with "/", so the root alone comes back as "/" and a relative path
  // that cancels out comes back empty.
  std::string r = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) r += "/";
    r += out[i];
  }
  return r;
}
}  // namespace

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string normalize(const std::string& path) {
  // Empty input gives "."; a path that cancels to nothing gives "/" or ".".
  if (path.empty()) return ".";
  bool abs = is_absolute(path);
  std::string r = normalize_parts(path, abs);
  if (r.empty()) r.push_back(abs ? '/' : '.');
  // A trailing slash on the input is kept: "a/b/../" gives "a/".
  if (path.back() == '/' && r.back() != '/') r.push_back('/');
  return r;
}

// Empty parts are skipped and the joined text is normalized, so ["a", "", "../b"] gives "b" and a
// list of only empty parts gives ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string acc;
  // Walks from the last part back and stops at the first that makes the text absolute, so earlier
  // parts are ignored: ["/x", "/y", "z"] gives "/y/z".
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(acc); ++it) {
    if (it->empty()) continue;
    acc = acc.empty() ? *it : *it + "/" + acc;
  }
  // Still relative after all parts, cwd goes in front; normalize_parts then runs as absolute, so
  // the result always starts with "/": ["a"] with cwd "/w" gives "/w/a".
  if (!is_absolute(acc)) acc = acc.empty() ? cwd : cwd + "/" + acc;
  std::string r = normalize_parts(acc, true);
  return r.empty() ? "/" : r;
}

// Trailing separators are skipped, then the last separator and any run of them before it. "/a/b//"
// gives "/a", "a" gives ".", and "//x" and "/" give "/".
std::string dirname(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Trailing separators are ignored, so "a/b/" gives "b" and "/" gives "". ext is stripped only when
// the name is longer than it: ("a.txt", ".txt") gives "a" but (".txt", ".txt") keeps ".txt".
std::string basename(const std::string& path, const std::string& ext) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string base = end > start ? path.substr(start, end - start) : std::string();
  if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base;
}

// From the last dot of the last component: "a/b.tar.gz" gives ".gz" and "a." gives ".".
std::string extname(const std::string& path) {
  std::string base = basename(path);
  std::size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

}  // namespace pathops

// Each call constructs new event, window, app and path facilities; the menu facility is wrapped by
// decode_images_first with find_icon_args.
std::vector<std::shared_ptr<Plugin>> make_builtin_plugins() {
  // Menu items' icons are decoded off the UI thread before their command runs.
  return {std::make_shared<EventPlugin>(), std::make_shared<WindowPlugin>(), std::make_shared<AppInfoPlugin>(),
          std::make_shared<PathPlugin>(),  make_resources_plugin(),           make_image_plugin(),
          decode_images_first(make_menu_plugin(), find_icon_args), make_webview_plugin()};
}

}  // namespace qv::platform
