/*
 * Works out the user's home folder and the XDG data, config and cache folders on a POSIX system.
 * Each XDG folder takes its environment variable when that holds an absolute path, else a fixed
 * folder under home. Home comes from $HOME, else from the password database, and its error passes
 * unchanged through every folder that needs it.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::platform {

namespace {

// An environment value that is an absolute path, or nothing.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value counts as unset, so XDG_DATA_HOME=data falls back to ~/.local/share.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

Result<std::string> xdg_folder(const char* env, const char* under_home) {
  if (auto v = absolute_env(env)) return *v;
  auto home = home_folder();
  if (!home) return Error{home.error()};
  return path_join(*home, under_home);
}

}  // namespace

Result<std::string> home_folder() {
  if (auto v = absolute_env("HOME")) return *v;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; the buffer is then 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // Only a found entry with an absolute home directory is taken; no entry or a relative pw_dir
  // gives NO_HOME_FOLDER.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return make_error(NO_HOME_FOLDER);
}

std::string path_join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // "/home/a/" and "x" give "/home/a/x"; "/home/a" and "x" give the same through the next line.
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Result<std::string> PathService::home_folder() const { return platform::home_folder(); }

Result<std::string> PathService::app_data_folder() const {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return data;
  // e.g. "/home/a/.local/share" joined with "com.example.app" gives
  // "/home/a/.local/share/com.example.app".
  return path_join(*data, bundle_id_);
}

Result<std::string> PathService::config_folder() const { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
Result<std::string> PathService::cache_folder() const { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

Result<std::string> app_data_folder(const AppContext& ctx) {
  return ctx.service<PathService>()->app_data_folder();
}

Result<std::string> home_folder(const AppContext& ctx) { return ctx.service<PathService>()->home_folder(); }

}  // namespace qv::platform
