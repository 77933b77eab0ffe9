#pragma once
// The window shell's end of the page channel; the other end is the web-process extension in
// web_extension/ (what they say to each other: web_extension/protocol.h).
//
// Commands arrive as WebKitUserMessages on the web view. A message that does not say it comes
// from the main frame is refused; for the others the access policy is asked first, from the
// command's key and the URL of the document that sent it, and a refused command is answered at
// once, its arguments neither parsed nor read. Admitted ones become IncomingCommands, handed
// over in the order they arrived, each with its document's generation.
//
// The channel follows which document the page shows: the extension announces every new
// document of the main frame; after a commit that no announcement came with (a document taken
// back from the back/forward cache), the first command that arrives names it. A command whose
// document is no longer the one shown by the time its turn comes is let go, unanswered; so are
// answers and scripts queued for a document that is gone. A large argument text is parsed off the UI thread, raw bytes
// from the page come in a sealed memfd, checked and read off the UI thread.
//
// Answers go back in the order they were given, together with the scripts run in the page.
// A byte reply that is already in a memory file (large chunk reads are born in one) is sealed
// and handed over as it is; one in ordinary memory is written into a fresh memfd off the UI
// thread (which then only hands over the descriptor), and what comes after it waits until it
// has gone. Text replies go to WebKit without a copy of their own.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "support/files.h"
#include "support/result.h"

namespace qv::platform {

inline constexpr const char* MALFORMED_MESSAGE = "malformed command message";
inline constexpr const char* NOT_FROM_MAIN_FRAME = "commands are taken only from the main frame's page interface";

// Names the extension's folder to the default web context. Call before the first web view is
// made; later calls do nothing. A missing extension is fatal: no page could send a command.
void use_page_channel_extension();

// The extension's folder for the executable at exe_path: <X>.app/Contents/Resources/
// web-extensions when it lies in <X>.app/Contents/MacOS/, else the build tree's folder.
std::string page_channel_extension_folder(const std::string& exe_path);

// One web view's channel. UI thread only.
class PageChannel {
 public:
  using Deliver = std::function<void(IncomingCommand)>;
  // The access policy's refusal text for a command key from a page URL, or none.
  using Admit = std::function<std::optional<std::string>(const std::string& key, const std::string& page_url)>;
  // Told the generation of each document the page comes to show (UI thread).
  using DocumentChanged = std::function<void(std::uint64_t document)>;
  PageChannel(WebKitWebView* view, std::string window_label, Admit admit, Deliver deliver,
              DocumentChanged changed = {});
  ~PageChannel();  // commands not yet delivered and scripts not yet run are dropped
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Evaluates script in the page's main frame once every reply given before it has gone, unless
  // the document it is meant for is gone by then (0: for whichever document shows then).
  void run_script(const std::string& script, std::uint64_t document = 0);
  // The generation of the document the page shows, 0 while not known (after a commit, until the
  // document names itself).
  std::uint64_t document() const;

 private:
  struct Inbox;
  struct Outbox;
  struct Documents;
  static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  WebKitWebView* view_;
  std::string label_;
  Admit admit_;
  std::shared_ptr<Documents> documents_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Outbox> outbox_;
};

// ---- the messages (exposed for tests) ----

// Argument texts up to this size are parsed on the UI thread, larger ones on a worker.
inline constexpr std::size_t ARGS_PARSED_IN_PLACE_UP_TO = 64 * 1024;

// A command message as checked: the JSON text of its arguments (not parsed yet), or the sealed
// memfd of its bytes.
struct CommandMessage {
  std::string key;
  std::string frame_url;  // the URL of the document that sent it
  std::uint64_t document = 0;  // that document's generation
  std::string args_text;
  // The extension kept back an argument text of this many bytes (over the cap); args_text is
  // then empty.
  std::optional<std::uint64_t> withheld_args_size;
  bool has_bytes = false;
  std::uint64_t byte_count = 0;
  qv::FileHandle bytes;  // open when byte_count > 0
};

// Reads a command message of the given name; MALFORMED_MESSAGE for anything that is not one of
// the extension's command messages with its descriptor (a memfd sealed against change, of the
// stated size), NOT_FROM_MAIN_FRAME for one that says it comes from another frame. The sender
// and the key are read first and handed to refuse (when given): its refusal text is the error,
// and then nothing of the arguments is copied or looked at (descriptors included). Otherwise
// copies the argument text but does not parse it.
using RefuseCommand = std::function<std::optional<std::string>(const std::string& key, const std::string& page_url)>;
Result<CommandMessage> read_command_message(const char* name, GVariant* params, GUnixFDList* fds,
                                            const RefuseCommand& refuse = {});

// The bytes of a checked memfd (blocking; off the UI thread).
Result<std::vector<std::uint8_t>> read_sealed_bytes(const qv::FileHandle& fd, std::uint64_t count);

}  // namespace qv::platform
