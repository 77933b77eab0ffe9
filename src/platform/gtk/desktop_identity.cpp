#include "platform/gtk/desktop_identity.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace qv::platform {
namespace {

// WebKit keeps cookies in memory unless told where to store them: beside the page's other
// data, so that a sign-in outlives the process.
void keep_cookies_on_disk(const GtkDesktopIdentity& identity) {
  if (identity.program_name.empty()) return;
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  if (!data || webkit_website_data_manager_is_ephemeral(data)) return;
  const char* base = webkit_website_data_manager_get_base_data_directory(data);
  std::string folder = base ? base : std::string(g_get_user_data_dir()) + "/" + identity.program_name;
  std::string file = folder + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

}  // namespace

// The program name is the first part of WM_CLASS (and the Wayland app id), and the default web
// context keeps the page's data (cookies, storage) in $XDG_DATA_HOME/<program name> and its
// caches in $XDG_CACHE_HOME/<program name>.
void apply_program_name(const GtkDesktopIdentity& identity) {
  if (!identity.program_name.empty()) g_set_prgname(identity.program_name.c_str());
  if (!identity.application_name.empty()) g_set_application_name(identity.application_name.c_str());
}

// The class part of WM_CLASS the same as the name (GDK would capitalise it), and the icon
// list every window of the application gets.
void apply_desktop_identity(const GtkDesktopIdentity& identity) {
  if (!identity.program_name.empty()) gdk_set_program_class(identity.program_name.c_str());
  GList* icons = nullptr;
  for (const auto& file : identity.icon_files) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  keep_cookies_on_disk(identity);
}

}  // namespace qv::platform
