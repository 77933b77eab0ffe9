// The four update commands as the page calls them: the caller check, the version, the
// pending-update slot's life through ready and restart, and a failed install's reply.
#include <gtest/gtest.h>

#include "update_harness.h"

namespace {

using namespace uptest;

// A Downloaded value whose bytes are no package: its install fails.
au::Downloaded broken_download(const UpdateHarness& h) {
  au::Downloaded d;
  const std::string junk = "not a package";
  d.bytes.assign(junk.begin(), junk.end());
  d.update.version = qv::parse_semver("0.1.3").value();
  d.update.bundle_path = h.bundle;
  return d;
}

TEST(UpdateCommands, OnlyTheMainWindowIsServed) {
  UpdateHarness h;
  au::READY_UPDATE.store(au::Installed{});
  for (const char* command : {"app_version", "app_update_check", "app_update_restart"})
    EXPECT_EQ(error_text(h.call("other", command)), "not allowed") << command;
  // Another window learns nothing, and is not told off.
  EXPECT_EQ(json_text(h.call("other", "app_update_ready")), "false");
  EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "true");
  EXPECT_TRUE(au::READY_UPDATE.holds_value());  // the refused restart left the slot alone
  EXPECT_EQ(origin().request_log().size(), 0u);
  EXPECT_EQ(h.events(), 0);
}

TEST(UpdateCommands, VersionIsTheOneTheProcessStartedWith) {
  UpdateHarness h;
  EXPECT_EQ(json_text(h.call("main", "app_version")), "\"0.1.2\"");
  h.publish({});
  ASSERT_EQ(json_text(h.call("main", "app_update_check")), "true");
  EXPECT_EQ(json_text(h.call("main", "app_version")), "\"0.1.2\"");
}

TEST(UpdateCommands, RestartWithNothingWaitingAnswersNull) {
  UpdateHarness h;
  EXPECT_EQ(json_text(h.call("main", "app_update_restart")), "null");
  EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "false");
  EXPECT_EQ(h.marker(), "old");
}

// A failed install: the reply is its text, the update is gone, and the next check fetches the
// release again.
TEST(UpdateCommands, FailedInstallDropsTheUpdateUntilTheNextCheck) {
  UpdateHarness h;
  const std::string package = h.publish({});
  au::READY_UPDATE.store(broken_download(h));
  EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "true");
  const std::string error = error_text(h.call("main", "app_update_restart"));
  EXPECT_TRUE(error.starts_with("failed to read the update package: ")) << error;
  EXPECT_EQ(h.marker(), "old");
  EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "false");
  EXPECT_EQ(json_text(h.call("main", "app_update_check")), "true");
  EXPECT_EQ(origin().requests(package), 1);
  EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "true");
}

// Of two restarts at once only one takes the update; the other finds the slot empty.
TEST(UpdateCommands, TwoRestartsAtOnceTakeTheUpdateOnce) {
  UpdateHarness h;
  au::READY_UPDATE.store(broken_download(h));
  const auto a = h.send("main", "app_update_restart");
  const auto b = h.send("main", "app_update_restart");
  const auto ra = h.wait(a), rb = h.wait(b);
  int errors = 0, nulls = 0;
  for (const auto& r : {ra, rb}) {
    if (r.kind == pf::PageReply::Kind::Error) ++errors;
    if (r.kind == pf::PageReply::Kind::Json && r.json_text == "null") ++nulls;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(nulls, 1);
  EXPECT_FALSE(au::READY_UPDATE.holds_value());
}

}  // namespace
