#pragma once
// The interface that a window-shell backend implements: the real one on GTK 3 + WebKitGTK
// (gtk/) and an in-memory one for unit tests (headless/). The platform core (app, bridge,
// events, window handles) works only through this interface, so everything above it runs
// unchanged on both.
//
// Threading contract:
//   - Every method except post_to_ui() and is_ui_thread() is called on the UI thread only.
//   - Every BackendHost callback is made on the UI thread.
//   - A ReplySink is called on the UI thread, at most once, and destroyed on the UI thread
//     (also when it is never called), except when the loop has already ended.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bytes.h"
#include "support/shareable_bytes.h"
#include "support/result.h"

namespace qv::platform {

// Errors every backend gives ({} = the window's label).
inline constexpr const char* WINDOW_NOT_FOUND = "window {} not found";
inline constexpr const char* WINDOW_EXISTS = "a window with the label {} already exists";

// One display, in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0;  // left
  std::int32_t y = 0;  // top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  bool primary = false;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What a window is created with. Sizes are logical pixels.
struct WindowSettings {
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  // Position of the outer top-left corner in logical pixels; none = centred on the main display.
  std::optional<double> x, y;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  // The content extends under a transparent title bar whose title is not drawn; the window
  // buttons stay. Backends apply what their toolkit has of this.
  bool transparent_title_bar = false;
  std::optional<Rgba> background;
};

// What a page is created with.
struct PageSettings {
  // Absolute URL of the first load.
  std::string url;
  // Scripts run in the main frame only, at the start of every document load, in this order.
  // (The core puts the global page interface and the facilities' scripts first.)
  std::vector<std::string> init_scripts;
  std::optional<Rgba> background;
  // When false, the backend installs no native drag-and-drop handling: drops are the page's.
  bool native_drag_drop = false;
  // Lets a page script send the top frame to a data: URL (web views refuse it by default).
  bool allow_data_url_navigation = false;
  // While the page shows a data: URL, a press this many logical pixels from its top moves the
  // window (a double press toggles maximize), natively, so that such pages need no command.
  // 0: none.
  int data_page_drag_strip = 0;
};

// Snapshot of a window's state, answered by one query. Positions and sizes physical pixels.
struct WindowInfo {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  double scale_factor = 1.0;
  std::int32_t inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
  std::uint32_t inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;
  std::string theme = "light";  // "light" or "dark"
};

// A navigation the page is about to make (top level or a frame). Navigations that the web
// view turns into downloads are never presented.
struct NavigationRequest {
  std::string url;
  bool main_frame = true;
  // False: the hook only answers (the backend is weighing both kinds of frame); nothing that
  // goes with a refusal, such as handing the address to another program, is done.
  bool act = true;
};

enum class PageLoadKind { Started, Finished };
struct PageLoadEvent {
  PageLoadKind kind = PageLoadKind::Started;
  std::string url;
  // Started: the generation of the document that committed, when the backend knows it already
  // (0: not yet; BackendHost::on_document_changed names it later).
  std::uint64_t document = 0;
};

enum class WindowEventKind {
  CloseRequested,
  Moved,
  Resized,
  Focused,  // focused == gained or lost, see WindowEventInfo::focused
  ScaleFactorChanged,
  ThemeChanged,
  Hidden,  // the window was hidden (by the application or the window manager)
  Destroyed,
};

// What the backend reports about a window event; sizes/positions in physical pixels.
struct WindowEventInfo {
  WindowEventKind kind = WindowEventKind::Moved;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool focused = false;
  double scale_factor = 1.0;
};

// The answer to one command message, as the backend delivers it to the page.
struct PageReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json_text;            // Kind::Json: the serialised value ("null" for null)
  // Kind::Bytes: resolves to an ArrayBuffer. A backend that passes bytes to another process
  // hands a memory file over as it is; ordinary memory is copied on the way.
  qv::ShareableBytes bytes;
  std::string error;                // Kind::Error: the promise rejects with this plain string
};
using ReplySink = std::function<void(PageReply)>;

using CommandPayload = std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>>;

// One page -> native command message, as the backend received it.
struct IncomingCommand {
  std::string window_label;
  std::string page_url;  // the URL of the document that sent the command
  std::uint64_t document = 0;  // that document's generation (0: not known)
  std::string key;       // e.g. "plugin:window|show" or "folder_uploads_read"
  CommandPayload payload;
  ReplySink reply;  // called at most once, on the UI thread
};

// Implemented by the platform core; the backend calls it on the UI thread.
// ---- the application menu ----

// Items whose label, shortcut and action the window shell provides.
enum class StandardMenuItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  CloseWindow,
};

// A keyboard shortcut. `primary` is the desktop's command modifier (Ctrl on Linux).
struct MenuAccelerator {
  bool primary = false;
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // One printable ASCII character, letters in lower case ("r", "[", "=", "0"), or a named
  // key: "F1".."F24", "Up", "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown",
  // "Insert", "Delete", "Backspace", "Tab", "Enter", "Escape", "Space", "Plus".
  std::string key;
  bool operator==(const MenuAccelerator&) const = default;
};

// What the About item shows beyond the application's name and version: nothing when empty.
struct AboutDescription {
  std::string name;
  std::string version;
  std::string copyright;
  std::string credits;
};

struct RgbaImage;  // page_image.h

struct MenuEntry {
  // Check: an item with a check mark (checked); Submenu: an item that opens children.
  enum class Kind { Item, Standard, Separator, Check, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  // "&" before a character marks the access key, "&&" is a literal "&"; the backend shows it
  // in its own form.
  std::string label;
  bool enabled = true;
  std::optional<MenuAccelerator> accelerator;
  StandardMenuItem standard = StandardMenuItem::About;  // Kind::Standard only
  AboutDescription about;                               // StandardMenuItem::About only
  bool checked = false;                                 // Kind::Check only
  std::shared_ptr<const RgbaImage> icon;                // shown beside the label; may be null
  std::vector<MenuEntry> children;                      // Kind::Submenu only
};

struct Submenu {
  std::string id;
  std::string title;  // "&" marks as in MenuEntry::label
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

// The menu bar of the application, left to right.
struct AppMenu {
  std::vector<Submenu> submenus;
  std::string app_name;     // what About shows
  std::string app_version;
};

// Called on the UI thread with the id of every item the user chooses (custom and standard,
// after the backend has carried out a standard item's own action).
using MenuHandler = std::function<void(const std::string& item_id)>;

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_page_command(IncomingCommand cmd) = 0;
  // The access policy's answer for a command of the page of window_label, asked before its
  // arguments are read: the refusal text the page gets, or none. An admitted command then comes
  // through on_page_command.
  virtual std::optional<std::string> refuse_page_command(const std::string& window_label,
                                                         const std::string& key,
                                                         const std::string& page_url) = 0;
  // Whether the navigation may go ahead.
  virtual bool on_navigation(const std::string& window_label, const NavigationRequest& nav) = 0;
  virtual void on_page_load(const std::string& window_label, const PageLoadEvent& ev) = 0;
  // The window's page now shows the document of that generation: what other documents of the
  // window left behind is gone with them.
  virtual void on_document_changed(const std::string& /*window_label*/, std::uint64_t /*document*/) {}
  // For CloseRequested, the answer says whether the window may close (true) or stays (false);
  // for the other kinds it is ignored. The backend destroys the window only on true.
  virtual bool on_window_event(const std::string& window_label, const WindowEventInfo& ev) = 0;
  // The user asked the running application to come forward (no such event on every desktop).
  virtual void on_reopen(bool has_visible_windows) = 0;
  // The connection to the display is gone and the process ends as soon as this returns: the
  // application's exit work runs here, on the UI thread, while windows answer no query.
  virtual void on_display_lost() {}
  // A page's download was saved whole, to file (UI thread).
  virtual void on_download_saved(const std::string& /*file*/) {}
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Set once by the core before anything else is called.
  virtual void set_host(BackendHost* host) = 0;

  // ---- any thread ----
  virtual bool is_ui_thread() const = 0;
  // Queues fn to run on the UI thread; false when the loop is gone (fn is then dropped).
  virtual bool post_to_ui(std::function<void()> fn) = 0;

  // ---- the loop (called on the thread that becomes the UI thread) ----
  // Runs the loop; on_start runs on the UI thread before any other event is handled.
  // Returns the exit code given to quit_loop once the loop has ended.
  virtual int run_loop(std::function<void()> on_start) = 0;
  virtual void quit_loop(int exit_code) = 0;

  // ---- windows (UI thread) ----
  // Creates the window and its page at once. The page loads settings.url.
  virtual Result<void> create_window(const std::string& label, const WindowSettings& window,
                                     const PageSettings& page) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> destroy_window(const std::string& label) = 0;

  // Makes the window visible and key (brings it to the front).
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  // Brings the window to the front and gives it the input focus.
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  virtual Result<void> toggle_maximize(const std::string& label) = 0;
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Result<void> set_decorations(const std::string& label, bool decorated) = 0;
  // Starts a window move driven by the pointer (the button currently held).
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> set_title(const std::string& label, const std::string& title) = 0;
  // Physical pixels, outer position / inner size.
  virtual Result<void> set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> set_size(const std::string& label, std::uint32_t width,
                                std::uint32_t height) = 0;
  virtual Result<WindowInfo> window_info(const std::string& label) const = 0;

  // The system's monitors (possibly empty) and the pointer position, physical pixels.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  virtual Result<std::pair<double, double>> cursor_position() const = 0;

  // The native window that a dialog attaches to (GtkWindow* on GTK; an opaque token headless).
  virtual Result<void*> native_window(const std::string& label) const = 0;

  // ---- the window's page (UI thread) ----
  virtual Result<void> load_url(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> current_url(const std::string& label) const = 0;
  // Queues script for evaluation in the page's main frame; does not wait for it.
  virtual Result<void> run_script(const std::string& label, const std::string& script) = 0;
  // The same for a script meant for one document of the page (its generation; 0: whichever
  // shows): dropped instead when that document is gone by the time the script's turn comes.
  virtual Result<void> run_document_script(const std::string& label, std::uint64_t /*document*/,
                                           const std::string& script) {
    return run_script(label, script);
  }
  // 1.0 = 100 %.
  virtual Result<void> set_zoom(const std::string& label, double factor) = 0;

  // ---- the application menu (UI thread) ----
  // Installs the menu bar of every window, the present ones and those made later, replacing
  // a menu installed before. handler hears the chosen items.
  virtual Result<void> set_app_menu(AppMenu menu, MenuHandler handler) = 0;

  // ---- menus and the page view (UI thread) ----
  // Pops the entries up as a context menu over the window: at (x, y), logical pixels from the
  // top-left corner of the window's page, or at the pointer when no position is given. handler
  // hears the chosen item, as for the application menu. One popup is open at a time: a new one
  // closes the one before, and a popup closes when its window hides.
  virtual Result<void> popup_menu(const std::string& label, std::vector<MenuEntry> entries,
                                  std::optional<std::pair<double, double>> at, MenuHandler handler) {
    (void)label, (void)entries, (void)at, (void)handler;
    return make_error("menus cannot be popped up here");
  }
  // Closes the popup that popup_menu opened, when it is still open; nothing is chosen.
  virtual void close_popup_menu() {}
  // Opens the page's inspector, or closes it when open. Only a backend built with the
  // developer tools does anything; the others answer false.
  virtual Result<bool> toggle_devtools(const std::string& label) {
    (void)label;
    return false;
  }
};

}  // namespace qv::platform
