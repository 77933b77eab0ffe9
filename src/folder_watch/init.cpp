#include "folder_watch/init.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "folder_watch/poller.h"
#include "folder_watch/scan.h"
#include "folder_watch/store.h"
#include "support/text.h"

namespace qv::folder_watch {

void init_folder_uploads(const AppContext& app) {
  // A save cut short by an earlier version left a temporary file of its own name; the
  // current one always uses the same name, which the next save replaces.
  remove_store_leftovers(app);
  LoadedStore loaded = read_store(app);
  Stored& stored = loaded.stored;
  // A store that exists and cannot be read starts the state empty, as a damaged one does, but
  // is said, and no save replaces it (the commands answer STORE_UNREADABLE).
  std::string unreadable_line;
  if (loaded.unreadable) {
    const auto path = store_file_path(app);
    unreadable_line = qv::format_text(UNREADABLE_STORE_FORMAT, {path ? path->string() : "", *loaded.unreadable});
    unreadable_line += '\n';
  }
  auto state = std::make_unique<FolderWatchState>(app);
  state->store_unreadable = std::move(loaded.unreadable);
  state->watches = std::move(stored.watches);
  state->done_order.assign(std::make_move_iterator(stored.done.begin()), std::make_move_iterator(stored.done.end()));
  state->done_set.insert(state->done_order.begin(), state->done_order.end());
  // A second start-up keeps the state that is there and starts nothing more.
  if (FOLDER_WATCH.set(std::move(state))) return;
  std::fwrite(unreadable_line.data(), 1, unreadable_line.size(), stderr);
  rebuild_watcher();
  catch_up_scan();
  start_poller(app);
}

}  // namespace qv::folder_watch
