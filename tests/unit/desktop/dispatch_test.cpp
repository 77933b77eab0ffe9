// The page-command dispatcher on the headless backend: the twelve names and nothing else,
// focus_main_window answered at once, every other command answered later by its task, and
// argument errors before the body's caller check.
#include <gtest/gtest.h>

#include "desktop/dispatch.h"
#include "platform/testing/admit_all.h"
#include "shell_fixture.h"

namespace {

using namespace shelltest;
using qv::platform::AppBuilder;
using qv::platform::AppContext;
using qv::platform::CommandPayload;

// Every command admitted (the policy's own tests cover admission), the dispatcher as the
// page-command handler; the main window (unless left out) shows a page that the bodies'
// caller checks refuse.
void with_dispatcher(const std::function<void(HeadlessBackend&)>& body, bool with_main = true) {
  auto backend = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  builder.set_admission(qv::platform::testing::admit_all());
  builder.set_page_command_handler(qv::desktop::command_dispatch_entry());
  run_app(backend, std::move(builder), [&](const AppContext&) {
    if (with_main) backend->create_test_window("main", "https://elsewhere.example/");
    backend->create_test_window("other", "https://app.quorvane.com/");
    body(*backend);
  });
}

const std::vector<std::uint8_t> BYTES = {1, 2, 3};

TEST(Dispatch, FocusMainWindowRunsAtOnceWhateverItIsSent) {
  with_dispatcher([](HeadlessBackend& backend) {
    auto& info = backend.window("main").info;
    for (CommandPayload payload : {CommandPayload(json::object()), CommandPayload(json{{"x", 1}}),
                                   CommandPayload(json::array()), CommandPayload(BYTES)}) {
      (void)backend.hide("main");
      (void)backend.minimize("main");
      auto id = backend.send_command("other", "focus_main_window", payload);
      // Answered before the dispatcher returned, the window already forward.
      ASSERT_TRUE(backend.reply(id).has_value());
      EXPECT_EQ(text_of(*backend.reply(id)), "null");
      EXPECT_TRUE(info.visible);
      EXPECT_FALSE(info.minimized);
      EXPECT_TRUE(info.focused);
    }
  });
}

TEST(Dispatch, FocusMainWindowWithoutAMainWindowAnswersNull) {
  with_dispatcher([](HeadlessBackend& backend) {
    EXPECT_EQ(text_of(call(backend, "other", "focus_main_window")), "null");
  }, false);
}

TEST(Dispatch, EveryOtherCommandIsAnsweredByItsTask) {
  struct Case {
    const char* window;
    const char* name;
    json args;
    std::string reply;
  } cases[] = {
      // The folder commands refuse a page that is not the web application's.
      {"main", "folder_uploads_list", json::object(), "error: not allowed"},
      {"main", "folder_uploads_add", {{"orgId", "o"}, {"workspaceName", "W"}}, "error: not allowed"},
      {"main", "folder_uploads_retarget", {{"id", "w1"}}, "error: not allowed"},
      {"main", "folder_uploads_remove", {{"id", "w1"}}, "error: not allowed"},
      {"main", "folder_uploads_pending", {{"orgId", "o"}}, "error: not allowed"},
      {"main", "folder_uploads_read", {{"orgId", "o"}, {"id", 1}, {"offset", 0}, {"len", 4}}, "error: not allowed"},
      {"main", "folder_uploads_done", {{"orgId", "o"}, {"id", 1}}, "error: not allowed"},
      // The update commands, from a window other than "main" (their bodies' business).
      {"other", "app_version", json::object(), ""},
      {"other", "app_update_check", json::object(), ""},
      {"other", "app_update_ready", json::object(), ""},
      {"other", "app_update_restart", json::object(), ""},
  };
  with_dispatcher([&](HeadlessBackend& backend) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto id = backend.send_command(c.window, c.name, c.args);
      EXPECT_FALSE(backend.reply(id).has_value()) << "answered inline";
      ASSERT_TRUE(backend.run_until([&] { return backend.reply(id).has_value(); }));
      std::string reply = text_of(*backend.reply(id));
      if (!c.reply.empty()) {
        EXPECT_EQ(reply, c.reply);
      }
      EXPECT_EQ(reply.find("not found"), std::string::npos) << reply;
      EXPECT_EQ(backend.replies_to(id), 1);
    }
  });
}

TEST(Dispatch, OtherNamesAreNotFound) {
  const char* names[] = {"Focus_main_window", "focus_main_window ", " focus_main_window",
                         "FOCUS_MAIN_WINDOW", "focus_main_windo", "focus_main_windows",
                         "app_versio", "app_version2", "folder_uploads_lisT", "folder_uploads_readx",
                         "folder_uploads_retarge", "folder_uploads_retargett", "xxxxxxxxxxx", "",
                         "app_update_readz", "folder_uploads_addd"};
  with_dispatcher([&](HeadlessBackend& backend) {
    for (const char* name : names) {
      EXPECT_EQ(text_of(call(backend, "main", name)), "error: Command " + std::string(name) + " not found")
          << "[" << name << "]";
    }
  });
}

// The arguments are read in the task, in the table's order, before the body checks its
// caller (which would refuse this page).
TEST(Dispatch, ArgumentErrorsComeBeforeTheCallerCheck) {
  auto missing = [](const std::string& key, const std::string& cmd) {
    return "error: invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " missing required key " + key;
  };
  struct Case {
    const char* name;
    CommandPayload payload;
    std::string reply;
  } cases[] = {
      {"folder_uploads_done", json{{"orgId", "o"}}, missing("id", "folder_uploads_done")},
      {"folder_uploads_done", json::object(), missing("orgId", "folder_uploads_done")},
      {"folder_uploads_done", json::array(), missing("orgId", "folder_uploads_done")},
      {"folder_uploads_add", json{{"workspaceName", "W"}}, missing("orgId", "folder_uploads_add")},
      {"folder_uploads_add", json{{"orgId", "o"}, {"workspaceName", "W"}, {"folderId", 5}},
       "error: invalid args `folderId` for command `folder_uploads_add`: invalid type: integer `5`, expected a string"},
      {"folder_uploads_read", json{{"orgId", "o"}, {"id", 1}, {"offset", -1}, {"len", 4}},
       "error: invalid args `offset` for command `folder_uploads_read`: invalid value: integer `-1`, expected u64"},
      {"folder_uploads_read", json{{"orgId", "o"}, {"id", 1}, {"offset", 0}, {"len", 1.5}},
       "error: invalid args `len` for command `folder_uploads_read`: invalid type: floating point `1.5`, expected u64"},
      {"folder_uploads_read", json{{"orgId", "o"}, {"id", 1}, {"offset", 0}, {"len", "4"}},
       "error: invalid args `len` for command `folder_uploads_read`: invalid type: string \"4\", expected u64"},
      {"folder_uploads_done", BYTES,
       "error: invalid args `orgId` for command `folder_uploads_done`: command folder_uploads_done expected a "
       "value for key orgId but the IPC call used a bytes payload"},
      // A command without arguments runs on a bytes payload.
      {"folder_uploads_list", BYTES, "error: not allowed"},
  };
  with_dispatcher([&](HeadlessBackend& backend) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(text_of(call(backend, "main", c.name, c.payload)), c.reply);
    }
  });
}

}  // namespace
