// The command bridge on the headless backend: admission, routing, the argument readers'
// texts and the reply handle's exactly-once answers.
#include <atomic>
#include <thread>

#include "harness.h"
#include "platform/bridge.h"
#include "platform/runtime.h"

namespace qv::platform::test {
namespace {

// A component with one command per way of answering.
class EchoPlugin : public Plugin {
 public:
  std::string name() const override { return "echo"; }
  // Returning true claims the request, while false lets the bridge answer "Command ... not found";
  // each branch uses the comma operator to reply and then return true.
  bool handle_command(CommandRequest& req) override {
    std::string cmd = req.command_name();
    if (cmd == "sync") return reply_to_page(req.reply, std::get<json>(req.payload)), true;
    if (cmd == "bytes") return reply_to_page(req.reply, qv::Bytes{0, 1, 255}), true;
    if (cmd == "fail") return reply_to_page(req.reply, Error{"it failed"}), true;
    // The first reply wins and the second returns false; the fields start at the opposite values,
    // so the test's checks prove that both calls ran.
    if (cmd == "twice") {
      first = req.reply.reply_json(json("first"));
      second = req.reply.reply_error("second");
      return true;
    }
    if (cmd == "drop") return true;  // handled, never answered
    // 0xFF is not valid UTF-8; the case table expects the reply to carry the Unicode replacement
    // character in its place.
    if (cmd == "not_utf8") return reply_to_page(req.reply, json{{"path", "/photos/\xff.jpg"}}), true;
    // The request is moved into the task, so its reply handle outlives this call.
    if (cmd == "later") {
      // Answered from a worker thread, after the bridge has returned.
      start_task([req = std::move(req)]() mutable -> Awaitable<void> {
        co_await pause_task(std::chrono::milliseconds(5));
        reply_to_page(req.reply, json{{"from", "task"}});
      });
      return true;
    }
    return false;
  }
  bool first = false, second = true;
};

// Plugin keys never reach the page command handler, even for an unknown plugin, since only "known"
// and "unknown_cmd" are seen; a handler returning false gives the not-found text, and a key with
// no "|" has an empty command name, hence the two spaces.
TEST(Bridge, RoutesAndAnswersWithTheFixedTexts) {
  Harness h;
  auto echo = std::make_shared<EchoPlugin>();
  h.builder.register_plugin(echo);
  std::vector<std::string> seen_by_handler;
  h.builder.set_page_command_handler([&](CommandRequest&& req) {
    seen_by_handler.push_back(req.key);
    if (req.key != "known") return false;
    reply_to_page(req.reply, json(nullptr));
    return true;
  });
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.example/");
    struct Case {
      std::string key;
      std::string error;  // empty: a JSON reply is expected
      std::string json_text;
    } cases[] = {
        {"plugin:echo|sync", "", "{\"a\":1}"},
        {"plugin:echo|fail", "it failed", ""},
        {"plugin:nope|sync", "plugin nope not found", ""},
        {"plugin:echo|nope", "Command nope not found", ""},
        {"plugin:echo", "Command  not found", ""},
        {"known", "", "null"},
        {"unknown_cmd", "Command unknown_cmd not found", ""},
        {"plugin:echo|later", "", "{\"from\":\"task\"}"},
        {"plugin:echo|not_utf8", "", "{\"path\":\"/photos/\xef\xbf\xbd.jpg\"}"},
    };
    for (const auto& c : cases) {
      // Every case sends {"a":1}, which sync echoes back as its JSON text.
      PageReply r = h.call("main", c.key, json{{"a", 1}});
      if (c.error.empty()) {
        EXPECT_EQ(r.kind, PageReply::Kind::Json) << c.key << ": " << r.error;
        EXPECT_EQ(r.json_text, c.json_text) << c.key;
      } else {
        EXPECT_EQ(error_of(r), c.error) << c.key;
      }
    }
    // Bytes come back as their own reply kind, not as JSON.
    PageReply bytes = h.call("main", "plugin:echo|bytes");
    EXPECT_EQ(bytes.kind, PageReply::Kind::Bytes);
    EXPECT_EQ(bytes.bytes, (qv::Bytes{0, 1, 255}));
  });
  EXPECT_EQ(seen_by_handler, (std::vector<std::string>{"known", "unknown_cmd"}));
}

TEST(Bridge, RefusedCommandsReachNobody) {
  Harness h;
  std::vector<std::string> asked;
  // The policy is asked with key, window label and current URL before any handler runs; a refusal
  // reads "not allowed by ACL", for plugin keys too.
  h.builder.set_admission([&](const std::string& key, const std::string& label, const std::string& url) {
    asked.push_back(key + " " + label + " " + url);
    return key == "allowed";
  });
  bool handler_called = false;
  h.builder.set_page_command_handler([&](CommandRequest&& req) {
    handler_called = req.key != "allowed";
    reply_to_page(req.reply, json(true));
    return true;
  });
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.example/a");
    h.backend->set_page_url("main", "https://app.example/b");
    EXPECT_EQ(error_of(h.call("main", "folder_uploads_add")), "Command folder_uploads_add not allowed by ACL");
    EXPECT_EQ(error_of(h.call("main", "plugin:window|show")), "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(json_of(h.call("main", "allowed")), json(true));
  });
  EXPECT_FALSE(handler_called);
  // The policy sees the page's current URL, not the one it was created with.
  EXPECT_EQ(asked.front(), "folder_uploads_add main https://app.example/b");
}

// The policy's answer, asked before any argument is read, is the bridge's own refusal.
TEST(Bridge, RefusalIsDecidedFromKeyWindowAndUrlAlone) {
  Harness h;
  h.builder.set_admission([](const std::string& key, const std::string& label, const std::string& url) {
    return key == "allowed" && label == "main" && url.starts_with("https://app.example/");
  });
  h.run([&](const AppContext& ctx) {
    EXPECT_EQ(refuse_page_command(ctx, "allowed", "main", "https://app.example/x"), std::nullopt);
    EXPECT_EQ(refuse_page_command(ctx, "allowed", "main", "https://www.app.example/"),
              "Command allowed not allowed by ACL");
    EXPECT_EQ(refuse_page_command(ctx, "allowed", "other", "https://app.example/"),
              "Command allowed not allowed by ACL");
    EXPECT_EQ(refuse_page_command(ctx, "plugin:autostart|enable", "main", "https://app.example/"),
              "Command plugin:autostart|enable not allowed by ACL");
  });
}

// Argument texts within the caps parse as JSON; over a cap they are refused without being
// parsed, whatever they hold.
TEST(Bridge, ArgumentTextCaps) {
  const std::string key = "plugin:notifications|notify";
  // Builds depth opening brackets around inner, followed by as many closing ones.
  auto nested = [](std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // A JSON string whose whole text, quotes included, is total bytes: string_of(5) is three a's in
  // quotes, so the cap itself is accepted and one byte more is refused.
  auto string_of = [](std::size_t total) { return "\"" + std::string(total - 2, 'a') + "\""; };
  const std::string too_large = "the arguments of command " + key + " are larger than 4194304 bytes";
  const std::string too_deep = "the arguments of command " + key + " are nested deeper than 256 levels";
  const std::string not_json = "the arguments of command " + key + " are not JSON";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parses
  };
  // A hundred megabytes of spaces and 3 MiB of unclosed brackets are refused for size and depth,
  // not as bad JSON, so the depth check reports even text that would fail to parse; wrapping the
  // deepest accepted array in an object adds one level; "{} {}" fails because exactly one value is
  // required.
  const Case cases[] = {
      {"an object", R"({"options":{"id":1,"title":"x"}})", ""},
      {"exactly the size cap", string_of(MAX_ARGS_TEXT_BYTES), ""},
      {"one byte over the size cap", string_of(MAX_ARGS_TEXT_BYTES + 1), too_large},
      {"a hundred megabytes", std::string(100u << 20, ' '), too_large},
      {"exactly the depth cap", nested(MAX_ARGS_DEPTH), ""},
      {"one level deeper", nested(MAX_ARGS_DEPTH + 1), too_deep},
      {"objects count as levels", "{\"a\":" + nested(MAX_ARGS_DEPTH) + "}", too_deep},
      {"deep and unclosed", std::string(3u << 20, '['), too_deep},
      // Brackets inside strings are text, also after an escaped quote.
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
      {"not JSON", "{nope", not_json},
      {"two values", "{} {}", not_json},
      {"empty", "", not_json},
  };
  for (const auto& c : cases) {
    // Each text is checked against the caps and parsed under the command key, which every error
    // text names.
    auto r = parse_command_args(key, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // Matches the parser's size refusal text exactly.
  EXPECT_EQ(args_too_large_text(key), too_large);
}

// A bare AppBuilder has no admission policy, and build_app refuses to build without one, returning
// NO_ADMISSION as the error.
TEST(Bridge, BuildingWithoutAdmissionFails) {
  AppBuilder b;
  auto app = build_app(std::make_shared<HeadlessBackend>(), std::move(b), AppSettings{});
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), NO_ADMISSION);
}

TEST(Bridge, EachCommandIsAnsweredAtMostOnce) {
  Harness h;
  auto echo = std::make_shared<EchoPlugin>();
  h.builder.register_plugin(echo);
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.example/");
    // send_command returns an id, used below to count and read the replies sent for it.
    auto twice = h.backend->send_command("main", "plugin:echo|twice", json::object());
    auto drop = h.backend->send_command("main", "plugin:echo|drop", json::object());
    // The predicate never holds, so this pumps the UI queue for the full 50 ms, giving any extra
    // or late reply time to arrive.
    h.backend->run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(h.backend->replies_to(twice), 1);
    EXPECT_EQ(json_of(*h.backend->reply(twice)), json("first"));
    EXPECT_TRUE(echo->first);
    EXPECT_FALSE(echo->second);
    // Handled but released unanswered: the page hears nothing (and no "not found" either).
    EXPECT_EQ(h.backend->replies_to(drop), 0);
  });
}

TEST(Bridge, RacingAnswersFromManyThreadsDeliverOne) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    int delivered = 0;
    // A handle whose custom sink counts deliveries; eight threads race to answer it, and exactly
    // one reply_json call returns true.
    ReplyHandle handle(ctx, [&](PageReply) { ++delivered; });
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { winners += handle.reply_json(json(i)) ? 1 : 0; });
    for (auto& t : threads) t.join();
    // Lets any delivery posted to the UI thread run before counting.
    h.backend->run_pending();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(delivered, 1);
  });
}

TEST(Bridge, AnUnansweredHandleReleasesItsSinkOnTheUiThread) {
  // The sink may hold toolkit objects of the page; they must not be released elsewhere.
  struct Guard {
    // Records the thread on which the Guard is destroyed.
    std::thread::id* released_on;
    ~Guard() { *released_on = std::this_thread::get_id(); }
  };
  Harness h;
  h.run([&](const AppContext& ctx) {
    std::thread::id released_on;
    {
      auto guard = std::make_shared<Guard>(&released_on);
      ReplyHandle handle(ctx, [guard](PageReply) {});
      // From here on, the sink lambda holds the only reference to the Guard.
      guard.reset();
      // The handle is moved to another thread and emptied there; released_on staying empty
      // afterwards shows the sink was not destroyed on that thread but queued, and run_pending
      // then destroys it on the UI thread.
      std::thread([moved = std::move(handle)]() mutable { moved = ReplyHandle(); }).join();
    }
    EXPECT_EQ(released_on, std::thread::id());
    h.backend->run_pending();
    EXPECT_EQ(released_on, std::this_thread::get_id());
  });
}

// Builds a request holding only a key and a payload, so the argument readers can be called
// directly.
CommandRequest request(std::string key, CommandPayload payload) {
  CommandRequest r;
  r.key = std::move(key);
  r.payload = std::move(payload);
  return r;
}

// Each reader's error text is pre plus the case's detail: a non-object counts as missing the key,
// the optional reader accepts null and absence, and the u64 reader refuses the string "7" and -1
// instead of converting them.
TEST(ArgumentReaders, GiveTheExactTexts) {
  const std::string pre = "invalid args `k` for command `folder_uploads_read`: ";
  struct Case {
    const char* args;  // JSON text of the argument object
    std::string text_error, optional_error, u64_error;  // empty: reads fine
  } cases[] = {
      {R"({})", "command folder_uploads_read missing required key k", "",
       "command folder_uploads_read missing required key k"},
      {R"([1])", "command folder_uploads_read missing required key k", "",
       "command folder_uploads_read missing required key k"},
      {R"({"k":null})", "invalid type: null, expected a string", "", "invalid type: null, expected u64"},
      {R"({"k":"7"})", "", "", R"(invalid type: string "7", expected u64)"},
      {R"({"k":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string", ""},
      {R"({"k":-1})", "invalid type: integer `-1`, expected a string",
       "invalid type: integer `-1`, expected a string", "invalid value: integer `-1`, expected u64"},
      {R"({"k":1.5})", "invalid type: floating point `1.5`, expected a string",
       "invalid type: floating point `1.5`, expected a string", "invalid type: floating point `1.5`, expected u64"},
      {R"({"k":1e2})", "invalid type: floating point `100.0`, expected a string",
       "invalid type: floating point `100.0`, expected a string", "invalid type: floating point `100.0`, expected u64"},
      {R"({"k":18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string",
       "invalid type: integer `18446744073709551615`, expected a string", ""},
      {R"({"k":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected a string",
       "invalid type: floating point `18446744073709552000.0`, expected a string",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"k":true})", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string", "invalid type: boolean `true`, expected u64"},
      {R"({"k":[]})", "invalid type: sequence, expected a string", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected u64"},
      {R"({"k":{}})", "invalid type: map, expected a string", "invalid type: map, expected a string",
       "invalid type: map, expected u64"},
  };
  // 1e2 and 2^64 parse as floating point and are printed that way, 2^64 rounded to
  // 18446744073709552000.0, while 2^64-1 still reads as an integer that the u64 reader accepts.
  for (const auto& c : cases) {
    auto req = request("folder_uploads_read", json::parse(c.args));
    auto t = read_text_arg(req, "k");
    auto o = read_optional_text_arg(req, "k");
    auto u = read_u64_arg(req, "k");
    // An ok result maps to "", and so does an empty expected detail, so one comparison covers both
    // outcomes.
    EXPECT_EQ(t.ok() ? "" : t.error(), c.text_error.empty() ? "" : pre + c.text_error) << c.args;
    EXPECT_EQ(o.ok() ? "" : o.error(), c.optional_error.empty() ? "" : pre + c.optional_error) << c.args;
    EXPECT_EQ(u.ok() ? "" : u.error(), c.u64_error.empty() ? "" : pre + c.u64_error) << c.args;
  }
}

// null and an absent key both read as nullopt from the optional reader; the u64 reader accepts
// both 0 and the largest value.
TEST(ArgumentReaders, ReadValues) {
  auto req = request("cmd", json::parse(R"({"s":"x","n":null,"u":18446744073709551615,"z":0})"));
  EXPECT_EQ(*read_text_arg(req, "s"), "x");
  EXPECT_EQ(*read_optional_text_arg(req, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(*read_optional_text_arg(req, "n"), std::nullopt);
  EXPECT_EQ(*read_optional_text_arg(req, "absent"), std::nullopt);
  EXPECT_EQ(*read_u64_arg(req, "u"), 18446744073709551615ull);
  EXPECT_EQ(*read_u64_arg(req, "z"), 0u);
}

// A bytes payload makes every reader fail with the same text, and for a plugin key the text names
// only the part after "|", here "write".
TEST(ArgumentReaders, BytesPayloadAndPluginCommandNames) {
  auto bytes = request("plugin:fs|write", std::vector<std::uint8_t>{1, 2});
  const std::string detail =
      "invalid args `path` for command `write`: command write expected a value for key path but the IPC call "
      "used a bytes payload";
  EXPECT_EQ(read_text_arg(bytes, "path").error(), detail);
  EXPECT_EQ(read_optional_text_arg(bytes, "path").error(), detail);
  EXPECT_EQ(read_u64_arg(bytes, "path").error(), detail);
  auto missing = request("plugin:fs|write", json::object());
  EXPECT_EQ(read_u64_arg(missing, "id").error(),
            "invalid args `id` for command `write`: command write missing required key id");
}

}  // namespace
}  // namespace qv::platform::test
