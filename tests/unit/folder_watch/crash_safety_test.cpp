// A process saving the store file is killed at random moments; the file must always hold
// one whole saved state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

#include "crash_states.h"
#include "fixture.h"
#include "folder_watch/store.h"

namespace {

using namespace fwtest;

TEST(StoreCrashSafety, KilledSaverAlwaysLeavesAWholeSavedState) {
  const fs::path dir = fresh_folder("data");
  const fs::path store = dir / "folder-uploads.json";
  const std::string helper = std::string(QV_FOLDER_WATCH_HELPER_DIR) + "/folder_watch_store_saver";
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> delay_us(0, 40000);

  // What the earlier naming left when its saves were killed goes with the first save.
  write_file(dir / "folder-uploads.Ab12Cd.json.tmp", "{\"watches\": [");
  std::set<unsigned long> seen;  // which states the kills left behind
  for (int round = 0; round < 200; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(helper.c_str(), helper.c_str(), store.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char ready[6] = {};
    ASSERT_EQ(::read(out[0], ready, sizeof ready), 6) << "helper did not start: " << helper;
    ::close(out[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::stringstream bytes;
    bytes << std::ifstream(store).rdbuf();
    auto stored = qv::folder_watch::parse_store(bytes.str());
    ASSERT_TRUE(stored) << "round " << round << ": the store does not parse:\n" << bytes.str();
    ASSERT_FALSE(stored->watches.empty());
    const unsigned long n = std::stoul(stored->watches[0].id.substr(1));
    seen.insert(n);
    const auto expected = numbered_state(n);
    ASSERT_EQ(bytes.str(), qv::folder_watch::store_text(expected.watches, expected.done)) << "round " << round;
  }
  // The kills fell at many different moments of the saving loop.
  EXPECT_GT(seen.size(), 5u);
  // However many saves were killed, one temporary file at most, of the one fixed name.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "folder-uploads.json" || name == "folder-uploads.json.tmp") << name;
  }
}

}  // namespace
