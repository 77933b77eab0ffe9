/*
 * Carries one page command from admission to its handler and its answer back to the page.
 * handle_page_command asks the admission function first. It then sends a "plugin:" key to the
 * plugin named between the prefix and the bar, and any other key to the application's page
 * handler, answering an error itself when neither takes the command. Handlers read their arguments
 * with the readers here, which find each value through find_arg and turn every failure into the
 * full argument-error text. Answers go through ReplyHandle, whose copies share one State, so only
 * the first deliver reaches the sink; parse_command_args checks size and nesting before the JSON
 * reader runs.
 */
#include "platform/bridge.h"

#include "platform/app_core.h"
#include "support/json.h"

namespace qv::platform {

// ---- ReplyHandle ----

struct ReplyHandle::State {
  // Set by deliver with exchange, so among callers racing on any threads exactly one sees false
  // and goes on to send.
  std::atomic<bool> answered{false};
  AppContext ctx;
  // Emptied by deliver, so the destructor only ever finds a sink that was never answered.
  ReplySink sink;

  // An unanswered sink is released on the UI thread too: it may hold the page's toolkit
  // objects, which only that thread may touch.
  ~State() {
    // A sink already taken by deliver leaves nothing to post. Without a valid context the sink is
    // destroyed right here, on whatever thread drops the last copy.
    if (!sink || !ctx.valid()) return;
    // Held by a shared_ptr inside the lambda; the sink dies when the lambda resets it on the UI
    // thread, or when the lambda itself is dropped.
    auto keep = std::make_shared<ReplySink>(std::move(sink));
    ctx.core().run_on_ui([keep]() mutable { keep.reset(); });
  }
};

// Each handle built here gets its own State; copies of the handle share it through state_.
ReplyHandle::ReplyHandle(AppContext ctx, ReplySink sink) : state_(std::make_shared<State>()) {
  state_->ctx = std::move(ctx);
  state_->sink = std::move(sink);
}

bool ReplyHandle::deliver(PageReply reply) const {
  // A default-constructed handle has no state and never answers. exchange(true) marks the slot
  // before anything is sent, so any later or racing call returns false here.
  if (!state_ || state_->answered.exchange(true)) return false;
  // Sink and context are moved out so State keeps neither; the explicit nullptr leaves the
  // destructor nothing to post, whatever the moved-from function holds.
  ReplySink sink = std::move(state_->sink);
  AppContext ctx = std::move(state_->ctx);
  state_->sink = nullptr;
  // With no sink the slot is still used up and this call still counts as the answer.
  if (!sink) return true;
  // Without a valid context there is no UI loop to post to, so the sink runs on the calling
  // thread.
  if (!ctx.valid()) {
    sink(std::move(reply));
    return true;
  }
  // Delivered on the UI thread; dropped when the loop is gone.
  ctx.core().run_on_ui([sink = std::move(sink), reply = std::move(reply)]() mutable {
    sink(std::move(reply));
  });
  return true;
}

bool ReplyHandle::reply_json(const nlohmann::ordered_json& value) const {
  // Checking first skips the serialization for a late reply; deliver still decides, since another
  // thread may answer between this check and it.
  if (!state_ || state_->answered.load()) return false;
  PageReply r;
  r.kind = PageReply::Kind::Json;
  // Text from the file system may not be UTF-8: such bytes become U+FFFD, never an exception.
  r.json_text = json::json_compact(value);
  return deliver(std::move(r));
}

// The text is sent as it stands, with no check that it is JSON.
bool ReplyHandle::reply_json_text(JsonText json) const {
  PageReply r;
  r.kind = PageReply::Kind::Json;
  r.json_text = std::move(json.text);
  return deliver(std::move(r));
}

bool ReplyHandle::reply_bytes(qv::ShareableBytes bytes) const {
  PageReply r;
  r.kind = PageReply::Kind::Bytes;
  r.bytes = std::move(bytes);
  return deliver(std::move(r));
}

bool ReplyHandle::reply_error(std::string text) const {
  PageReply r;
  r.kind = PageReply::Kind::Error;
  r.error = std::move(text);
  return deliver(std::move(r));
}

bool ReplyHandle::answered() const { return state_ && state_->answered.load(); }

void reply_to_page(const ReplyHandle& handle, const nlohmann::ordered_json& value) {
  handle.reply_json(value);
}
void reply_to_page(const ReplyHandle& handle, JsonText json) { handle.reply_json_text(std::move(json)); }
void reply_to_page(const ReplyHandle& handle, qv::ShareableBytes bytes) {
  handle.reply_bytes(std::move(bytes));
}
void reply_to_page(const ReplyHandle& handle, qv::Bytes bytes) {
  handle.reply_bytes(qv::ShareableBytes(std::move(bytes)));
}
void reply_to_page(const ReplyHandle& handle, const Error& error) { handle.reply_error(error.text); }
void reply_to_page(const ReplyHandle& handle, CommandReply answer) {
  // Each alternative goes to its overload above; the handle's true or false is dropped, so a
  // second answer is ignored silently.
  std::visit([&](auto&& value) { reply_to_page(handle, std::move(value)); }, std::move(answer));
}

// ---- the request ----

namespace {
constexpr std::string_view PLUGIN_PREFIX = "plugin:";
}

std::string CommandRequest::command_name() const {
  // A starts-with test. "plugin:window|show" gives "show", "folder_uploads_read" comes back whole,
  // and a "plugin:" key with no bar gives an empty name.
  if (key.rfind(PLUGIN_PREFIX, 0) != 0) return key;
  auto bar = key.find('|');
  return bar == std::string::npos ? std::string() : key.substr(bar + 1);
}

Result<AppContext> read_app_context(const CommandRequest& req) {
  // An invalid context is an error here rather than a crash later in ctx.core().
  if (!req.app.valid()) return make_error("the request carries no application context");
  return req.app;
}

Result<ShellWindow> read_calling_window(const CommandRequest& req) {
  auto ctx = read_app_context(req);
  if (!ctx) return Error{ctx.error()};
  // Built from the context and the request's window label; this function does not itself check
  // that the window exists.
  return ShellWindow(*ctx, req.window_label);
}

// ---- argument readers ----

Error arg_error(const CommandRequest& req, std::string_view key, std::string_view detail) {
  return make_error(format_text(INVALID_ARGS, {key, req.command_name(), detail}));
}

Error arg_type_error(const CommandRequest& req, std::string_view key,
                     const nlohmann::ordered_json& found, std::string_view expected) {
  return arg_error(req, key, json::invalid_type_text(found, expected));
}

namespace {

// The value under key, or the argument error for a bytes payload / a missing key.
Result<const nlohmann::ordered_json*> find_arg(const CommandRequest& req, std::string_view key,
                                              bool absent_ok) {
  // Worked out once for either error text below.
  std::string cmd = req.command_name();
  if (req.has_bytes())
    return arg_error(req, key, format_text(BYTES_PAYLOAD_FOR_KEY, {cmd, key}));
  const auto& args = std::get<nlohmann::ordered_json>(req.payload);
  // Arguments that are not an object (an array, null, a number) read as if every key were absent.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  // Under absent_ok an absent key is a null pointer, not an error; callers must test it before
  // dereferencing.
  if (absent_ok) return static_cast<const nlohmann::ordered_json*>(nullptr);
  return arg_error(req, key, format_text(MISSING_REQUIRED_KEY, {cmd, key}));
}

}  // namespace

Result<std::string> read_text_value(const CommandRequest& req, std::string_view key,
                                    const nlohmann::ordered_json& value) {
  if (!value.is_string()) return arg_type_error(req, key, value, json::kExpectString);
  return value.get<std::string>();
}

Result<bool> read_bool_value(const CommandRequest& req, std::string_view key,
                             const nlohmann::ordered_json& value) {
  if (!value.is_boolean()) return arg_type_error(req, key, value, json::kExpectBool);
  return value.get<bool>();
}

Result<std::string> read_text_arg(const CommandRequest& req, std::string_view key) {
  auto v = find_arg(req, key, false);
  if (!v) return Error{v.error()};
  return read_text_value(req, key, **v);
}

Result<std::optional<std::string>> read_optional_text_arg(const CommandRequest& req,
                                                          std::string_view key) {
  auto v = find_arg(req, key, true);
  if (!v) return Error{v.error()};
  const auto* j = *v;
  // A JSON null counts as absent, so {"ext": null} and {} both read as no value.
  if (j == nullptr || j->is_null()) return std::optional<std::string>();
  auto text = read_text_value(req, key, *j);
  if (!text) return Error{text.error()};
  return std::optional<std::string>(std::move(*text));
}

Result<std::uint64_t> read_u64_arg(const CommandRequest& req, std::string_view key) {
  auto v = find_arg(req, key, false);
  if (!v) return Error{v.error()};
  const auto& j = **v;
  // An unsigned number comes through whole.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    // A signed one is kept only when not negative: 5 gives 5, while -1 gives the invalid-value
    // error instead of wrapping to 2^64-1. Floats and other types fall through to the invalid-type
    // error.
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return arg_error(req, key, json::invalid_value_text(j, json::kExpectU64));
  }
  return arg_type_error(req, key, j, json::kExpectU64);
}

// The value is copied out of the arguments, a null included.
Result<nlohmann::ordered_json> read_json_arg(const CommandRequest& req, std::string_view key) {
  auto v = find_arg(req, key, false);
  if (!v) return Error{v.error()};
  return **v;
}

Result<bool> read_bool_arg(const CommandRequest& req, std::string_view key) {
  auto v = find_arg(req, key, false);
  if (!v) return Error{v.error()};
  return read_bool_value(req, key, **v);
}

Result<nlohmann::ordered_json> read_list_arg(const CommandRequest& req, std::string_view key) {
  auto v = find_arg(req, key, false);
  if (!v) return Error{v.error()};
  if (!(*v)->is_array()) return arg_type_error(req, key, **v, json::kExpectSequence);
  return **v;
}

Result<std::vector<std::string>> read_text_list_arg(const CommandRequest& req, std::string_view key) {
  auto list = read_list_arg(req, key);
  if (!list) return Error{list.error()};
  std::vector<std::string> out;
  // Elements are checked in order and the first non-string ends the read; the error names the
  // list's key, not the element's index.
  for (const auto& e : *list) {
    auto text = read_text_value(req, key, e);
    if (!text) return Error{text.error()};
    out.push_back(std::move(*text));
  }
  return out;
}

std::string read_window_label_arg(const CommandRequest& req) {
  // Every read error (bytes payload, wrong type) is swallowed, as is an absent or null label; the
  // caller's window is then used.
  if (auto l = read_optional_text_arg(req, "label"); l.ok() && l->has_value()) return **l;
  return req.window_label;
}

// ---- argument text ----

namespace {

// How deep the text's arrays and objects nest, counted up to limit + 1 (no further: the rest is
// not looked at). Brackets inside strings do not count; a text that is not JSON gives whatever
// its brackets give, and the JSON reader refuses it afterwards.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // Example with limit 2: "[[[" returns 3 at the third bracket without reading on, and "[\"[[[\"]"
  // returns 1 because the brackets sit inside a string.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // A backslash skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // deepest changes only on a new record; once it passes limit the scan stops, so with limit
      // 256 the 257th nested opener returns 257.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers only count while depth is above zero, so stray closing brackets cannot make the
      // count go negative.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string args_too_large_text(std::string_view key) {
  return format_text(ARGS_TOO_LARGE, {key, std::to_string(MAX_ARGS_TEXT_BYTES)});
}

Result<nlohmann::ordered_json> parse_command_args(std::string_view key, std::string_view text) {
  // Size is checked first on the raw bytes, then depth, so the JSON reader is only given texts
  // within both caps.
  if (text.size() > MAX_ARGS_TEXT_BYTES) return make_error(args_too_large_text(key));
  if (nesting_depth(text, MAX_ARGS_DEPTH) > MAX_ARGS_DEPTH)
    return make_error(format_text(ARGS_TOO_DEEP, {key, std::to_string(MAX_ARGS_DEPTH)}));
  // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing.
  auto args = nlohmann::ordered_json::parse(text, nullptr, false);
  if (args.is_discarded()) return make_error(format_text(ARGS_NOT_JSON, {key}));
  return args;
}

// ---- admission and routing ----

std::optional<std::string> refuse_page_command(const AppContext& ctx, const std::string& key,
                                               const std::string& window_label,
                                               const std::string& page_url) {
  auto& core = ctx.core();
  // With no admission function installed every command is refused.
  if (core.admission && core.admission(key, window_label, page_url)) return std::nullopt;
  return format_text(COMMAND_NOT_ALLOWED, {key});
}

void handle_page_command(const AppContext& ctx, CommandRequest req) {
  auto& core = ctx.core();
  if (auto refused = refuse_page_command(ctx, req.key, req.window_label, req.page_url)) {
    reply_to_page(req.reply, Error{std::move(*refused)});
    return;
  }
  // Copied before req is moved into a handler, so the bridge can still answer after the move.
  ReplyHandle reply = req.reply;
  if (req.key.rfind(PLUGIN_PREFIX, 0) == 0) {
    std::string rest = req.key.substr(PLUGIN_PREFIX.size());
    // The text between the prefix and the first bar, or the whole rest when there is no bar;
    // "plugin:window|show" gives "window".
    std::string component = rest.substr(0, rest.find('|'));
    std::string command = req.command_name();
    Plugin* plugin = core.find_plugin(component);
    if (!plugin) {
      reply_to_page(reply, Error{format_text(PLUGIN_NOT_FOUND, {component})});
      return;
    }
    // false means the plugin does not know the command; the not-found text then uses the bare
    // command name, not the full key.
    if (!plugin->handle_command(req)) reply_to_page(reply, Error{format_text(COMMAND_NOT_FOUND, {command})});
    return;
  }
  // Copied for the error text, since req is moved into the handler.
  std::string key = req.key;
  // A missing handler is answered like one that returns false. Should the handler have answered
  // already, this second answer is ignored by the shared slot.
  if (!core.page_handler || !core.page_handler(std::move(req)))
    reply_to_page(reply, Error{format_text(COMMAND_NOT_FOUND, {key})});
}

}  // namespace qv::platform
