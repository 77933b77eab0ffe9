// Test host of the inspector's build option: a GTK window with the real web view, on which the
// page-view code toggles the inspector as a build without the developer tools does (nothing
// opens) and as one with them does (it opens, and closes on the next toggle).
// Lines on stdout: "OFF <open?> <inspector view?>", "ON <open?> <inspector view?>",
// "AGAIN <open?> <inspector view?>", then "DONE".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "platform/gtk/gtk_page_view.h"

namespace {

// Runs the loop until done() holds or 20 s pass; gives done()'s last answer.
bool spin_until(const std::function<bool()>& done, double seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
  return done();
}

bool inspector_shown(WebKitWebView* view) {
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) != nullptr;
}

void say(const char* what, bool open, bool shown) {
  std::printf("%s %d %d\n", what, open ? 1 : 0, shown ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<p>page</p>", "about:blank");
  gtk_widget_show_all(window);
  spin_until([view] { return !webkit_web_view_is_loading(view); });

  bool open = qv::platform::gtk_toggle_devtools(view, false);
  spin_until([] { return false; }, 1.5);
  say("OFF", open, inspector_shown(view));

  open = qv::platform::gtk_toggle_devtools(view, true);
  say("ON", open, spin_until([view] { return inspector_shown(view); }));

  open = qv::platform::gtk_toggle_devtools(view, true);
  say("AGAIN", open, !spin_until([view] { return !inspector_shown(view); }));
  std::puts("DONE");
  std::fflush(stdout);
  gtk_widget_destroy(window);
  return 0;
}
