#include "folder_watch/store.h"

namespace qv::folder_watch {

void save_store(const FolderWatchState& state) { (void)state; }

}  // namespace qv::folder_watch
