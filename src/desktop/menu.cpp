// Placeholder until the application menu is built.
#include "desktop/menu.h"

namespace qv::desktop {

Result<void> build_app_menu(const platform::AppContext&) { return {}; }

}  // namespace qv::desktop
