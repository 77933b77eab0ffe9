#include "platform/gtk/downloads.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qv::platform {
namespace {

constexpr std::size_t MAX_NAME = 200;
// An extension longer than this is no extension: a cut name keeps only shorter ones.
constexpr std::size_t MAX_EXTENSION = 32;
// WebKit writes a download to "<file>.wkdownload" and keeps a file of that name it finds as
// "<file>.wkdownload~": both names go with the download's file.
constexpr std::array<const char*, 3> PARTIAL_SUFFIXES = {"", ".wkdownload", ".wkdownload~"};
// How much of a refused download's address the line on standard error shows.
constexpr std::size_t MAX_LOGGED_URL = 200;

std::string without_trailing_separator(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A folder xdg-user-dirs names: absolute, and not the home folder (which user-dirs.dirs names
// for a folder the user turned off).
bool usable_folder(const char* dir, const std::filesystem::path& home) {
  return dir && dir[0] == '/' && without_trailing_separator(dir) != without_trailing_separator(home);
}

// Cuts text to at most max bytes, at a UTF-8 character boundary.
void cut_at_character(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// What a running download's handlers share.
struct Saving {
  Downloads* downloads;
  std::string destination;
  bool failed = false;
};

// Set on a download refused at its start.
constexpr const char* REFUSED_KEY = "qv-download-refused";

}  // namespace

std::filesystem::path download_folder() {
  const std::filesystem::path home = g_get_home_dir();
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); usable_folder(dir, home)) return dir;
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); usable_folder(env, home)) return env;
  return home / "Downloads";
}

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
  if (name.size() > MAX_NAME) {
    std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= MAX_EXTENSION) extension = name.substr(dot);
    name.resize(name.size() - extension.size());
    cut_at_character(name, MAX_NAME - extension.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    name += extension;
  }
  return name.empty() || name.front() == '.' ? "download" + name : name;
}

Downloads& Downloads::of_process() {
  static Downloads downloads;
  return downloads;
}

void Downloads::watch(WebKitWebContext* context) {
  if (watching_) return;
  watching_ = true;
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), this);
}

Downloads::Page& Downloads::page_of(WebKitWebView* view) {
  auto [it, added] = pages_.try_emplace(view);
  if (added) g_object_weak_ref(G_OBJECT(view), on_view_gone, this);
  return it->second;
}

void Downloads::on_view_gone(gpointer self, GObject* view) {
  static_cast<Downloads*>(self)->pages_.erase(reinterpret_cast<WebKitWebView*>(view));
}

void Downloads::note_user_gesture(WebKitWebView* view, const std::string& url) { page_of(view).gesture_url = url; }

void Downloads::new_document(WebKitWebView* view) { page_of(view) = Page{}; }

// A download the user's gesture asked for is let through (the gesture is used up); of the others
// the document gets one.
bool Downloads::admit(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return true;  // not a page's
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  Page& page = page_of(view);
  if (!page.gesture_url.empty() && page.gesture_url == url) {
    page.gesture_url.clear();
    return true;
  }
  if (!page.unasked_used) {
    page.unasked_used = true;
    return true;
  }
  std::string shown = url;
  cut_at_character(shown, MAX_LOGGED_URL);
  std::fprintf(stderr, "download refused: %s%s: the page already saved a file that no click asked for\n",
               shown.c_str(), shown.size() < url.size() ? "..." : "");
  return false;
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  // Connected either way: without a handler of ours WebKit would pick a destination itself.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  if (!self->admit(download)) {
    g_object_set_data(G_OBJECT(download), REFUSED_KEY, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
  }
}

bool Downloads::path_taken(const std::filesystem::path& path) const {
  for (const char* suffix : PARTIAL_SUFFIXES) {
    const std::string name = path.string() + suffix;
    std::error_code ec;
    if (std::filesystem::symlink_status(name, ec).type() != std::filesystem::file_type::not_found) return true;
    if (reserved_.count(name)) return true;
  }
  return false;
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
  if (g_object_get_data(G_OBJECT(download), REFUSED_KEY)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::filesystem::path folder = download_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "download not saved: the folder %s cannot be made: %s\n", folder.c_str(),
                 ec.message().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  std::filesystem::path destination = self->unused_destination(folder, download_file_name(suggested));
  for (const char* suffix : PARTIAL_SUFFIXES) self->reserved_.insert(destination.string() + suffix);
  auto* saving = new Saving{self, destination.string()};
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError*, gpointer s) { static_cast<Saving*>(s)->failed = true; }),
                   saving);
  g_signal_connect_data(
      download, "finished",
      G_CALLBACK(+[](WebKitDownload*, gpointer s) {
        auto* saving = static_cast<Saving*>(s);
        for (const char* suffix : PARTIAL_SUFFIXES) saving->downloads->reserved_.erase(saving->destination + suffix);
        if (!saving->failed && saving->downloads->on_saved) saving->downloads->on_saved(saving->destination);
      }),
      saving, [](gpointer s, GClosure*) { delete static_cast<Saving*>(s); }, GConnectFlags(0));
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  if (uri) webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace qv::platform
