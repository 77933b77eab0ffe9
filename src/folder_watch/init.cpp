#include "folder_watch/init.h"

#include <iterator>

#include "folder_watch/poller.h"
#include "folder_watch/scan.h"
#include "folder_watch/store.h"

namespace qv::folder_watch {

void init_folder_uploads(const AppContext& app) {
  // A save cut short by an earlier version left a temporary file of its own name; the
  // current one always uses the same name, which the next save replaces.
  remove_store_leftovers(app);
  Stored stored = load_store(app);
  auto state = std::make_unique<FolderWatchState>(app);
  state->watches = std::move(stored.watches);
  state->done_order.assign(std::make_move_iterator(stored.done.begin()), std::make_move_iterator(stored.done.end()));
  state->done_set.insert(state->done_order.begin(), state->done_order.end());
  // A second start-up keeps the state that is there and starts nothing more.
  if (FOLDER_WATCH.set(std::move(state))) return;
  rebuild_watcher();
  catch_up_scan();
  start_poller(app);
}

}  // namespace qv::folder_watch
