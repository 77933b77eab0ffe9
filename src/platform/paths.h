#pragma once
// The path service: where the application keeps its data, and the user's home folder.
// The core registers it on every app; look it up with ctx.service<PathService>() or use the
// free functions below.
#include <string>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {

class PathService {
 public:
  explicit PathService(std::string bundle_identifier) : bundle_id_(std::move(bundle_identifier)) {}
  // $XDG_DATA_HOME (when set to an absolute path, else ~/.local/share) joined with the bundle
  // identifier. An error when the home folder cannot be determined.
  Result<std::string> app_data_folder() const;
  Result<std::string> home_folder() const;
  // $XDG_CONFIG_HOME or ~/.config; $XDG_CACHE_HOME or ~/.cache.
  Result<std::string> config_folder() const;
  Result<std::string> cache_folder() const;
  const std::string& bundle_identifier() const { return bundle_id_; }

 private:
  std::string bundle_id_;
};

inline constexpr const char* NO_HOME_FOLDER = "could not determine the home folder";

// $HOME when set and absolute, else the password database's entry of the current user.
Result<std::string> home_folder();
Result<std::string> app_data_folder(const AppContext& ctx);
Result<std::string> home_folder(const AppContext& ctx);

// folder + "/" + name (no doubled separator).
std::string path_join(const std::string& folder, const std::string& name);

}  // namespace qv::platform
