#include "platform/facilities/opener.h"

namespace qv::platform {

void open_in_browser(const AppContext& ctx, const std::string& url) {
  (void)ctx.service<OpenerService>()->open_url(url, std::nullopt);
}

}  // namespace qv::platform
