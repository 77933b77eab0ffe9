#pragma once
// Start-up of the folder uploads, run once by the set-up hook on the UI thread.
#include "folder_watch/state.h"

namespace qv::folder_watch {

// Loads the store file, sets FOLDER_WATCH, starts the watcher, runs the catch-up scan and
// starts the poller. A second call changes nothing.
void init_folder_uploads(const AppContext& app);

}  // namespace qv::folder_watch
