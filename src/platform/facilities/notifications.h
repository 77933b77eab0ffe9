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
//                                  shows a notification with that title and body; answered
//                                  null once the service has taken it, or its error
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
#include <memory>
#include <string>

#include "platform/app.h"

namespace qv::platform {

inline constexpr const char* NOTIFICATIONS_COMPONENT = "notifications";
inline constexpr const char* NOTIFICATION_CLICKED_EVENT = "notificationClicked";
inline constexpr const char* PERMISSION_GRANTED = "granted";
inline constexpr const char* NOTIFICATIONS_UNSUPPORTED =
    "notifications: {} is not supported on this desktop";
inline constexpr const char* NOTIFICATION_NOT_SHOWN = "the notification could not be shown: {}";
// The action that servers run when the notification itself is clicked.
inline constexpr const char* DEFAULT_ACTION = "default";

// app_name: the name the notifications are sent under; desktop_entry: the sending
// application's desktop entry id without ".desktop" (the "desktop-entry" hint, through which
// the service finds its icon), empty for none.
std::shared_ptr<Plugin> make_notifications_plugin(std::string app_name, std::string desktop_entry = {});

}  // namespace qv::platform
