// The page-command dispatcher on the headless backend: the twelve names and nothing else,
// focus_main_window answered at once, every other command answered later by its task, and
// argument errors before the body's caller check.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/settings.h"
#include "desktop/dispatch.h"
#include "folder_watch/state.h"
#include "platform/facilities/dialogs.h"
#include "platform/facilities/updater.h"
#include "platform/testing/admit_all.h"
#include "shell_fixture.h"
#include "support/files.h"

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

// What a reply says, raw bytes as text.
std::string answer_of(const PageReply& r) {
  if (r.kind == PageReply::Kind::Bytes) return "bytes: " + std::string(r.bytes.begin(), r.bytes.end());
  return text_of(r);
}

// The folder state and the main window as a body leaves them: each watch by its folder's name
// and folder id, the pending ids, how many fingerprints are done, whether "main" is shown.
std::string state_of(HeadlessBackend& backend) {
  auto state = qv::folder_watch::lock_folder_watch();
  std::string s = "watches:";
  for (const auto& w : state->watches) s += " " + fs::path(w.path).filename().string() + "(" + w.folderId.value_or("-") + ")";
  s += "; pending:";
  for (const auto& entry : state->pending) s += " " + std::to_string(entry.first);
  s += "; done: " + std::to_string(state->done_order.size());
  return s + (backend.window("main").info.visible ? "; main shown" : "; main hidden");
}

// Every name must reach its own body. Bodies of one shape answer most inputs alike (two
// update bodies refuse another window, two folder bodies take an id), so each name gets an
// input that only its own body answers as written here, by reply, by whether it is answered at
// once, and by what it leaves behind; with any other body on that name some row differs. The
// main window shows the web application, so the folder bodies' caller check lets it through;
// the updater has no endpoints, so a check fails at once without the network; the pending
// update slot stays empty, so a restart only answers null.
TEST(Dispatch, EachNameReachesItsOwnBody) {
  namespace fw = qv::folder_watch;
  const fs::path root = qvtest::test_home() / "dispatch";
  const fs::path photos = root / "Photos";
  const fs::path videos = root / "Videos";
  fs::create_directories(photos);
  fs::create_directories(videos);
  const fs::path photo = photos / "a.jpg";
  std::ofstream(photo) << "abcdef";

  auto backend = std::make_shared<HeadlessBackend>();
  auto dialogs = std::make_shared<qv::platform::ScriptedDialogs>();
  AppBuilder builder;
  builder.register_plugin(qv::platform::make_scripted_dialog_plugin(dialogs));
  builder.register_plugin(qv::platform::make_updater_plugin({{"endpoints", nlohmann::json::array()}, {"pubkey", ""}}));
  builder.set_admission(qv::platform::testing::admit_all());
  builder.set_page_command_handler(qv::desktop::command_dispatch_entry());
  run_app(backend, std::move(builder), [&](const AppContext& app) {
    backend->create_test_window("main", "https://" + std::string(qv::config::APP_HOST) + "/home");
    (void)backend->hide("main");
    auto state = std::make_unique<fw::FolderWatchState>(app);
    state->watches.push_back({"w1", photos.string(), "o", "Team", std::nullopt, std::nullopt, 1});
    fw::PendingUpload p;
    p.id = 1;
    p.watchId = "w1";
    p.orgId = "o";
    p.name = "a.jpg";
    p.mime = "image/jpeg";
    p.size = 6;
    p.path = photo.string();
    auto st = qv::file_status_nofollow(photo);
    ASSERT_TRUE(st.ok());
    p.fingerprint = fw::make_fingerprint(p.path, st->size, st->modified_ms());
    state->pending[1] = p;
    ASSERT_EQ(fw::FOLDER_WATCH.set(std::move(state)), nullptr);
    dialogs->answer_path(videos.string());  // for folder_uploads_add

    const std::string start = "watches: Photos(-); pending: 1; done: 0; main hidden";
    const std::string shown = "watches: Photos(-); pending: 1; done: 0; main shown";
    const auto watch_info = [](const std::string& id, const std::string& name, const char* folder_id) {
      return R"({"id":")" + id + R"(","name":")" + name + R"(","displayPath":"~/dispatch/)" + name +
             R"(","orgId":"o","workspaceName":"Team","folderId":)" + folder_id + R"(,"folderName":null})";
    };
    struct Row {
      const char* name;
      json args;
      std::string reply;
      bool at_once;
      std::string after;
    } rows[] = {
        {"app_version", json::object(), "\"" + std::string(qv::config::PRODUCT_VERSION) + "\"", false, start},
        {"app_update_check", json::object(), "error: Updater does not have any endpoints set.", false, start},
        {"app_update_ready", json::object(), "false", false, start},
        {"app_update_restart", json::object(), "null", false, start},
        {"focus_main_window", json::object(), "null", true, shown},
        {"folder_uploads_list", json::object(), "[" + watch_info("w1", "Photos", "null") + "]", false, shown},
        {"folder_uploads_pending", {{"orgId", "o"}},
         R"([{"id":1,"watchId":"w1","orgId":"o","folderId":null,"name":"a.jpg","mime":"image/jpeg","size":6,"tooLarge":false}])",
         false, shown},
        {"folder_uploads_read", {{"orgId", "o"}, {"id", 1}, {"offset", 2}, {"len", 3}}, "bytes: cde", false, shown},
        {"folder_uploads_retarget", {{"id", "w1"}, {"folderId", "f9"}}, watch_info("w1", "Photos", R"("f9")"), false,
         "watches: Photos(f9); pending: 1; done: 0; main shown"},
        {"folder_uploads_add", {{"orgId", "o"}, {"workspaceName", "Team"}}, watch_info("w<new>", "Videos", "null"), false,
         "watches: Photos(f9) Videos(-); pending: 1; done: 0; main shown"},
        {"folder_uploads_done", {{"orgId", "o"}, {"id", 1}}, "null", false,
         "watches: Photos(f9) Videos(-); pending:; done: 1; main shown"},
        {"folder_uploads_remove", {{"id", "w1"}, {"folderId", "f9"}}, "null", false,
         "watches: Videos(-); pending:; done: 1; main shown"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto id = backend->send_command("main", row.name, row.args);
      EXPECT_EQ(backend->reply(id).has_value(), row.at_once);
      ASSERT_TRUE(backend->run_until([&] { return backend->reply(id).has_value(); }));
      // A new watch's id is "w" and the 13 digits of the millisecond it was made.
      const std::string answer =
          std::regex_replace(answer_of(*backend->reply(id)), std::regex(R"("id":"w[0-9]{13}")"), R"("id":"w<new>")");
      EXPECT_EQ(answer, row.reply);
      EXPECT_EQ(backend->replies_to(id), 1);
      EXPECT_EQ(state_of(*backend), row.after);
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
