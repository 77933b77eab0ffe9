// Reads, confirmations, listings and a removal sent together from the page while files keep
// arriving in the watched folders, one of them is deleted and made again, the watcher is
// rebuilt over and over and poller passes run. Meant for the thread-sanitizer build: no data race, no deadlock, and the state is
// consistent afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "commands_harness.h"
#include "fixture.h"
#include "folder_watch/commit.h"
#include "folder_watch/poller.h"
#include "folder_watch/store.h"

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

// Many threads confirm uploads through the group commit while the store's path fails and
// works in turn, write after write (its folder is a file every other time). A confirmation
// answered "saved" is in memory and in the store file at that moment and at the end; one
// answered with the error is pending again and is confirmed anew.
TEST(Concurrency, ConfirmationsAgainstAStorePathThatFailsAndWorksInTurn) {
  const fs::path data = fresh_folder("data");
  const fs::path store = data / "folder-uploads.json";
  write_file(data / "a-file", "the folder of the failing path is this file");
  const fs::path failing = data / "a-file" / "folder-uploads.json";
  constexpr int THREADS = 8, PER_THREAD = 40;
  CellWithClock clocked;
  {
    auto state = clocked.cell.lock();
    for (std::uint64_t id = 1; id <= THREADS * PER_THREAD; ++id) {
      fw::PendingUpload upload;
      upload.id = id;
      upload.orgId = "org";
      upload.fingerprint = "/cam/IMG_" + std::to_string(id) + ".jpg|" + std::to_string(id) + "|1717243200000";
      state->pending.emplace(id, upload);
    }
  }
  std::atomic<std::uint64_t> paths_given{0};
  fw::StoreCommits commits(clocked.cell, [&](const fw::FolderWatchState&) {
    return std::optional<fs::path>(paths_given++ % 2 ? failing : store);
  });

  std::mutex m;
  std::vector<std::string> problems;
  std::atomic<int> failures{0};
  auto on_disk = [&] {
    auto bytes = qv::read_whole_file(store);
    auto parsed = bytes.ok() ? fw::parse_store(*bytes) : std::nullopt;
    return parsed ? std::unordered_set<std::string>(parsed->done.begin(), parsed->done.end())
                  : std::unordered_set<std::string>{};
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t id = t * PER_THREAD + 1; id <= static_cast<std::uint64_t>((t + 1) * PER_THREAD); ++id) {
        for (;;) {
          std::optional<std::uint64_t> change;
          std::string fp;
          {
            auto state = clocked.cell.lock();
            fp = state->pending.at(id).fingerprint;
            change = fw::confirm_upload(*state, commits, "org", id, real_now_ms(), {});
          }
          if (!change) {
            std::lock_guard lock(m);
            problems.push_back(std::to_string(id) + " was not pending");
            break;
          }
          const auto answer = commits.wait_committed(*change);
          if (answer.ok()) {
            const bool in_memory = clocked.cell.lock()->done_set.contains(fp);
            const bool stored = on_disk().contains(fp);
            if (!in_memory || !stored) {
              std::lock_guard lock(m);
              problems.push_back(fp + " answered saved, in memory " + std::to_string(in_memory) + ", on disk " +
                                 std::to_string(stored));
            }
            break;
          }
          ++failures;
          if (!clocked.cell.lock()->pending.contains(id)) {
            std::lock_guard lock(m);
            problems.push_back(fp + " answered " + answer.error() + " but is not pending again");
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  commits.wait_idle();
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, e.g. " << problems.front();
  EXPECT_GT(failures.load(), 0) << "the failing path was never met";
  auto state = clocked.cell.lock();
  EXPECT_TRUE(state->pending.empty());
  EXPECT_TRUE(state->unsaved.empty());
  EXPECT_TRUE(state->confirming.empty());
  EXPECT_EQ(state->done_order.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  const auto stored = on_disk();
  EXPECT_EQ(stored, state->done_set) << "memory and the store file agree";
}

}  // namespace
