#pragma once
// The page-command bridge: every command a page sends is first admitted by the admission
// function (the access policy), then routed:
//   "plugin:<component>|<command>"  -> the facility registered under <component>
//                                      ("plugin {} not found" when none; "Command {} not found"
//                                      with <command> when it does not handle it)
//   any other key                   -> the application's page-command handler
//                                      ("Command {} not found" when it returns false)
// A refused command is answered "Command {} not allowed by ACL" and goes nowhere.
// Admission and routing run on the UI thread, in the order the page's commands arrive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"
#include "platform/backend.h"
#include "support/result.h"
#include "support/text.h"

namespace qv::platform {

inline constexpr const char* COMMAND_NOT_ALLOWED = "Command {} not allowed by ACL";
inline constexpr const char* COMMAND_NOT_FOUND = "Command {} not found";
inline constexpr const char* PLUGIN_NOT_FOUND = "plugin {} not found";
inline constexpr const char* INVALID_ARGS = "invalid args `{}` for command `{}`: {}";
inline constexpr const char* MISSING_REQUIRED_KEY = "command {} missing required key {}";
inline constexpr const char* BYTES_PAYLOAD_FOR_KEY =
    "command {} expected a value for key {} but the IPC call used a bytes payload";

// Caps on the JSON text of a command's arguments; byte payloads travel apart and are not
// affected. A text over either cap is refused before it is parsed, with the texts below (the
// command key, then the cap, in place of the {}).
inline constexpr std::size_t MAX_ARGS_TEXT_BYTES = std::size_t(4) << 20;
inline constexpr std::size_t MAX_ARGS_DEPTH = 256;
inline constexpr const char* ARGS_TOO_LARGE = "the arguments of command {} are larger than {} bytes";
inline constexpr const char* ARGS_TOO_DEEP = "the arguments of command {} are nested deeper than {} levels";
inline constexpr const char* ARGS_NOT_JSON = "the arguments of command {} are not JSON";

// Decides whether the calling page (its window's label and current URL) may call the command
// key. Installed with AppBuilder::set_admission; build_app refuses to build without one.
using AdmissionFn = std::function<bool(const std::string& key, const std::string& window_label,
                                       const std::string& page_url)>;

// A JSON value already written as compact text (json_compact's layout), sent as it stands:
// a long reply is then written once, straight into the text that travels.
struct JsonText {
  std::string text;
};

// Answers one page command exactly once, from any thread. Copies share the same answer slot:
// the first answer wins and later ones are ignored. Dropping every copy unanswered sends
// nothing. The answer is delivered to the page on the UI thread. Command bodies answer with
// reply_to_page (below); the members are what it is built on, and tell which call answered.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  // sink receives the answer on the UI thread; ctx is used to get there.
  ReplyHandle(AppContext ctx, ReplySink sink);

  // Each gives true when this call was the answer, false when one was already given.
  bool reply_json(const nlohmann::ordered_json& value) const;
  bool reply_json_text(JsonText json) const;
  bool reply_bytes(qv::ShareableBytes bytes) const;
  bool reply_error(std::string text) const;
  bool answered() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  bool deliver(PageReply reply) const;
  std::shared_ptr<State> state_;
};

// One page command, as the bridge hands it to a facility or to the page-command handler.
struct CommandRequest {
  std::string key;        // full key, e.g. "plugin:window|show" or "folder_uploads_read"
  CommandPayload payload; // a JSON value (normally an object of arguments) or raw bytes
  std::string window_label;
  std::string page_url;   // the URL of the document that sent the command
  std::uint64_t document = 0;  // the sending document's generation (0: not known)
  ReplyHandle reply;
  AppContext app;

  // The command's own name: the part after "|" for a "plugin:" key, else the whole key.
  std::string command_name() const;
  bool has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(payload); }
};

// The application's context, through the request.
Result<AppContext> read_app_context(const CommandRequest& req);
// The calling window with its page.
Result<ShellWindow> read_calling_window(const CommandRequest& req);

// Argument readers, by key of the argument object. Errors are the full argument-error text:
//   "invalid args `<key>` for command `<command>`: <detail>"
// where detail is MISSING_REQUIRED_KEY (absent key, or the arguments are not an object),
// BYTES_PAYLOAD_FOR_KEY (raw-bytes payload), or the JSON reader's
// "invalid type: <found>, expected <expected>" / "invalid value: <found>, expected <expected>".
Result<std::string> read_text_arg(const CommandRequest& req, std::string_view key);
// Absent key or null -> none; a string -> the text; anything else -> an invalid-type error.
Result<std::optional<std::string>> read_optional_text_arg(const CommandRequest& req,
                                                          std::string_view key);
// A whole number 0..2^64-1. Negative whole numbers are an invalid value; fractions,
// exponents, numbers above the range and other types are an invalid type.
Result<std::uint64_t> read_u64_arg(const CommandRequest& req, std::string_view key);
// Any JSON value present under the key (null included); absent -> the missing-key error.
Result<nlohmann::ordered_json> read_json_arg(const CommandRequest& req, std::string_view key);
// true or false; anything else -> an invalid-type error.
Result<bool> read_bool_arg(const CommandRequest& req, std::string_view key);
// An array, as it stands (its elements are the caller's to read); anything else -> an
// invalid-type error.
Result<nlohmann::ordered_json> read_list_arg(const CommandRequest& req, std::string_view key);
// An array of strings; the first element that is not one -> an invalid-type error.
Result<std::vector<std::string>> read_text_list_arg(const CommandRequest& req, std::string_view key);
// The window (and page) a command addresses: its "label" argument when that is a text, else
// the calling window. Never an error.
std::string read_window_label_arg(const CommandRequest& req);

// Readers of a value already taken out of the arguments (a field of an options object, an
// argument whose absence reads as null), with the errors of the readers above under key.
Result<std::string> read_text_value(const CommandRequest& req, std::string_view key,
                                    const nlohmann::ordered_json& value);
Result<bool> read_bool_value(const CommandRequest& req, std::string_view key,
                             const nlohmann::ordered_json& value);

// The full argument-error text for key, with a reader's own detail, for readers of shapes of
// their own; arg_type_error's detail is the JSON reader's "invalid type: <found>, expected
// <expected>".
Error arg_error(const CommandRequest& req, std::string_view key, std::string_view detail);
Error arg_type_error(const CommandRequest& req, std::string_view key,
                     const nlohmann::ordered_json& found, std::string_view expected);

// Answers the page once. JSON null is sent as the text "null". Later answers are ignored.
void reply_to_page(const ReplyHandle& handle, const nlohmann::ordered_json& value);
void reply_to_page(const ReplyHandle& handle, JsonText json);
void reply_to_page(const ReplyHandle& handle, qv::ShareableBytes bytes);
void reply_to_page(const ReplyHandle& handle, qv::Bytes bytes);
void reply_to_page(const ReplyHandle& handle, const Error& error);
// What a command body answers with: a JSON value, JSON already written as text, bytes, or an
// error; answered like the overloads above.
using CommandReply = std::variant<nlohmann::ordered_json, JsonText, qv::ShareableBytes, Error>;
void reply_to_page(const ReplyHandle& handle, CommandReply answer);
template <class T>
void reply_to_page(const ReplyHandle& handle, const Result<T>& r) {
  if (!r.ok()) return reply_to_page(handle, Error{r.error()});
  if constexpr (std::is_void_v<T>) {
    reply_to_page(handle, nlohmann::ordered_json(nullptr));
  } else {
    reply_to_page(handle, nlohmann::ordered_json(r.value()));
  }
}

// One argument (or the calling window) for a command body: true with `out` set, or false once
// the reading's error has been answered. Bodies read their arguments in order with it, so the
// first error is the reply:
//   if (!take_arg(req, read_text_arg(req, "id"), id)) co_return;
template <class T>
bool take_arg(const CommandRequest& req, Result<T> r, T& out) {
  if (!r.ok()) {
    reply_to_page(req.reply, Error{r.error()});
    return false;
  }
  out = std::move(r.value());
  return true;
}

// The application's handler for bare command names; true = handled (answered or answering
// later), false = unknown name (the request is released unanswered; the bridge answers).
using PageCommandHandler = std::function<bool(CommandRequest&&)>;

// The access policy's answer for a command from the page of window_label at page_url: the
// refusal text ("Command {} not allowed by ACL") or none when it is admitted. Needs nothing but
// the key and the URL, so a backend asks it before it reads or parses the arguments (UI thread).
std::optional<std::string> refuse_page_command(const AppContext& ctx, const std::string& key,
                                               const std::string& window_label,
                                               const std::string& page_url);

// The arguments of command key from their JSON text, within the caps above. Linear in the size
// of the text; a text over a cap is refused before the JSON reader sees it.
Result<nlohmann::ordered_json> parse_command_args(std::string_view key, std::string_view text);
// ARGS_TOO_LARGE for command key, for a text refused by its size alone.
std::string args_too_large_text(std::string_view key);

// Runs admission and routing for one command (UI thread). Backends do not call this directly;
// they hand IncomingCommand to the core, which calls it. Exposed for tests of routing.
void handle_page_command(const AppContext& ctx, CommandRequest req);

}  // namespace qv::platform
