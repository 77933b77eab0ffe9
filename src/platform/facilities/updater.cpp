// Placeholder until the updater is built.
#include "platform/facilities/updater.h"

namespace qv::platform {
namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return UPDATER_COMPONENT; }
};

}  // namespace

std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json) {
  return std::make_shared<UpdaterPlugin>();
}

}  // namespace qv::platform
