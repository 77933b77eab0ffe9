#pragma once
// The inspector of a GTK window's page, as the page commands open it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/backend.h"

namespace qv::platform {

// Whether this build opens the inspector (the CMake option QV_DEVELOPER_TOOLS).
#ifdef QV_DEVELOPER_TOOLS
inline constexpr bool DEVELOPER_TOOLS_BUILT = true;
#else
inline constexpr bool DEVELOPER_TOOLS_BUILT = false;
#endif

// With developer_tools, opens the web view's inspector (turning the web view's developer
// extras on first), or closes it when it is open; gives whether it is open afterwards.
// Without, does nothing and gives false.
bool gtk_toggle_devtools(WebKitWebView* view, bool developer_tools);

}  // namespace qv::platform
