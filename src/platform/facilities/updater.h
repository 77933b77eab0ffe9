#pragma once
// The updater facility: reads the update manifest, downloads and verifies update packages,
// installs them over the application bundle and restarts the application.
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace qv::platform {

inline constexpr const char* UPDATER_COMPONENT = "updater";

// settings: the "updater" entry of the configuration's facility settings ({"endpoints": [...],
// "pubkey": "..."}). A setting the facility refuses makes build_app fail.
std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json settings);

}  // namespace qv::platform
