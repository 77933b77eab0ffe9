// Page events, app-wide events and facility listeners on the headless backend.
#include <thread>

#include "harness.h"
#include "platform/events.h"

namespace qv::platform::test {
namespace {

TEST(Events, EventNameRule) {
  for (const char* ok : {"folder-uploads:ready", "deep-link://new-url", "a_b/C:9", "x"})
    EXPECT_TRUE(check_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b", "é", "a*", "a\n"}) EXPECT_FALSE(check_event_name(bad)) << bad;
}

std::vector<std::string> callbacks(const HeadlessBackend::Window& w) {
  std::vector<std::string> out;
  for (const auto& s : w.scripts)
    if (s.rfind("window.__SHELL__.__callback(", 0) == 0) out.push_back(s);
  return out;
}

TEST(Events, PageListenersHearEventsSentToTheirWindow) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    h.backend->create_test_window("other", "https://app.example/");
    auto listen = [&](const std::string& label, std::uint64_t handler, json target) {
      return json_of(h.call(label, "plugin:event|listen",
                            json{{"event", "folder-uploads:ready"}, {"target", target}, {"handler", handler}}));
    };
    json main_id = listen("main", 7, json{{"kind", "Any"}});
    ASSERT_TRUE(main_id.is_number_unsigned());
    listen("other", 8, json{{"kind", "Any"}});

    // From another thread: posted to the UI thread.
    std::thread([&] { EXPECT_TRUE(send_page_event(ctx, "main", "folder-uploads:ready", nullptr).ok()); }).join();
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")),
              std::vector<std::string>{"window.__SHELL__.__callback(7, {\"event\":\"folder-uploads:ready\",\"id\":" +
                                       main_id.dump() + ",\"payload\":null})"});
    EXPECT_TRUE(callbacks(h.backend->window("other")).empty());

    EXPECT_FALSE(send_page_event(ctx, "main", "bad name", nullptr).ok());

    // Unlistened: no more deliveries.
    EXPECT_EQ(json_of(h.call("main", "plugin:event|unlisten", json{{"event", "folder-uploads:ready"}, {"eventId", main_id}})),
              json(nullptr));
    (void)send_page_event(ctx, "main", "folder-uploads:ready", nullptr);
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);

    // A reload forgets the old document's listeners.
    (void)send_page_event(ctx, "other", "folder-uploads:ready", json{{"n", 1}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 1u);
    h.backend->navigate("other", "https://app.example/next");
    (void)send_page_event(ctx, "other", "folder-uploads:ready", nullptr);
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 1u);
  });
}

TEST(Events, PageEmitsReachAppListenersAndPages) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    h.backend->create_test_window("other", "https://app.example/");
    std::vector<std::string> heard;
    listen_app_event(ctx, "ping", [&](const std::string& payload) { heard.push_back(payload); });
    h.call("other", "plugin:event|listen", json{{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
    h.call("main", "plugin:event|listen", json{{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 4}});

    EXPECT_EQ(json_of(h.call("main", "plugin:event|emit", json{{"event", "ping"}, {"payload", {1, 2}}})), json(nullptr));
    h.backend->run_pending();
    EXPECT_EQ(heard, std::vector<std::string>{"[1,2]"});
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 1u);
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);

    // emit_to a label: only that window's page; app listeners are not targets.
    h.call("main", "plugin:event|emit_to",
           json{{"target", {{"kind", "WebviewWindow"}, {"label", "other"}}}, {"event", "ping"}, {"payload", "x"}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 2u);
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);
    EXPECT_EQ(heard.size(), 1u);

    EXPECT_EQ(error_of(h.call("main", "plugin:event|listen", json{{"event", "no spaces"}, {"handler", 1}})),
              "invalid event name `no spaces`");
  });
}

TEST(Events, FacilityListenersGetTheirChannel) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    EXPECT_EQ(json_of(h.call("main", "plugin:app|register_listener", json{{"event", "back"}, {"handler", 11}})),
              json(nullptr));
    send_plugin_event(ctx, "app", "back", json{{"a", true}});
    send_plugin_event(ctx, "app", "other", json{{"a", true}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")),
              std::vector<std::string>{"window.__SHELL__.__callback(11, {\"a\":true})"});
    h.call("main", "plugin:app|remove_listener", json{{"event", "back"}, {"channelId", 11}});
    send_plugin_event(ctx, "app", "back", nullptr);
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);
  });
}

// A page that registers the same callback for the same event twice (the page interface is the
// page's to call) hears each event once; another callback, event or window is another listener.
TEST(Events, ListenersRegisteredTwiceOnOneChannelAreKeptOnce) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    for (int i = 0; i < 2; ++i)
      h.call("main", "plugin:app|register_listener", json{{"event", "back"}, {"handler", 7}});
    h.call("main", "plugin:app|register_listener", json{{"event", "back"}, {"handler", 8}});
    send_plugin_event(ctx, "app", "back", json{{"id", 1}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")),
              (std::vector<std::string>{"window.__SHELL__.__callback(7, {\"id\":1})",
                                        "window.__SHELL__.__callback(8, {\"id\":1})"}));
    // One removal ends it.
    h.call("main", "plugin:app|remove_listener", json{{"event", "back"}, {"channelId", 7}});
    send_plugin_event(ctx, "app", "back", json{{"id", 2}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 3u);

    json listen = {{"event", "tick"}, {"target", {{"kind", "Any"}}}, {"handler", 9}};
    json first = json_of(h.call("main", "plugin:event|listen", listen));
    EXPECT_EQ(json_of(h.call("main", "plugin:event|listen", listen)), first);
    json other = json_of(h.call("main", "plugin:event|listen", json{{"event", "tock"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
    EXPECT_NE(other, first);
    ASSERT_TRUE(send_page_event(ctx, "main", "tick", nullptr).ok());
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 4u);
  });
}

}  // namespace
}  // namespace qv::platform::test
