// Starts the folder uploads in a headless application whose data folder lies under
// $XDG_DATA_HOME, writes the state they loaded on standard output in the store file's form,
// and ends. With the argument "save", it then adds a watch through the group commit as the
// commands do and writes "\nsave: " and the answer ("saved" or the error) after the state.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "folder_watch/commit.h"
#include "folder_watch/init.h"
#include "folder_watch/store.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace fw = qv::folder_watch;
namespace qp = qv::platform;

int main(int argc, char** argv) {
  const bool save = argc > 1 && std::strcmp(argv[1], "save") == 0;
  auto backend = std::make_shared<qp::HeadlessBackend>();
  qp::AppBuilder builder;
  builder.set_admission(qp::testing::admit_all());
  builder.set_setup_hook([save](qp::AppContext ctx) -> qv::Result<void> {
    fw::init_folder_uploads(ctx);
    std::uint64_t change = 0;
    {
      auto state = fw::lock_folder_watch();
      std::string text = fw::store_text(state->watches, state->done_order);
      std::fwrite(text.data(), 1, text.size(), stdout);
      if (save) {
        state->watches.push_back({"w9", "/saved", "org", "W", std::nullopt, std::nullopt, 9});
        change = fw::store_commits().submit(*state, [](fw::FolderWatchState& s) { s.watches.pop_back(); });
      }
    }
    if (save) {
      const auto answer = fw::store_commits().wait_committed(change);
      const std::string line = "\nsave: " + (answer.ok() ? std::string("saved") : answer.error());
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    return {};
  });
  qp::AppSettings settings;
  settings.bundle_identifier = "com.example.fwstart";
  settings.product_name = "Test";
  settings.version = "1.0";
  auto app = qp::build_app(backend, std::move(builder), std::move(settings));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  backend->set_driver([] {});
  return qp::run_event_loop(std::move(*app), {});
}
