// Page events, app-wide events and facility listeners on the headless backend.
#include <thread>

#include "harness.h"
#include "platform/events.h"

namespace qv::platform::test {
namespace {

// Checks event delivery on the headless backend, where each send is queued and reaches pages only
// once run_pending runs. Page listeners are registered through plugin:event calls or
// add_page_listener and are kept per window and per registering document. Deliveries show up as
// window.__SHELL__.__callback scripts recorded on the test window. App listeners get the payload
// as JSON text, while facility listeners use plugin:app register_listener channels. The tests
// cover event name rules, window targeting, removal, reload and document change, and duplicate
// registrations.
TEST(Events, EventNameRule) {
  for (const char* ok : {"folder-uploads:ready", "deep-link://new-url", "a_b/C:9", "x"})
    EXPECT_TRUE(check_event_name(ok)) << ok;
  // Empty names, spaces, dots, non-ASCII letters, * and control characters are rejected. The
  // accepted names use letters, digits, -, /, : and _.
  for (const char* bad : {"", "a b", "a.b", "é", "a*", "a\n"}) EXPECT_FALSE(check_event_name(bad)) << bad;
}

// Keeps only callback scripts, in the order they ran, so other scripts the backend records are not
// counted.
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
    // Returns the listener id the call answers with. The handler number is the first argument of
    // each resulting callback script.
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
    // Only main, where the event was sent, gets a callback, even though other listens with an Any
    // target.
    EXPECT_EQ(callbacks(h.backend->window("main")),
              std::vector<std::string>{"window.__SHELL__.__callback(7, {\"event\":\"folder-uploads:ready\",\"id\":" +
                                       main_id.dump() + ",\"payload\":null})"});
    EXPECT_TRUE(callbacks(h.backend->window("other")).empty());

    // An invalid event name fails the send instead of being delivered.
    EXPECT_FALSE(send_page_event(ctx, "main", "bad name", nullptr).ok());

    // Unlistened: no more deliveries.
    EXPECT_EQ(json_of(h.call("main", "plugin:event|unlisten", json{{"event", "folder-uploads:ready"}, {"eventId", main_id}})),
              json(nullptr));
    (void)send_page_event(ctx, "main", "folder-uploads:ready", nullptr);
    h.backend->run_pending();
    // Unlisten takes the id that listen returned. After it, the count stays at one.
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);

    // A reload forgets the old document's listeners.
    (void)send_page_event(ctx, "other", "folder-uploads:ready", json{{"n", 1}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 1u);
    // Navigation gives the window a new document, so its earlier listener no longer hears the
    // event.
    h.backend->navigate("other", "https://app.example/next");
    (void)send_page_event(ctx, "other", "folder-uploads:ready", nullptr);
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("other")).size(), 1u);
  });
}

// Each listener belongs to the document that registered it: the same callback in another
// document is another listener, a document removes only its own, its event scripts name it, and
// a new document of the window drops what the others left (page listeners and facility
// channels alike), however many there are.
TEST(Events, ListenersBelongToTheirDocument) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    // Two document ids. A's listener added twice returns the same id, while B's listener with the
    // same handler gets another id.
    constexpr std::uint64_t A = 0xa11ce, B = 0xb0b;
    auto a = add_page_listener(ctx, "main", "ping", EventTarget::any(), 1, A);
    EXPECT_EQ(add_page_listener(ctx, "main", "ping", EventTarget::any(), 1, A), a);
    auto b = add_page_listener(ctx, "main", "ping", EventTarget::any(), 1, B);
    EXPECT_NE(a, b);
    // 5000 distinct handlers for A check that dropping works however many listeners there are.
    for (std::uint64_t i = 2; i <= 5000; ++i) add_page_listener(ctx, "main", "ping", EventTarget::any(), i, A);
    EXPECT_EQ(page_listener_count(ctx, "main", A), 5000u);
    // Another document cannot take A's listener away.
    remove_page_listener(ctx, "main", "ping", a, B);
    EXPECT_EQ(page_listener_count(ctx, "main", A), 5000u);
    register_plugin_listener(ctx, "app", "back", "main", 3, A);
    register_plugin_listener(ctx, "app", "back", "main", 3, B);

    // B shows now: A's listeners and channels go.
    drop_window_listeners(ctx, "main", B);
    EXPECT_EQ(page_listener_count(ctx, "main", A), 0u);
    EXPECT_EQ(page_listener_count(ctx, "main"), 1u);
    (void)send_page_event(ctx, "main", "ping", 5);
    send_plugin_event(ctx, "app", "back", true);
    send_page_callback(ctx, "main", 9, json{{"menu", "x"}}, B);
    h.backend->run_pending();
    // Scripts delivered to B's listeners end with B's id as a quoted extra argument.
    const std::string doc = ", \"" + std::to_string(B) + "\")";
    EXPECT_EQ(callbacks(h.backend->window("main")),
              (std::vector<std::string>{
                  "window.__SHELL__.__callback(1, {\"event\":\"ping\",\"id\":" + std::to_string(b) +
                      ",\"payload\":5}" + doc,
                  "window.__SHELL__.__callback(3, true" + doc,
                  "window.__SHELL__.__callback(9, {\"menu\":\"x\"}" + doc}));
    remove_page_listener(ctx, "main", "ping", b, B);
    remove_plugin_listener(ctx, "app", "back", "main", 3, B);
    EXPECT_EQ(page_listener_count(ctx, "main"), 0u);
    send_plugin_event(ctx, "app", "back", true);
    h.backend->run_pending();
    // After both removals, the last plugin event reaches no one, and only the three earlier
    // scripts remain.
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 3u);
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

    // An emit from a page reaches the app listener, with the payload as JSON text, and every
    // listening window, the sender included.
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

    // A listen call with an invalid name is answered with an error that quotes the name in
    // backquotes.
    EXPECT_EQ(error_of(h.call("main", "plugin:event|listen", json{{"event", "no spaces"}, {"handler", 1}})),
              "invalid event name `no spaces`");
  });
}

TEST(Events, FacilityListenersGetTheirChannel) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    // Registering returns null. The handler number also serves as the channel id that
    // remove_listener later takes.
    EXPECT_EQ(json_of(h.call("main", "plugin:app|register_listener", json{{"event", "back"}, {"handler", 11}})),
              json(nullptr));
    send_plugin_event(ctx, "app", "back", json{{"a", true}});
    // An event of another name on the same plugin reaches no channel.
    send_plugin_event(ctx, "app", "other", json{{"a", true}});
    h.backend->run_pending();
    EXPECT_EQ(callbacks(h.backend->window("main")),
              std::vector<std::string>{"window.__SHELL__.__callback(11, {\"a\":true})"});
    h.call("main", "plugin:app|remove_listener", json{{"event", "back"}, {"channelId", 11}});
    send_plugin_event(ctx, "app", "back", nullptr);
    h.backend->run_pending();
    // After remove_listener the next event adds nothing.
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 1u);
  });
}

// A page that registers the same callback for the same event twice (the page interface is the
// page's to call) hears each event once; another callback, event or window is another listener.
TEST(Events, ListenersRegisteredTwiceOnOneChannelAreKeptOnce) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    // The same handler registered twice for the same event is kept once, so each event gives one
    // callback for 7 and one for 8.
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
    // One removal of channel 7 stops it entirely: only handler 8's callback is added, three in
    // all.
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 3u);

    json listen = {{"event", "tick"}, {"target", {{"kind", "Any"}}}, {"handler", 9}};
    json first = json_of(h.call("main", "plugin:event|listen", listen));
    // Listening again with identical arguments returns the first id; the same handler on another
    // event is a new listener.
    EXPECT_EQ(json_of(h.call("main", "plugin:event|listen", listen)), first);
    json other = json_of(h.call("main", "plugin:event|listen", json{{"event", "tock"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
    EXPECT_NE(other, first);
    ASSERT_TRUE(send_page_event(ctx, "main", "tick", nullptr).ok());
    h.backend->run_pending();
    // tick is heard once despite the two listen calls, making four callbacks in all.
    EXPECT_EQ(callbacks(h.backend->window("main")).size(), 4u);
  });
}

}  // namespace
}  // namespace qv::platform::test
