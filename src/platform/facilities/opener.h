#pragma once
// The opener facility: hands URLs (and files) to the desktop's default handlers.
//
// Page commands:
//   "plugin:opener|open_url" {url, with?}   within the scope check the facility is given
//   "plugin:opener|reveal_item_in_dir" {path}  the file manager shows the file (the
//                                           freedesktop FileManager1 interface on the session
//                                           bus), else its folder is opened
// The default handler of a URL is the desktop's default application for its scheme, started
// with an argument vector (no shell).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/plugin.h"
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

// The service behind "reveal_item_in_dir" (ctx.service<RevealService>()).
class RevealService {
 public:
  virtual ~RevealService() = default;
  // Shows the file in the file manager, or opens its folder.
  virtual Result<void> reveal_item(const std::string& path) = 0;
};

// The navigation filter's hand-off: the default handler for url's scheme; outcome ignored.
void open_in_browser(const AppContext& ctx, const std::string& url);

// Decides whether a page may have url opened (with that program); the error is the page's.
using OpenerScopeCheck =
    std::function<Result<void>(const std::string& url, const std::optional<std::string>& with)>;

// The facility; it registers the desktop's opener and revealer for the kinds not registered
// already.
std::shared_ptr<Plugin> make_opener_plugin(OpenerScopeCheck scope_check);

// The desktop's opener (GIO's default applications) and revealer (the session bus's file
// manager, else the folder's default application).
std::shared_ptr<OpenerService> make_desktop_opener();
std::shared_ptr<RevealService> make_desktop_revealer();

inline constexpr const char* NO_DEFAULT_HANDLER = "no application is set to open {} URLs";
inline constexpr const char* NOT_A_URL = "not a URL: {}";
inline constexpr const char* NO_SUCH_ITEM = "{} does not exist";

}  // namespace qv::platform
