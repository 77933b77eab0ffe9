#include "platform/gtk/downloads.h"

#include <cstdlib>
#include <system_error>

namespace qv::platform {
namespace {

// The user's download folder, as xdg-user-dir DOWNLOAD names it: the folder of user-dirs.dirs,
// else XDG_DOWNLOAD_DIR from the environment, else the home folder.
std::filesystem::path download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && env[0] == '/') return env;
  return g_get_home_dir();
}

// A file name for a download: the suggested name without folder separators, control
// characters or leading dots and blanks (a hidden file would be lost to the user), at most 200
// bytes (whole UTF-8 characters); "download" when nothing is left.
std::string download_file_name(const char* suggested) {
  std::string name;
  for (const char* p = suggested ? suggested : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\') {
      name += '_';
    } else if (c >= 0x20 && c != 0x7f) {
      name += static_cast<char>(c);
    }
  }
  if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
    name = valid;
    g_free(valid);
  }
  std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  constexpr std::size_t MAX_NAME = 200;
  if (name.size() > MAX_NAME) {
    std::size_t cut = MAX_NAME;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.empty() ? "download" : name;
}

// What a finished download's handler needs: whose reservation to drop.
struct Reservation {
  Downloads* downloads;
  std::string destination;
};

}  // namespace

Downloads& Downloads::of_process() {
  static Downloads downloads;
  return downloads;
}

void Downloads::watch(WebKitWebContext* context) {
  if (watching_) return;
  watching_ = true;
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), this);
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

bool Downloads::path_taken(const std::filesystem::path& path) const {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found ||
         reserved_.count(path.string()) != 0;
}

// "name.ext" in the folder, or the first of "name (1).ext", "name (2).ext", ... that names
// nothing yet: a download never replaces a file.
std::filesystem::path Downloads::unused_destination(const std::filesystem::path& folder, const std::string& name) const {
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  std::filesystem::path candidate = folder / name;
  for (unsigned n = 1; path_taken(candidate); ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  return candidate;
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  std::filesystem::path folder = download_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path destination = self->unused_destination(folder, download_file_name(suggested));
  self->reserved_.insert(destination.string());
  g_signal_connect_data(
      download, "finished",
      G_CALLBACK(+[](WebKitDownload*, gpointer r) {
        auto* reservation = static_cast<Reservation*>(r);
        reservation->downloads->reserved_.erase(reservation->destination);
      }),
      new Reservation{self, destination.string()},
      [](gpointer data, GClosure*) { delete static_cast<Reservation*>(data); }, GConnectFlags(0));
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  if (uri) webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace qv::platform
