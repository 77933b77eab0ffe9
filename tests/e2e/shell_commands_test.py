"""The real application under Xvfb (with a window manager) showing the production origin's
sign-in page (pages/shell/commands.html), which drives the platform's page commands that make
native objects:

1. an image from PNG bytes gives its size and pixels back and is gone once closed;
2. a page menu set as the window's menu bar: its items' keys reach the page's callback (a
   check item flips); the page view's size is the page's own viewport, and the page is on the
   screen where the view's position says (below the bars); the inspector stays closed in this
   build;
3. a menu popped up at a point of the page: once its window is up, its first item, chosen by
   keyboard, reaches the callback;
4. every one of the 132 admitted keys, sent with no arguments, answers and has a receiver:
   none is answered "plugin … not found" or "Command … not found".
Usage: shell_commands_test.py <application binary>"""

import re
import subprocess
import sys

import harness
import shell_common as sc

# The admitted keys by component, as the access policy grants them.
GROUPS = {
    "": ["app_update_check", "app_update_ready", "app_update_restart", "app_version", "focus_main_window",
         "folder_uploads_add", "folder_uploads_done", "folder_uploads_list", "folder_uploads_pending",
         "folder_uploads_read", "folder_uploads_remove", "folder_uploads_retarget"],
    "app": ["bundle_type", "identifier", "name", "register_listener", "remove_listener",
            "supports_multiple_windows", "ui_shell_version", "version"],
    "autostart": ["disable", "enable", "is_enabled"],
    "event": ["emit", "emit_to", "listen", "unlisten"],
    "image": ["from_bytes", "from_path", "new", "rgba", "size"],
    "menu": ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
             "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"],
    "notifications": ["batch", "cancel", "cancel_all", "check_permissions", "create_channel", "delete_channel",
                      "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                      "permission_state", "register_action_types", "register_for_push_notifications",
                      "register_listener", "remove_active", "remove_listener", "request_permission",
                      "set_click_listener_active", "show", "unregister_for_push_notifications"],
    "opener": ["open_url", "reveal_item_in_dir"],
    "path": ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"],
    "resources": ["close"],
    "tray": ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
             "set_visible"],
    "webview": ["get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"],
    "window": ["activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
               "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
               "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
               "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
               "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "show",
               "start_dragging", "theme", "title"],
}
KEYS = [name if not component else f"plugin:{component}|{name}"
        for component, names in GROUPS.items() for name in names]
NO_RECEIVER = re.compile(r"^(plugin \S+ not found|Command \S+ not found)$")


def keys(s, wid, *combo):
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=s.env, timeout=120)
    subprocess.run(["xdotool", "key", "--clearmodifiers", *combo], env=s.env, check=True, timeout=120)


# The page's background (pages/shell/commands.html).
PAGE_COLOUR = (0x20, 0x30, 0x40)


def page_edges(s, view):
    """The pixels at the page view's corners as the view gives them, and just outside them:
    {name: (r, g, b)}, from a screenshot of the screen."""
    left = view["window"]["x"] + view["position"]["x"]
    top = view["window"]["y"] + view["position"]["y"]
    right, bottom = left + view["size"]["width"] - 1, top + view["size"]["height"] - 1
    width, height = (int(v) for v in s.screen.split("x")[:2])
    shot = s.screenshot(f"{s.tmp}/page-edges.png")
    points = {"top left": (left, top), "bottom right": (right, bottom), "above": (left, top - 1),
              "left of it": (left - 1, top), "right of it": (right + 1, bottom), "below": (right, bottom + 1)}
    return {name: harness.pixel(shot, x, y) for name, (x, y) in points.items() if 0 <= x < width and 0 <= y < height}


def page_where_the_view_says(s, view):
    edges = page_edges(s, view)
    inside = [edges.get("top left"), edges.get("bottom right")]
    return inside == [PAGE_COLOUR] * 2 and PAGE_COLOUR not in [v for k, v in edges.items() if k not in
                                                                 ("top left", "bottom right")]


def window_property(s, wid, name):
    return subprocess.run(["xprop", "-id", wid, name], env=s.env, capture_output=True, text=True,
                          timeout=120).stdout


def window_class(s, wid):
    """The window's WM_CLASS, empty for the toolkit's helper windows that have none."""
    out = window_property(s, wid, "WM_CLASS")
    return out.split("=", 1)[1].strip() if "=" in out else ""


def popup_menus(s, pid):
    """The application's windows of the popup-menu type that are shown."""
    return [w for w in sc.visible_windows(s, pid)
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in window_property(s, w, "_NET_WM_WINDOW_TYPE")]


def menu_events(s):
    return [r["menuEvent"] for r in sc.reports(s) if isinstance(r, dict) and "menuEvent" in r]


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    assert len(KEYS) == 132, len(KEYS)
    with sc.session(wm=True) as s:
        app = s.start(["dbus-run-session", "--", binary], env=sc.page_env(s, "commands.html"))
        pid = sc.app_pid(app, binary)

        # 1. The image.
        image = sc.wait_for_report(s, "image")["image"]
        problems.check(image == {"size": {"width": 3, "height": 2}, "same": True, "closed": {"ok": None},
                                 "after": "gone"}, f"image: {image}")

        # 2. The menu bar, the page view below it, no inspector.
        bar = sc.wait_for_report(s, "menuBar")["menuBar"]
        problems.check(bar == {"ok": None}, f"set_as_window_menu: {bar}")
        view = sc.wait_for_report(s, "view")["view"]
        # The size the page view answers is the page's own viewport, and the page is on the
        # screen exactly where the view says it lies in its window: below the bars.
        problems.check(view["size"] == view["viewport"], f"the page view's size is not the page's viewport: {view}")
        try:
            sc.wait_for(lambda: page_where_the_view_says(s, view), 60, "the page where its view says it lies")
        except TimeoutError as e:
            problems.append(f"{e}: {page_edges(s, view)} (the page's colour is {PAGE_COLOUR}); {view}")
        problems.check(view["all"] == [{"label": "main", "windowLabel": "main"}], f"get_all_webviews: {view}")
        problems.check(view["devtools"] == {"ok": None}, f"internal_toggle_devtools: {view}")
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the window")[0]
        keys(s, wid, "ctrl+shift+k")
        keys(s, wid, "ctrl+shift+j")
        try:
            sc.wait_for(lambda: menu_events(s) == ["hello", "wrap"], 120, "the menu items' events")
        except TimeoutError as e:
            problems.append(f"{e}: {menu_events(s)}")
        sc.control(s, step=2)
        checked = sc.wait_for_report(s, "checked")["checked"]
        problems.check(checked is True, f"the check item after its key: {checked}")

        # 3. The popup, its first item chosen by keyboard.
        sc.control(s, step=3)
        popup = sc.wait_for_report(s, "popup")["popup"]
        problems.check(popup == {"ok": None}, f"popup: {popup}")
        # Its window is up (and takes the keys) before they are pressed. Besides it, the
        # application shows its main window only: the inspector that the page toggled long
        # before stayed closed.
        try:
            menus = sc.wait_for(lambda: popup_menus(s, pid), 60, "the popup menu's window")
            others = [w for w in sc.visible_windows(s, pid) if w not in menus and window_class(s, w)]
            problems.check(others == [wid], f"windows besides the main one and the popup (an inspector?): {others}")
        except TimeoutError as e:
            problems.append(str(e))
        subprocess.run(["xdotool", "key", "Down", "Return"], env=s.env, check=True, timeout=120)
        try:
            sc.wait_for(lambda: menu_events(s)[2:] == ["popped"], 120, "the popup item's event")
        except TimeoutError as e:
            problems.append(f"{e}: {menu_events(s)}")

        # 4. Every admitted key has a receiver.
        sc.control(s, step=4, keys=KEYS)
        try:
            table = sc.wait_for_report(s, "table", timeout=240)["table"]
        except TimeoutError as e:
            waiting = [r["waiting"] for r in sc.reports(s) if isinstance(r, dict) and "waiting" in r]
            problems.append(f"{e}; still waiting for the answer to {waiting[-1:]}")
            table = {}
        problems.check(sorted(table) == sorted(KEYS), f"keys answered: {len(table)}")
        for key in KEYS:
            answer = table.get(key, {})
            if "ok" not in answer and "error" not in answer:
                problems.append(f"{key}: no answer ({answer})")
            elif NO_RECEIVER.match(str(answer.get("error", ""))):
                problems.append(f"{key}: {answer['error']}")
        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "image round trip, page menu bar and popup events, page view, "
                                      "every admitted key received")


if __name__ == "__main__":
    sys.exit(main())
