// Placeholder until the window-state facility is built.
#include "platform/facilities/window_state.h"

namespace qv::platform {

Result<void> apply_saved_window_state(const ShellWindow&, std::uint32_t) { return {}; }

}  // namespace qv::platform
