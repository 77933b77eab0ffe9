/*
 * Opens or closes a web view's inspector, turning developer extras on before it is shown.
 */
#include "platform/gtk/gtk_page_view.h"

namespace qv::platform {

bool gtk_toggle_devtools(WebKitWebView* view, bool developer_tools) {
  if (!developer_tools) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector having a web view of its own counts as open, so it is closed and false is given.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
    return false;
  }
  webkit_web_inspector_show(inspector);
  return true;
}

}  // namespace qv::platform
