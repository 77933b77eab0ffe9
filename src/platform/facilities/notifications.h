#pragma once
// The notifications facility: desktop notifications through the freedesktop notification
// service on the session bus. Every bus call (the server's capabilities, the notification
// itself) is made asynchronously on a thread of the facility's own with its own GLib main
// context, so a slow or hung service never holds up the UI thread; the command's answer and
// the click events are handed back from there.
//
// Page commands ("plugin:notifications|..."):
//   is_permission_granted          true: the desktop asks no permission
//   request_permission             "granted"
//   notify {options: {id?, title, body?, extra?}}
//                                  shows a notification with that title and body (each cut to
//                                  4096 bytes); answered null once the service has taken it, or
//                                  its error; an extra over MAX_NOTIFICATION_EXTRA_BYTES is
//                                  refused
//   register_listener {event, handler} / remove_listener {event, channelId}
//   set_click_listener_active {active}
//                                  while on, a notification offers a default action (where
//                                  the server has actions); a click on it is sent to the
//                                  registered channels as "notificationClicked" with
//                                  {id, data}: the page's id and the notification's extra
//   show {options}                 the same as notify
//   batch {notifications: [options, ...]}
//                                  each sent as notify sends it; answered null once the service
//                                  has taken all of them, or with the first error
//   permission_state, check_permissions
//                                  "granted"
//   get_active                     the application's own notifications that the service still
//                                  shows, oldest first: [{id, title, body, extra}], id being
//                                  the page's id (null when it gave none)
//   cancel {notifications: [id, ...]}, remove_active {notifications: [{id}, ...]}
//                                  close the application's own notifications of those page ids
//                                  (either takes both forms); cancel_all closes all of them;
//                                  answered null once the service has answered
//   every other command of the component (channels, action types, push registration,
//   pending notifications: a phone's): NOTIFICATIONS_UNSUPPORTED
// The bus is first used by the first notify, never while the application starts.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/plugin.h"

namespace qv::platform {

inline constexpr const char* NOTIFICATIONS_COMPONENT = "notifications";
inline constexpr const char* NOTIFICATION_CLICKED_EVENT = "notificationClicked";
inline constexpr const char* PERMISSION_GRANTED = "granted";
inline constexpr const char* NOTIFICATIONS_UNSUPPORTED =
    "notifications: {} is not supported on this desktop";
inline constexpr const char* NOTIFICATION_NOT_SHOWN = "the notification could not be shown: {}";
// A notification's extra, as compact JSON, may take this many bytes at most; a larger one is
// refused with the text below ({}: the cap).
inline constexpr std::size_t MAX_NOTIFICATION_EXTRA_BYTES = 64 * 1024;
inline constexpr const char* NOTIFICATION_EXTRA_TOO_LARGE = "a notification's extra may take at most {} bytes";
// The action that servers run when the notification itself is clicked.
inline constexpr const char* DEFAULT_ACTION = "default";

// app_name: the name the notifications are sent under; desktop_entry: the sending
// application's desktop entry id without ".desktop" (the "desktop-entry" hint, through which
// the service finds its icon), empty for none; icon: the application's icon, a PNG file's
// absolute path (the app_icon as a file URI and the "image-path" hint) or an icon name (the
// app_icon), empty for none.
// Titles and bodies are sent as text (see notification_text), bodies escaped for a service
// that reads markup. A finished download (RunEvent::Kind::DownloadSaved) is told by a
// notification naming the file, whose click shows the file in its folder (RevealService).
std::shared_ptr<Plugin> make_notifications_plugin(std::string app_name, std::string desktop_entry = {},
                                                  std::string icon = {});

// A title or body as it is sent (exposed for tests): valid UTF-8, cut to at most max_bytes at a
// character boundary.
std::string notification_text(const std::string& text, std::size_t max_bytes);

}  // namespace qv::platform
