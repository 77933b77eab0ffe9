#pragma once
// The opener facility: hands URLs (and files) to the desktop's default handlers.
#include <memory>
#include <optional>
#include <string>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {

inline constexpr const char* OPENER_COMPONENT = "opener";

// The service the facility registers (ctx.service<OpenerService>()); tests may register their
// own to record what is opened.
class OpenerService {
 public:
  virtual ~OpenerService() = default;
  // Hands url to the default handler for its scheme (or to the program `with`), without
  // waiting for it.
  virtual Result<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;
};

// The navigation filter's hand-off: the default handler for url's scheme; outcome ignored.
void open_in_browser(const AppContext& ctx, const std::string& url);

}  // namespace qv::platform
