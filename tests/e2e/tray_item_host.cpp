// A test host for the tray's bus side alone: one TrayItem (platform/tray_item.h) on the session
// bus, in a GLib main loop. It prints what reaches the item's handlers:
//   CLICK {"button", "x", "y"}  a click on the icon
//   CHOSEN <id>                 a menu entry chosen
// and acts on lines on its standard input:
//   tooltip <text>              a new tooltip
//   check                       flips the check entry (id 3) and says the menu changed
//   hide / show                 set_visible(false / true)
//   stop                        leaves the bus for good
// It ends when its standard input closes.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/tray_item.h"

using namespace qv::platform;

namespace {

std::shared_ptr<TrayItem> item;
bool checked = false;

TrayItemLook look(const std::string& tooltip) {
  TrayItemLook l;
  l.id = "host";
  l.title = "Tray host";
  l.tooltip = tooltip;
  l.icon_name = "host-icon";
  l.icon_theme_path = "/nowhere";
  // A red and a half-transparent blue pixel.
  l.icon = std::make_shared<const RgbaImage>(RgbaImage{{255, 0, 0, 255, 0, 0, 255, 128}, 2, 1});
  l.item_is_menu = true;
  return l;
}

std::shared_ptr<const TrayMenuEntry> menu() {
  TrayMenuEntry root;
  TrayMenuEntry open;
  open.id = 2;
  open.label = "_Open";
  open.shortcut = {"Control", "o"};
  TrayMenuEntry line;
  line.id = 4;
  line.separator = true;
  TrayMenuEntry check;
  check.id = 3;
  check.label = "Paused";
  check.checked = checked;
  TrayMenuEntry more;
  more.id = 5;
  more.label = "More";
  more.submenu = true;
  TrayMenuEntry off;
  off.id = 6;
  off.label = "Unavailable";
  off.enabled = false;
  more.children = {off};
  root.children = {open, line, check, more};
  return std::make_shared<const TrayMenuEntry>(std::move(root));
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* raw = nullptr;
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string line = raw;
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("tooltip ", 0) == 0) item->set_look(look(line.substr(8)));
  else if (line == "check") checked = !checked, item->menu_changed();
  else if (line == "hide") item->set_visible(false);
  else if (line == "show") item->set_visible(true);
  else if (line == "stop") item->stop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  TrayItem::Handlers handlers;
  handlers.clicked = [](const std::string& button, std::int32_t x, std::int32_t y) {
    std::printf("CLICK {\"button\": \"%s\", \"x\": %d, \"y\": %d}\n", button.c_str(), x, y);
    std::fflush(stdout);
  };
  handlers.menu_chosen = [](std::int32_t id) {
    std::printf("CHOSEN %d\n", id);
    std::fflush(stdout);
  };
  handlers.menu = menu;
  item = std::make_shared<TrayItem>(look("Hello"), std::move(handlers));
  item->set_visible(true);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, loop);
  g_main_loop_run(loop);
  item.reset();
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  return 0;
}
