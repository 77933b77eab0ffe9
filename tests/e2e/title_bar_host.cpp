// Test host for the title bars' look: one window for each bar colour given (six hex digits
// each, e.g. 000000), each with the application's header bar in that colour, stacked down the
// left of the screen. Lines on stdout:
//   SHOWN <colour> <X window id>   the window has been drawn
//   BACKDROP <colour>              drawn again in the background state, after a line
//                                  "backdrop" on stdin (the window manager of the tests reports
//                                  no focus state, so the host puts the windows there itself)
// The process ends when its stdin closes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/window_look.h"

namespace {

struct Shown {
  std::string colour;
  bool backdrop = false;
  bool said = false;
};

gboolean after_draw(GtkWidget* window, cairo_t*, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  if (shown->said) return FALSE;
  shown->said = true;
  // Drawn into the window's buffer now; on screen once this frame is done.
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer d) -> gboolean {
    auto* s = static_cast<std::pair<Shown*, GtkWidget*>*>(d);
    if (s->first->backdrop) {
      std::printf("BACKDROP %s\n", s->first->colour.c_str());
    } else {
      std::printf("SHOWN %s %lu\n", s->first->colour.c_str(),
                  GDK_WINDOW_XID(gtk_widget_get_window(s->second)));
    }
    std::fflush(stdout);
    delete s;
    return G_SOURCE_REMOVE;
  }, new std::pair<Shown*, GtkWidget*>(shown, window), nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::vector<GtkWidget*> windows;
  std::vector<Shown*> states;
  for (int i = 1; i < argc; ++i) {
    unsigned r = 0, g = 0, b = 0;
    if (std::sscanf(argv[i], "%02x%02x%02x", &r, &g, &b) != 3) {
      std::fprintf(stderr, "not a colour: %s\n", argv[i]);
      return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Title bar");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 100);
    qv::platform::give_title_bar(GTK_WINDOW(window), qv::platform::Rgba{std::uint8_t(r), std::uint8_t(g),
                                                                           std::uint8_t(b), 255});
    gtk_window_move(GTK_WINDOW(window), 20, 20 + (i - 1) * 170);
    auto* shown = new Shown{argv[i]};
    g_signal_connect_after(window, "draw", G_CALLBACK(after_draw), shown);
    gtk_widget_show_all(window);
    windows.push_back(window);
    states.push_back(shown);
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  struct Input {
    std::vector<GtkWidget*>* windows;
    std::vector<Shown*>* states;
  } input{&windows, &states};
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel* ch, GIOCondition, gpointer d) -> gboolean {
    auto* input = static_cast<Input*>(d);
    gchar* line = nullptr;
    if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    if (std::string(line) == "backdrop\n") {
      for (std::size_t i = 0; i < input->windows->size(); ++i) {
        (*input->states)[i]->backdrop = true;
        (*input->states)[i]->said = false;
        gtk_widget_set_state_flags((*input->windows)[i], GTK_STATE_FLAG_BACKDROP, FALSE);
        gtk_widget_queue_draw((*input->windows)[i]);
      }
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
  }, &input);
  gtk_main();
  return 0;
}
