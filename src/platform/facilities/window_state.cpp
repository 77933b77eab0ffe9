/*
 * Keeps each window's geometry and flags across runs in a JSON file inside the app data folder.
 * The plugin loads the file at init and applies the saved state as each window is created. On
 * move, resize and hide events it has WindowStates observe the window and schedule a write for
 * when events settle. At exit it observes every window and writes one final time, and nothing is
 * written after that. WindowStates guards its memory, its writer schedule and its file writes with
 * three separate mutexes, so the UI thread, callers of apply_saved_window_state and the writer
 * thread can all reach it.
 */
#include "platform/facilities/window_state.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/app_core.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "support/files.h"
#include "support/json.h"

namespace qv::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* NOT_REGISTERED = "the window-state facility is not registered";

// Leaves out untouched when the key is missing, is not a number or is not finite. Otherwise it
// clamps the value to T's limits before the cast, so a huge or negative value cannot overflow.
// Example for a 32-bit unsigned field: -5 becomes 0, 1e12 becomes 4294967295, and 12.9 truncates
// to 12.
template <class T>
void read_number(const Json& entry, const char* key, T& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return;
  double v = it->get<double>();
  if (!std::isfinite(v)) return;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                 static_cast<double>(std::numeric_limits<T>::max()));
  out = static_cast<T>(v);
}

// A value that is not a boolean keeps the default.
void read_flag(const Json& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it != entry.end() && it->is_boolean()) out = it->get<bool>();
}

// The facility's memory of every window, shared by its hooks (UI thread) and
// apply_saved_window_state (any thread, which goes to the UI thread for the window); and the
// writer of the file, whose settled writes run on a thread of its own.
class WindowStates : public std::enable_shared_from_this<WindowStates> {
 public:
  explicit WindowStates(WindowStateOptions options) : options_(std::move(options)) {}

  const WindowStateOptions& options() const { return options_; }

  void load(SavedWindowStates states) {
    std::lock_guard lk(m_);
    states_ = std::move(states);
  }

  SavedWindowStates snapshot() const {
    std::lock_guard lk(m_);
    return states_;
  }

  // A denylisted label is neither observed nor written for, but apply does not check tracked.
  bool tracked(const std::string& label) const { return !options_.denylist.count(label); }

  // UI thread: the window's current state, as far as it is to be trusted.
  void observe(Backend& backend, const std::string& label) {
    if (!tracked(label)) return;
    // A window the backend no longer knows is skipped, and its saved state stays as it was.
    auto info = backend.window_info(label);
    if (!info) return;
    const std::uint32_t f = options_.flags;
    std::lock_guard lk(m_);
    SavedWindowState& s = states_[label];
    if (f & WINDOW_STATE_DECORATIONS) s.decorated = info->decorated;
    if (f & WINDOW_STATE_VISIBLE) s.visible = info->visible;
    // A hidden window's geometry is whatever the toolkit last knew: keep the saved one.
    if (!info->visible) return;
    if (f & WINDOW_STATE_MAXIMIZED) s.maximized = info->maximized;
    if (f & WINDOW_STATE_FULLSCREEN) s.fullscreen = info->fullscreen;
    // A maximized, fullscreen or minimized window does not have its normal geometry, so the last
    // normal position and size stay saved for the restore.
    if (info->maximized || info->fullscreen || info->minimized) return;
    if (f & WINDOW_STATE_POSITION) {
      s.x = s.prev_x = info->outer_x;
      s.y = s.prev_y = info->outer_y;
    }
    // The size comes from sizes_, in the units set_size takes, and not from the backend's info, so
    // applying it later gives the same size.
    auto size = sizes_.find(label);
    if ((f & WINDOW_STATE_SIZE) && size != sizes_.end()) {
      s.width = size->second.first;
      s.height = size->second.second;
    }
  }

  // UI thread: the size the window shell reports for a resize (what set_size takes).
  void note_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lk(m_);
    sizes_[label] = {width, height};
  }

  // Any thread: the file is to follow the current state once nothing has changed for the
  // settle delay (each call starts the delay again).
  void write_when_settled(std::filesystem::path path) {
    // Each call moves settle_at_ forward, so a burst of moves leads to one write, settle_delay
    // after the last move. The latest path given is the one used.
    std::lock_guard lk(writer_m_);
    if (final_) return;
    path_ = std::move(path);
    settle_at_ = std::chrono::steady_clock::now() + options_.settle_delay;
    pending_ = true;
    // The first request starts the object's only writer thread.
    if (!writer_started_) {
      writer_started_ = true;
      // The thread keeps this object alive; it ends after the exit write.
      std::thread([self = shared_from_this()] {
        name_this_thread("qv-window-state");
        self->writer_loop();
      }).detach();
    }
    writer_cv_.notify_one();
  }

  // The exit write, at once (after a write in progress); nothing is written after it.
  void write_final(const std::filesystem::path& path) {
    {
      std::lock_guard lk(writer_m_);
      // Setting final_ ends writer_loop and turns later write_when_settled calls into no-ops. A
      // scheduled write that has not begun is dropped, because this write covers it.
      final_ = true;
      pending_ = false;
      writer_cv_.notify_one();
    }
    // Runs on the calling thread; file_m_ makes it wait for a settled write already in progress.
    write_file(path, true);
  }

  // UI thread.
  Result<void> apply(Backend& b, const std::string& label, std::uint32_t flags) {
    SavedWindowState s;
    {
      std::lock_guard lk(m_);
      auto it = states_.find(label);
      // A label with no saved state is not an error; nothing is applied.
      if (it == states_.end()) return {};
      s = it->second;
    }
    Result<void> first;
    // Every requested step is tried, and the result is the first failure, if there was one.
    auto keep = [&first](Result<void> r) {
      if (first.ok() && !r.ok()) first = std::move(r);
    };
    if (flags & WINDOW_STATE_DECORATIONS) keep(b.set_decorations(label, s.decorated));
    if ((flags & WINDOW_STATE_SIZE) && s.width > 0 && s.height > 0) {
      keep(b.set_size(label, s.width, s.height));
      // Recording the applied size means an observe that comes before the first resize event saves
      // this size, not an older one.
      note_size(label, s.width, s.height);
    }
    if (flags & WINDOW_STATE_POSITION) keep(b.set_position(label, s.x, s.y));
    if ((flags & WINDOW_STATE_MAXIMIZED) && s.maximized) keep(b.set_maximized(label, true));
    if ((flags & WINDOW_STATE_FULLSCREEN) && s.fullscreen) keep(b.set_fullscreen(label, true));
    if (flags & WINDOW_STATE_VISIBLE) keep(s.visible ? b.show(label) : b.hide(label));
    return first;
  }

 private:
  void writer_loop() {
    // Every wake re-checks the state, which covers spurious wakeups and a settle_at_ that has
    // moved. The lock is released during the write, so a request made meanwhile sets pending_
    // again and leads to another write.
    std::unique_lock lk(writer_m_);
    while (!final_) {
      if (!pending_) {
        writer_cv_.wait(lk);
      } else if (std::chrono::steady_clock::now() < settle_at_) {
        writer_cv_.wait_until(lk, settle_at_);
      } else {
        pending_ = false;
        auto path = path_;
        lk.unlock();
        write_file(path, false);
        lk.lock();
      }
    }
  }

  // The state as it is now, written unless the file already got that text from us. Writes
  // never overlap, and none follows the final one.
  void write_file(const std::filesystem::path& path, bool final) {
    std::lock_guard lk(file_m_);
    // final_written_ is set before the text comparison, so once the final call has run, every
    // later call returns at once, even when the final text matched and nothing was written.
    if (final_written_) return;
    final_written_ = final;
    // The snapshot is taken now, not when the write was scheduled, so the file gets the latest
    // state.
    std::string text = window_state_file_text(snapshot());
    // The same text to the same path is skipped. A failed replace keeps the old last_written_, so
    // the next write tries again.
    if (text == last_written_ && path == last_path_) return;
    std::error_code ec;
    // The error is ignored; if the folder is still missing, the replace fails and nothing is
    // recorded as written.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (replace_file_atomically(path, text, "json.tmp")) {
      last_written_ = std::move(text);
      last_path_ = path;
    }
  }

  const WindowStateOptions options_;
  mutable std::mutex m_;
  SavedWindowStates states_;
  // The last reported size per label. It is kept apart from states_ so that sizes seen while
  // maximized or hidden reach the saved state only when observe copies them.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes_;

  std::mutex writer_m_;  // the settled write's schedule
  std::condition_variable writer_cv_;
  bool writer_started_ = false;
  bool pending_ = false;
  bool final_ = false;
  std::chrono::steady_clock::time_point settle_at_;
  std::filesystem::path path_;

  std::mutex file_m_;  // one write at a time
  bool final_written_ = false;
  std::string last_written_;
  std::filesystem::path last_path_;
};

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options)
      : states_(std::make_shared<WindowStates>(std::move(options))) {}

  std::string name() const override { return WINDOW_STATE_COMPONENT; }

  // The service is registered before loading. A missing folder or an unreadable file leaves the
  // memory empty, and init never fails.
  Result<void> init(const AppContext& app) override {
    app.manage<WindowStates>(states_);
    if (auto path = file_path(app)) {
      if (auto text = read_whole_file(*path)) states_->load(read_window_state_file_text(*text));
    }
    return {};
  }

  void on_window_created(const ShellWindow& window) override {
    const std::string& label = window.label();
    if (!states_->tracked(label)) return;
    Backend& backend = *window.app().core().backend;
    // The initial inner size is noted so that observe has a size even before any resize event.
    if (auto info = backend.window_info(label)) states_->note_size(label, info->inner_width, info->inner_height);
    // Errors from applying are dropped, and windows in skip_initial_state keep the toolkit's own
    // geometry.
    if (!states_->options().skip_initial_state.count(label))
      (void)states_->apply(backend, label, states_->options().flags);
  }

  void on_window_event(const ShellWindow& window, const WindowEvent& event) override {
    const std::string& label = window.label();
    const WindowEventKind kind = event.kind();
    if (kind == WindowEventKind::Destroyed) return;  // nothing left to ask
    // The size is noted before observe, so this event's size is the one saved.
    if (kind == WindowEventKind::Resized)
      states_->note_size(label, event.info.width, event.info.height);
    states_->observe(*window.app().core().backend, label);
    // Other events still update the memory through observe but schedule no write; their changes
    // reach the file with the next write.
    if (states_->tracked(label) &&
        (kind == WindowEventKind::Moved || kind == WindowEventKind::Resized || kind == WindowEventKind::Hidden)) {
      if (auto path = file_path(window.app())) states_->write_when_settled(*path);
    }
  }

  void on_run_event(const AppContext& app, const RunEvent& event) override {
    if (event.kind != RunEvent::Kind::Exit) return;
    Backend& backend = *app.core().backend;
    // (Once the display is gone the windows answer nothing: what was last seen is kept.)
    for (const auto& label : backend.window_labels()) states_->observe(backend, label);
    // Without a data folder, nothing is written.
    if (auto path = file_path(app)) states_->write_final(*path);
  }

 private:
  std::optional<std::filesystem::path> file_path(const AppContext& app) const {
    auto folder = app_data_folder(app);
    if (!folder) return std::nullopt;
    // The options' filename, or else WINDOW_STATE_FILE, inside the app data folder. Without that
    // folder the result is none, which turns both loading and writing off.
    return std::filesystem::path(*folder) / states_->options().filename.value_or(WINDOW_STATE_FILE);
  }

  std::shared_ptr<WindowStates> states_;
};

}  // namespace

std::string window_state_file_text(const SavedWindowStates& states) {
  // ordered_json keeps the fields in the order they are set here.
  Json root = Json::object();
  for (const auto& [label, s] : states) {
    Json e = Json::object();
    e["width"] = s.width;
    e["height"] = s.height;
    e["x"] = s.x;
    e["y"] = s.y;
    e["prev_x"] = s.prev_x;
    e["prev_y"] = s.prev_y;
    e["maximized"] = s.maximized;
    e["visible"] = s.visible;
    e["decorated"] = s.decorated;
    e["fullscreen"] = s.fullscreen;
    root[label] = std::move(e);
  }
  return json::json_pretty(root);
}

SavedWindowStates read_window_state_file_text(std::string_view text) {
  SavedWindowStates states;
  // Parsing runs without exceptions. Invalid JSON or a root that is not an object gives an empty
  // map, an entry that is not an object is skipped, and missing fields keep SavedWindowState's
  // defaults.
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return states;
  for (const auto& [label, e] : root.items()) {
    if (!e.is_object()) continue;
    SavedWindowState s;
    read_number(e, "width", s.width);
    read_number(e, "height", s.height);
    read_number(e, "x", s.x);
    read_number(e, "y", s.y);
    read_number(e, "prev_x", s.prev_x);
    read_number(e, "prev_y", s.prev_y);
    read_flag(e, "maximized", s.maximized);
    read_flag(e, "visible", s.visible);
    read_flag(e, "decorated", s.decorated);
    read_flag(e, "fullscreen", s.fullscreen);
    states.emplace(label, s);
  }
  return states;
}

std::shared_ptr<Plugin> make_window_state_plugin(WindowStateOptions options) {
  return std::make_shared<WindowStatePlugin>(std::move(options));
}

Result<void> apply_saved_window_state(const ShellWindow& window, std::uint32_t flags) {
  // Null when the plugin was never initialised, since only its init registers this service.
  auto states = window.app().try_service<WindowStates>();
  if (!states) return make_error(NOT_REGISTERED);
  std::string label = window.label();
  // The label and the shared states are captured by value, so the task does not depend on the
  // window object still existing.
  return with_backend<void>(window.app(), [states, label, flags](Backend& b) -> Result<void> {
    // The window may be gone by the time the backend runs this task, so the check is made here.
    if (!b.has_window(label)) return make_error(format_text(WINDOW_NOT_FOUND, {label}));
    return states->apply(b, label, flags);
  });
}

}  // namespace qv::platform
