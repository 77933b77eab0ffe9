#include "platform/gtk/gtk_page_view.h"

namespace qv::platform {

Backend::ViewBounds gtk_webview_bounds(GtkWindow* window, WebKitWebView* view, int scale) {
  Backend::ViewBounds b;
  GtkWidget* widget = GTK_WIDGET(view);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0, y = 0;
  // From the view's own origin to the window's (the menu bar lies above the page).
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &x, &y)) x = y = 0;
  b.x = x * scale;
  b.y = y * scale;
  b.width = static_cast<std::uint32_t>(std::max(a.width, 0) * scale);
  b.height = static_cast<std::uint32_t>(std::max(a.height, 0) * scale);
  return b;
}

bool gtk_toggle_devtools(WebKitWebView* view, bool developer_tools) {
  if (!developer_tools) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
    return false;
  }
  webkit_web_inspector_show(inspector);
  return true;
}

}  // namespace qv::platform
