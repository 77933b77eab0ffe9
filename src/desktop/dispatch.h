#pragma once
// The application's page-command handler: the twelve command names, matched by length and
// then by bytes; focus_main_window runs at once, every other command as a task of its own.
#include "platform/bridge.h"

namespace qv::desktop {

// True: answered, or moved into a task that answers. False: none of the twelve names; the
// request is released unanswered and the bridge answers "Command {} not found".
bool dispatch_page_command(platform::CommandRequest&& request);

}  // namespace qv::desktop
