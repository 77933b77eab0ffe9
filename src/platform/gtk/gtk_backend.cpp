#include "platform/gtk/gtk_backend.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/gtk/desktop_identity.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_page_view.h"
#include "platform/gtk/navigation_policy.h"
#include "platform/gtk/page_channel.h"
#include "platform/gtk/window_look.h"
#include "support/text.h"

namespace qv::platform {
namespace {

constexpr const char* NO_DISPLAY = "no display";
constexpr const char* NO_BUTTON_PRESS = "no pointer button press to drag the window with";

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

void set_widget_css(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// GTK's own centring picks the middle one of several monitors; the main display is the
// primary monitor (the first when none is marked). A window larger than the monitor keeps its
// top-left corner on it.
void centre_on_main_display(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  gtk_window_move(window, g.x + std::max(0, (g.width - width) / 2), g.y + std::max(0, (g.height - height) / 2));
}

std::string css_colour(const Rgba& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

// Without a compositor GTK draws the window's client-side border as a solid frame in the
// theme's colours (a light one around a dark page); it takes the window's colour instead.
void colour_border(GtkWidget* window, const Rgba& c) {
  const std::string colour = css_colour(c);
  set_widget_css(window, ".solid-csd decoration { box-shadow: none; border-color: " + colour +
                             "; background-color: " + colour + "; }");
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkDesktopIdentity identity)
      : ui_thread_(std::this_thread::get_id()), identity_(std::move(identity)) {}
  // The loop is made by run_loop and only quit after that, never replaced: it goes with the backend.
  ~GtkBackend() override {
    if (loop_) g_main_loop_unref(loop_);
    Downloads::of_process().on_saved = nullptr;
  }

  void set_host(BackendHost* host) override { host_ = host; }

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // Always an idle source on the default context (never run on the caller's thread, which
  // g_main_context_invoke would do while the loop is not running), so posts keep their order.
  bool post_to_ui(std::function<void()> fn) override {
    if (loop_ended_.load()) return false;
    auto* heap = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
  }

  int run_loop(std::function<void()> on_start) override {
    if (!is_ui_thread()) {
      std::fprintf(stderr, "the GTK loop must run on the thread that created the backend\n");
      std::abort();
    }
    apply_program_name(identity_);
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "cannot open display\n");
      loop_ended_ = true;
      return 1;
    }
    apply_desktop_identity(identity_);
    watch_display_loss();
    loop_ = g_main_loop_new(nullptr, FALSE);
    on_start();
    if (!quit_requested_.load()) g_main_loop_run(loop_);
    loop_ended_ = true;
    return exit_code_.load();
  }

  void quit_loop(int exit_code) override {
    exit_code_ = exit_code;
    quit_requested_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }

  Result<void> create_window(const std::string& label, const WindowSettings& ws,
                             const PageSettings& ps) override;

  bool has_window(const std::string& label) const override { return windows_.count(label) != 0; }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  Result<void> destroy_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_destroy(GTK_WIDGET(w->window));  // "destroy" cleans up
    return {};
  }

  Result<void> show(const std::string& label) override {
    return with_window(label, [](Win& w) {
      gtk_widget_show(GTK_WIDGET(w.window));
      gtk_window_present(w.window);
    });
  }
  Result<void> hide(const std::string& label) override {
    return with_window(label, [](Win& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  Result<void> focus(const std::string& label) override {
    return with_window(label, [](Win& w) {
      gtk_window_present(w.window);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  Result<void> minimize(const std::string& label) override {
    return with_window(label, [](Win& w) { gtk_window_iconify(w.window); });
  }
  Result<void> unminimize(const std::string& label) override {
    return with_window(label, [](Win& w) { gtk_window_deiconify(w.window); });
  }
  Result<void> set_maximized(const std::string& label, bool maximized) override {
    return with_window(label, [maximized](Win& w) {
      maximized ? gtk_window_maximize(w.window) : gtk_window_unmaximize(w.window);
    });
  }
  Result<void> toggle_maximize(const std::string& label) override {
    return with_window(label, [](Win& w) {
      gtk_window_is_maximized(w.window) ? gtk_window_unmaximize(w.window)
                                        : gtk_window_maximize(w.window);
    });
  }
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
    return with_window(label, [fullscreen](Win& w) {
      fullscreen ? gtk_window_fullscreen(w.window) : gtk_window_unfullscreen(w.window);
    });
  }
  Result<void> set_decorations(const std::string& label, bool decorated) override {
    return with_window(label, [decorated](Win& w) { gtk_window_set_decorated(w.window, decorated); });
  }
  Result<void> start_dragging(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    if (!w->last_press) return make_error(NO_BUTTON_PRESS);
    const GdkEventButton& b = w->last_press->button;
    gtk_window_begin_move_drag(w->window, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                               static_cast<gint>(b.y_root), b.time);
    return {};
  }
  Result<void> set_title(const std::string& label, const std::string& title) override {
    return with_window(label, [&title](Win& w) { gtk_window_set_title(w.window, title.c_str()); });
  }
  Result<void> set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    return with_window(label, [x, y](Win& w) { move_frame_to(w, x, y); });
  }
  Result<void> set_size(const std::string& label, std::uint32_t width,
                        std::uint32_t height) override {
    return with_window(label, [width, height](Win& w) {
      int s = scale_of(w);
      gtk_window_resize(w.window, std::max(1, static_cast<int>(width) / s),
                        std::max(1, static_cast<int>(height) / s));
    });
  }

  Result<WindowInfo> window_info(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::pair<double, double>> cursor_position() const override;

  Result<void*> native_window(const std::string& label) const override {
    auto* w = find(label);
    if (!w) return missing(label);
    return static_cast<void*>(w->window);
  }

  Result<void> load_url(const std::string& label, const std::string& url) override {
    return with_window(label, [&url](Win& w) { webkit_web_view_load_uri(w.view, url.c_str()); });
  }
  Result<std::string> current_url(const std::string& label) const override {
    auto* w = find(label);
    if (!w) return missing(label);
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  }
  Result<void> run_document_script(const std::string& label, std::uint64_t document,
                                   const std::string& script) override {
    return with_window(label, [&script, document](Win& w) { w.channel->run_script(script, document); });
  }
  Result<void> run_script(const std::string& label, const std::string& script) override {
    return with_window(label, [&script](Win& w) { w.channel->run_script(script); });
  }
  Result<void> set_zoom(const std::string& label, double factor) override {
    return with_window(label, [factor](Win& w) { webkit_web_view_set_zoom_level(w.view, factor); });
  }

  Result<void> set_app_menu(AppMenu menu, MenuHandler handler) override {
    return menus_.install(std::move(menu), std::move(handler));
  }
  Result<void> popup_menu(const std::string& label, std::vector<MenuEntry> entries,
                          std::optional<std::pair<double, double>> at, MenuHandler handler) override {
    auto* w = find(label);
    if (!w) return missing(label);
    return menus_.popup(w->window, w->view, std::move(entries), at, std::move(handler));
  }
  void close_popup_menu() override { menus_.close_popup(); }
  Result<bool> toggle_devtools(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    return gtk_toggle_devtools(w->view, DEVELOPER_TOOLS_BUILT);
  }

 private:
  struct Win {
    GtkBackend* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::unique_ptr<PageChannel> channel;  // commands from the page, answers and scripts to it
    std::unique_ptr<NavigationPolicy> navigation;  // where the page may go
    GdkEvent* last_press = nullptr;  // for start_dragging
    GdkWindowState state = GdkWindowState(0);
    bool keep_above = false;
    // GTK 3 has no switch for these two; they are kept and reported.
    bool minimizable = true;
    bool maximizable = true;
    bool load_failed = false;
    int x = 0, y = 0, width = 0, height = 0;  // logical, as last configured
    int data_page_drag_strip = 0;             // PageSettings::data_page_drag_strip
    // A frame position asked for before the window was mapped, applied exactly at the map.
    std::optional<std::pair<std::int32_t, std::int32_t>> pending_position;
    ~Win() {
      if (last_press) gdk_event_free(last_press);
    }
  };

  // ---- the display's loss ----
  void watch_display_loss();
  static int on_display_io_error(Display*);
  static void connect_hidden_report(Win& w);
  static void on_hide(GtkWidget*, gpointer data);

  static int scale_of(const Win& w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

  // Puts the frame's top-left corner (what window_info reports) at x, y (physical pixels).
  // gtk_window_move places gtk_window_get_position, which lies inside the frame by the
  // client-side border; how far is known only once the window is mapped. So a window that is
  // not mapped yet is moved approximately now and exactly when it is mapped.
  static void move_frame_to(Win& w, std::int32_t x, std::int32_t y) {
    int s = scale_of(w);
    int dx = 0, dy = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      int px = 0, py = 0;
      gtk_window_get_position(w.window, &px, &py);
      dx = px - frame.x;
      dy = py - frame.y;
      w.pending_position.reset();
    } else {
      w.pending_position = std::pair<std::int32_t, std::int32_t>{x, y};
    }
    gtk_window_move(w.window, x / s + dx, y / s + dy);
  }

  Win* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  static Error missing(const std::string& label) { return make_error(format_text(WINDOW_NOT_FOUND, {label})); }

  template <class F>
  Result<void> with_window(const std::string& label, F&& f) {
    auto* w = find(label);
    if (!w) return missing(label);
    f(*w);
    return {};
  }

  void report(Win& w, const WindowEventInfo& ev) {
    if (host_) host_->on_window_event(w.label, ev);
  }

  // ---- signal handlers (UI thread) ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* ev, gpointer data);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data);

  void place_new_window(Win& w, const WindowSettings& ws);
  bool press_on_drag_strip(Win& w, GdkEventButton* ev);

  BackendHost* host_ = nullptr;
  const std::thread::id ui_thread_;
  const GtkDesktopIdentity identity_;
  std::atomic<bool> display_lost_{false};
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  GtkMenus menus_;
};

Result<void> GtkBackend::create_window(const std::string& label, const WindowSettings& ws,
                                       const PageSettings& ps) {
  if (find(label)) return make_error(format_text(WINDOW_EXISTS, {label}));
  auto owned = std::make_unique<Win>();
  Win* w = owned.get();
  w->owner = this;
  w->label = label;

  w->content = webkit_user_content_manager_new();
  auto add_script = [w](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  };
  for (const auto& source : ps.init_scripts) add_script(source);

  use_page_channel_extension();
  {
#ifdef __SANITIZE_ADDRESS__
    // Building a web view leaves four small objects of WebKit's own in a cycle that nothing frees
    // (a bare GTK program with one view shows the same); no code of ours runs in here, and the
    // stacks name no function LeakSanitizer could be told about, so it skips what this allocates.
    __lsan::ScopedDisabler webkit_own;
#endif
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content,
                                           nullptr));
  }
  w->channel = std::make_unique<PageChannel>(
      w->view, label,
      [this, label](const std::string& key, const std::string& page_url) -> std::optional<std::string> {
        if (!host_) return std::nullopt;  // let through, and then let go below
        return host_->refuse_page_command(label, key, page_url);
      },
      [this](IncomingCommand cmd) {
        if (host_) host_->on_page_command(std::move(cmd));  // nobody to answer: the command is let go
      },
      [this, label](std::uint64_t document) {
        if (host_) host_->on_document_changed(label, document);
      });
  if (ps.background) {
    GdkRGBA c = to_gdk(*ps.background);
    webkit_web_view_set_background_color(w->view, &c);
  }
  if (ps.allow_data_url_navigation) {
    webkit_settings_set_allow_top_navigation_to_data_urls(webkit_web_view_get_settings(w->view), TRUE);
  }
  w->navigation = std::make_unique<NavigationPolicy>(w->view, label, [this] { return host_; });
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  w->data_page_drag_strip = ps.data_page_drag_strip;
  Downloads::of_process().watch(webkit_web_view_get_context(w->view));
  Downloads::of_process().on_saved = [this](const std::filesystem::path& file) {
    if (host_) host_->on_download_saved(file.string());
  };

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (ws.min_width || ws.min_height) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(ws.min_width.value_or(-1)),
                                static_cast<int>(ws.min_height.value_or(-1)));
  }
  if (ws.max_width || ws.max_height) {
    GdkGeometry g{};
    g.max_width = ws.max_width ? static_cast<int>(*ws.max_width) : G_MAXSHORT;
    g.max_height = ws.max_height ? static_cast<int>(*ws.max_height) : G_MAXSHORT;
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_resizable(w->window, ws.resizable);
  gtk_window_set_deletable(w->window, ws.closable);
  gtk_window_set_decorated(w->window, ws.decorations);
  gtk_window_set_keep_above(w->window, ws.always_on_top);
  w->keep_above = ws.always_on_top;
  w->minimizable = ws.minimizable;
  w->maximizable = ws.maximizable;
  if (ws.background) {
    set_widget_css(GTK_WIDGET(w->window), "* { background-color: " + css_colour(*ws.background) + "; }");
    colour_border(GTK_WIDGET(w->window), *ws.background);
  }
  gtk_window_set_title(w->window, ws.title.c_str());
  // GTK 3 cannot lay the page under the title bar; the nearest form is a header bar in the
  // window's colour with the window's title and the window buttons, readable on it.
  if (ws.transparent_title_bar && ws.decorations) give_title_bar(w->window, ws.background);
  gtk_container_add(GTK_CONTAINER(w->window), menus_.attach(w->window, w->view, ws.background));
  place_new_window(*w, ws);
  gtk_widget_add_events(GTK_WIDGET(w->window), GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "map-event", G_CALLBACK(on_map), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), w);
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
  connect_hidden_report(*w);
  gtk_widget_show(GTK_WIDGET(w->view));

  windows_.emplace(label, std::move(owned));
  webkit_web_view_load_uri(w->view, ps.url.c_str());
  if (ws.visible) {
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
  }
  return {};
}

Result<WindowInfo> GtkBackend::window_info(const std::string& label) const {
  if (display_lost_) return make_error(NO_DISPLAY);
  auto* w = find(label);
  if (!w) return missing(label);
  GtkWidget* widget = GTK_WIDGET(w->window);
  int s = scale_of(*w);
  WindowInfo info;
  const char* title = gtk_window_get_title(w->window);
  info.title = title ? title : "";
  info.visible = gtk_widget_get_visible(widget);
  info.minimized = (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  info.maximized = gtk_window_is_maximized(w->window);
  info.fullscreen = (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  info.focused = gtk_window_is_active(w->window);
  info.decorated = gtk_window_get_decorated(w->window);
  info.resizable = gtk_window_get_resizable(w->window);
  info.closable = gtk_window_get_deletable(w->window);
  info.enabled = gtk_widget_get_sensitive(widget);
  info.always_on_top = w->keep_above;
  info.minimizable = w->minimizable;
  info.maximizable = w->maximizable && info.resizable;
  info.scale_factor = s;

  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  info.outer_x = x * s;
  info.outer_y = y * s;
  info.outer_width = info.inner_width = static_cast<std::uint32_t>(width * s);
  info.outer_height = info.inner_height = static_cast<std::uint32_t>(height * s);
  info.inner_x = info.outer_x;
  info.inner_y = info.outer_y;
  // The frame's top-left corner is where gtk_window_move puts a window (north-west gravity),
  // so that a saved position restores to the same place; gtk_window_get_position is off by
  // the client-side border.
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    info.outer_x = frame.x * s;
    info.outer_y = frame.y * s;
    info.outer_width = static_cast<std::uint32_t>(frame.width * s);
    info.outer_height = static_cast<std::uint32_t>(frame.height * s);
  }
  // Before the window was first shown the page has no allocation yet: the window's size then.
  GdkWindow* content = gtk_widget_get_realized(GTK_WIDGET(w->view)) ? gtk_widget_get_window(GTK_WIDGET(w->view)) : nullptr;
  if (content) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(content, &ox, &oy);
    info.inner_x = ox * s;
    info.inner_y = oy * s;
    info.inner_width = static_cast<std::uint32_t>(gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * s);
    info.inner_height = static_cast<std::uint32_t>(gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * s);
  }
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  info.theme = dark ? "dark" : "light";
  return info;
}

Result<std::vector<Monitor>> GtkBackend::monitors() const {
  if (display_lost_) return make_error(NO_DISPLAY);
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error(NO_DISPLAY);
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model ? model : "";
    mon.x = g.x * s;
    mon.y = g.y * s;
    mon.width = static_cast<std::uint32_t>(g.width * s);
    mon.height = static_cast<std::uint32_t>(g.height * s);
    mon.scale_factor = s;
    mon.primary = gdk_monitor_is_primary(m);
    out.push_back(std::move(mon));
  }
  return out;
}

Result<std::pair<double, double>> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error(NO_DISPLAY);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return make_error(NO_DISPLAY);
  int x = 0, y = 0;
  GdkScreen* screen = nullptr;
  gdk_device_get_position(pointer, &screen, &x, &y);
  int s = 1;
  if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) {
    s = std::max(1, gdk_monitor_get_scale_factor(m));
  }
  return std::pair<double, double>{double(x) * s, double(y) * s};
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  return static_cast<Win*>(data)->navigation->decide(decision, type);
}

// The window's default size gives the page the size asked for: the menu bar above the page is
// added to it (a header bar is not counted in a GTK window's size). Centred on the main display
// unless a position is given.
void GtkBackend::place_new_window(Win& w, const WindowSettings& ws) {
  const int width = static_cast<int>(ws.width);
  const int height = static_cast<int>(ws.height) + menus_.bar_height(w.window);
  gtk_window_set_default_size(w.window, width, height);
  if (ws.x && ws.y) {
    gtk_window_move(w.window, static_cast<int>(*ws.x), static_cast<int>(*ws.y));
  } else {
    centre_on_main_display(w.window, width, height);
  }
}

// While a data: page is shown, a primary press within the strip at its top moves the window and
// a double press toggles maximize; the page does not see either.
bool GtkBackend::press_on_drag_strip(Win& w, GdkEventButton* ev) {
  if (w.data_page_drag_strip <= 0 || ev->button != GDK_BUTTON_PRIMARY) return false;
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || std::strncmp(uri, "data:", 5) != 0) return false;
  GtkWidget* view = GTK_WIDGET(w.view);
  GdkWindow* gdk = gtk_widget_get_window(view);
  if (!gdk) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    oy += a.y;
  }
  if (ev->y_root - oy >= w.data_page_drag_strip || ev->y_root < oy) return false;
  if (ev->type == GDK_BUTTON_PRESS) {
    gtk_window_begin_move_drag(w.window, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
  } else if (ev->type == GDK_2BUTTON_PRESS) {
    gtk_window_is_maximized(w.window) ? gtk_window_unmaximize(w.window) : gtk_window_maximize(w.window);
  }
  return true;
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto* host = w->owner->host_;
  if (event == WEBKIT_LOAD_STARTED) {
    w->load_failed = false;
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED && w->load_failed) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A document the top level may not show is reported as a failed load would be: not at all.
    if (!w->navigation->top_level_committed(uri)) {
      w->load_failed = true;
      return;
    }
    Downloads::of_process().new_document(view);
  }
  PageLoadEvent ev{event == WEBKIT_LOAD_COMMITTED ? PageLoadKind::Started : PageLoadKind::Finished,
                   uri ? uri : ""};
  if (ev.kind == PageLoadKind::Started) ev.document = w->channel->document();
  if (host) host->on_page_load(w->label, ev);
}

// A failed load reports nothing, and WebKit's own error page (which would report a load of
// its own) is not shown.
gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                    gpointer data) {
  static_cast<Win*>(data)->load_failed = true;
  return TRUE;
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  GtkBackend* self = w->owner;
  std::string label = w->label;
  WindowEventInfo ev;
  ev.kind = WindowEventKind::CloseRequested;
  bool may_close = self->host_ ? self->host_->on_window_event(label, ev) : true;
  // The host may have destroyed the window meanwhile: look it up again.
  if (may_close) {
    if (Win* still = self->find(label)) gtk_widget_destroy(GTK_WIDGET(still->window));
  }
  return TRUE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  GtkBackend* self = w->owner;
  std::string label = w->label;
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  w->channel.reset();
  g_object_unref(w->content);
  self->windows_.erase(label);  // w is gone from here on
  WindowEventInfo ev;
  ev.kind = WindowEventKind::Destroyed;
  if (self->host_) self->host_->on_window_event(label, ev);
}

gboolean GtkBackend::on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  GtkBackend* self = w->owner;
  std::string label = w->label;
  int s = scale_of(*w);
  bool moved = ev->x != w->x || ev->y != w->y;
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  bool resized = width != w->width || height != w->height;
  w->x = ev->x;
  w->y = ev->y;
  w->width = width;
  w->height = height;
  if (moved) {
    WindowEventInfo info;
    info.kind = WindowEventKind::Moved;
    info.x = ev->x * s;
    info.y = ev->y * s;
    self->report(*w, info);
  }
  // The host may have destroyed the window while handling the move.
  if (resized && self->find(label) == w) {
    WindowEventInfo info;
    info.kind = WindowEventKind::Resized;
    info.width = static_cast<std::uint32_t>(width * s);
    info.height = static_cast<std::uint32_t>(height * s);
    self->report(*w, info);
  }
  return FALSE;
}

gboolean GtkBackend::on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->state = ev->new_window_state;
  // Entering or leaving full screen resizes the window, but the window manager may report the
  // new size before the new state: report the size again once the state is known.
  if (ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    int s = scale_of(*w);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    WindowEventInfo info;
    info.kind = WindowEventKind::Resized;
    info.width = static_cast<std::uint32_t>(width * s);
    info.height = static_cast<std::uint32_t>(height * s);
    w->owner->report(*w, info);
  }
  return FALSE;
}

gboolean GtkBackend::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (auto pending = w->pending_position) move_frame_to(*w, pending->first, pending->second);
  return FALSE;
}

gboolean GtkBackend::on_focus_change(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  WindowEventInfo info;
  info.kind = WindowEventKind::Focused;
  info.focused = ev->in != 0;
  w->owner->report(*w, info);
  return FALSE;
}

void GtkBackend::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  WindowEventInfo info;
  info.kind = WindowEventKind::ScaleFactorChanged;
  info.scale_factor = scale_of(*w);
  w->owner->report(*w, info);
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev->type == GDK_BUTTON_PRESS) {
    if (w->last_press) gdk_event_free(w->last_press);
    w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
  }
  return w->owner->press_on_drag_strip(*w, ev) ? TRUE : FALSE;
}

// ---- the display's loss ----

GtkBackend* display_owner = nullptr;

// GDK's own handler of a lost X connection ends the process at once with status 1, without the
// application's exit work; this one runs that work first. Xlib needs the handler not to return.
void GtkBackend::watch_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;  // elsewhere the toolkit gives no say
  display_owner = this;
  XSetIOErrorHandler(&GtkBackend::on_display_io_error);
}

int GtkBackend::on_display_io_error(Display*) {
  GtkBackend* self = display_owner;
  // Xlib calls this on the thread whose request failed: GDK's, the UI thread.
  if (self && self->is_ui_thread() && !self->display_lost_.exchange(true) && self->host_) {
    self->loop_ended_ = true;
    self->host_->on_display_lost();
  }
  std::fflush(nullptr);
  std::_Exit(DISPLAY_LOST_STATUS);
}

// ---- a window hidden ----

void GtkBackend::connect_hidden_report(Win& w) {
  g_signal_connect(w.window, "hide", G_CALLBACK(on_hide), &w);
}

void GtkBackend::on_hide(GtkWidget* widget, gpointer data) {
  if (gtk_widget_in_destruction(widget)) return;  // "destroy" follows and says it
  auto* w = static_cast<Win*>(data);
  WindowEventInfo info;
  info.kind = WindowEventKind::Hidden;
  w->owner->report(*w, info);
}

}  // namespace

std::shared_ptr<Backend> make_gtk_backend(GtkDesktopIdentity identity) {
  return std::make_shared<GtkBackend>(std::move(identity));
}

}  // namespace qv::platform
