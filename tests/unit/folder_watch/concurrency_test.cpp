// Reads, confirmations, listings and a removal sent together from the page while files keep
// arriving in the watched folders, one of them is deleted and made again, the watcher is
// rebuilt over and over and poller passes run. Meant for the thread-sanitizer build: no data race, no deadlock, and the state is
// consistent afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "commands_harness.h"
#include "fixture.h"
#include "folder_watch/poller.h"

namespace {

using namespace fwtest;

TEST(Concurrency, CommandsWatcherAndPollerTogether) {
  auto& h = CommandHarness::get();
  h.reset();
  constexpr int FOLDERS = 4, PER_FOLDER = 10;
  const std::string content(64 * 1024, 'x');
  std::vector<fs::path> folders;
  {
    auto state = fw::lock_folder_watch();
    std::uint64_t id = 1;
    for (int f = 0; f < FOLDERS; ++f) {
      folders.push_back(h.home / ("f" + std::to_string(f)));
      fs::create_directories(folders.back());
      state->watches.push_back({"w" + std::to_string(f), folders.back().string(), "org", "W",
                                std::nullopt, std::nullopt, 0});
      for (int i = 0; i < PER_FOLDER; ++i, ++id) {
        fs::path file = folders.back() / ("p" + std::to_string(i) + ".jpg");
        write_file(file, content);
        state->pending[id] = make_pending(id, "w" + std::to_string(f), "org", file);
      }
    }
  }
  fw::rebuild_watcher();

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 400; ++i) {
      write_file(folders[i % FOLDERS] / ("new" + std::to_string(i) + ".jpg"), "n");
    }
  });
  std::thread rebuilder([&] {
    for (int i = 0; !stop && i < 40; ++i) fw::rebuild_watcher();
  });
  // One watched folder goes and comes back, over and over: the watcher waits for it in its
  // parent and scans it when it is back, on its own thread.
  std::thread recreator([&] {
    for (int i = 0; !stop && i < 30; ++i) {
      std::error_code ignored;
      fs::remove_all(folders[0], ignored);
      fs::create_directories(folders[0], ignored);
      write_file(folders[0] / ("back" + std::to_string(i) + ".jpg"), "b");
    }
  });
  std::thread poller([&] {
    while (!stop) fw::run_poller_pass(fw::FOLDER_WATCH);
  });

  struct Sent {
    std::uint64_t command;
    std::string kind;
    std::uint64_t pending_id;
  };
  std::vector<Sent> sent;
  const std::uint64_t total = FOLDERS * PER_FOLDER;
  for (std::uint64_t id = 1; id <= total; ++id) {
    sent.push_back({h.send("main", "folder_uploads_read",
                           {{"orgId", "org"}, {"id", id}, {"offset", id * 100}, {"len", 5000}}),
                    "read", id});
    if (id % 2 == 0) {
      sent.push_back({h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", id}}),
                      "done", id});
    }
    if (id % 8 == 0) {
      sent.push_back({h.send("main", "folder_uploads_pending", {{"orgId", "org"}}), "pending", 0});
      sent.push_back({h.send("main", "folder_uploads_list"), "list", 0});
    }
    if (id == total / 2) {
      sent.push_back({h.send("main", "folder_uploads_remove", {{"id", "w3"}}), "remove", 0});
    }
  }
  for (const auto& s : sent) {
    pf::PageReply r = h.wait(s.command);
    if (s.kind == "read") {
      // Either the chunk, or gone once confirmed or removed with its watch.
      if (r.kind == pf::PageReply::Kind::Bytes) {
        EXPECT_EQ(r.bytes.size(), 5000u);
      } else {
        EXPECT_EQ(r.error, "gone") << s.pending_id;
      }
    } else if (s.kind == "done" || s.kind == "remove") {
      EXPECT_EQ(json_text(r), "null");
    } else {
      EXPECT_EQ(r.kind, pf::PageReply::Kind::Json);
    }
  }
  stop = true;
  writer.join();
  rebuilder.join();
  recreator.join();
  poller.join();

  auto state = fw::lock_folder_watch();
  std::unordered_set<std::string> distinct(state->done_order.begin(), state->done_order.end());
  EXPECT_EQ(distinct, state->done_set);
  EXPECT_EQ(state->watches.size(), 3u);
  for (const auto& [id, p] : state->pending) EXPECT_NE(p.watchId, "w3") << id;
}

}  // namespace
