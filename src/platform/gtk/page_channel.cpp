#include "platform/gtk/page_channel.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bridge.h"
#include "platform/gtk/web_extensions_copy.h"
#include "platform/gtk/web_extension/protocol.h"
#include "platform/runtime.h"

#if !defined(QV_WEB_EXTENSION_BUILD_DIR) || !defined(QV_WEB_EXTENSION_FILE_NAME)
#error "the web extension's build folder and file name come from gtk/web_extension/CMakeLists.txt"
#endif

namespace qv::platform {

namespace pc = qv::page_channel;

// The extension keeps back exactly the texts that the bridge would refuse as too large.
static_assert(pc::ARGS_TEXT_WITHHELD_ABOVE == MAX_ARGS_TEXT_BYTES);

namespace {

constexpr const char* BYTES_NOT_HANDED_OVER = "the reply's bytes could not be handed to the page: ";
constexpr const char* TEXT_NOT_HANDED_OVER = "the reply could not be handed to the page: ";
constexpr const char* EXTENSION_MISSING = "the page channel's web extension is missing: ";

// ---- the extension's folder ----

std::string running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// ---- texts as byte strings ----

std::string child_text(GVariant* tuple, gsize index) {
  GVariant* child = g_variant_get_child_value(tuple, index);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(child, &size, 1));
  std::string out(data ? data : "", size);
  g_variant_unref(child);
  return out;
}

// ---- off the UI thread ----

// Runs work on one of GLib's worker threads, then done on the UI thread (the default main
// context, where the GTK loop runs). work may be destroyed on either thread, so it holds nothing
// that belongs to the UI thread; done is destroyed on the UI thread (or never, when the loop
// has ended first).
void off_ui_thread(std::function<void()> work, std::function<void()> done) {
  using Fn = std::function<void()>;
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<Fn> after(static_cast<Fn*>(data));
        (*after)();
      },
      new Fn(std::move(done)));
  g_task_set_task_data(task, new Fn(std::move(work)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    (*static_cast<Fn*>(data))();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// The page's command message, held until it is answered. Dropping the last reference without
// an answer tells the extension that the command was let go. The reference belongs to the UI
// thread; dropped anywhere else (after the loop has ended), it is left to an idle source.
class HeldMessage {
 public:
  explicit HeldMessage(WebKitUserMessage* message)
      : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), ui_thread_(std::this_thread::get_id()) {}
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ~HeldMessage() {
    if (std::this_thread::get_id() == ui_thread_) {
      g_object_unref(message_);
      return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer m) -> gboolean {
      g_object_unref(m);
      return G_SOURCE_REMOVE;
    }, message_, nullptr);
  }

  // UI thread.
  void reply(const char* name, GVariant* params, GUnixFDList* fds = nullptr) {
    webkit_user_message_send_reply(message_, webkit_user_message_new_with_fd_list(name, params, fds));
  }

 private:
  WebKitUserMessage* message_;
  std::thread::id ui_thread_;
};

// The text is handed to the message as it is, not copied: the reply's serialised form is the
// text's own bytes (a tuple of one byte string has no framing), so a short reply is copied
// only by WebKit's own encoding of the message.
void reply_text(HeldMessage& message, const char* name, std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* params = g_variant_new_from_bytes(G_VARIANT_TYPE(pc::REPLY_TEXT_TYPE), bytes, TRUE);
  g_bytes_unref(bytes);
  message.reply(name, params);
}

}  // namespace

// ---- which document the page shows ----

struct PageChannel::Documents {
  std::uint64_t current = 0;  // 0: not known
  DocumentChanged changed;

  void become(std::uint64_t document) {
    if (document == current) return;
    current = document;
    if (current != 0 && changed) changed(current);
  }
};

// ---- ordering ----

// Commands in the order they arrived; one whose bytes are still being read holds back the
// ones behind it.
struct PageChannel::Inbox : std::enable_shared_from_this<Inbox> {
  struct Entry {
    bool ready = false;
    IncomingCommand cmd;
  };
  Deliver deliver;
  std::shared_ptr<Documents> documents;
  std::deque<std::shared_ptr<Entry>> queue;
  bool closed = false;

  void drain() {
    auto keep = shared_from_this();  // a command may close the window, and this channel
    while (!closed && !queue.empty() && queue.front()->ready) {
      auto entry = std::move(queue.front());
      queue.pop_front();
      // A command that waited (behind a large argument, say) while its document went away
      // speaks for nobody now: it is let go, so that nothing it would register or start lands
      // beside the document that came next.
      if (entry->cmd.document != documents->current) continue;
      deliver(std::move(entry->cmd));
    }
  }
};

// Replies and scripts in the order they were given; a byte reply still being written holds
// back what comes after it.
struct PageChannel::Outbox : std::enable_shared_from_this<Outbox> {
  struct Entry {
    bool ready = false;
    bool script = false;  // dropped once the channel is gone
    std::uint64_t document = 0;  // the document it is for: dropped once that is gone
    std::function<void()> send;
  };
  std::shared_ptr<Documents> documents;
  std::deque<std::shared_ptr<Entry>> queue;
  bool closed = false;

  std::shared_ptr<Entry> add(bool script, std::uint64_t document) {
    queue.push_back(std::make_shared<Entry>());
    queue.back()->script = script;
    queue.back()->document = document;
    return queue.back();
  }

  // An answer or script that waited behind a long reply while its document went away is
  // dropped: an answer then goes unanswered (its document cannot hear it), and a script never
  // runs in the document that came next.
  void drain() {
    auto keep = shared_from_this();
    while (!queue.empty() && queue.front()->ready) {
      auto entry = std::move(queue.front());
      queue.pop_front();
      if (entry->script && closed) continue;
      // (A script for no document in particular runs in whichever document shows.)
      if (entry->document != 0 && entry->document != documents->current) continue;
      entry->send();
    }
  }

  void answer(const std::shared_ptr<HeldMessage>& message, std::uint64_t document, PageReply reply) {
    auto entry = add(false, document);
    switch (reply.kind) {
      case PageReply::Kind::Json:
        if (reply.json_text.size() >= pc::LONG_REPLY_TEXT) {
          return answer_long_text(message, entry, std::move(reply.json_text));
        }
        entry->send = [message, text = std::move(reply.json_text)]() mutable {
          reply_text(*message, pc::MESSAGE_JSON, std::move(text));
        };
        break;
      case PageReply::Kind::Error:
        entry->send = [message, text = std::move(reply.error)]() mutable {
          reply_text(*message, pc::MESSAGE_ERROR, std::move(text));
        };
        break;
      case PageReply::Kind::Bytes:
        if (reply.bytes.empty()) {
          entry->send = [message] { message->reply(pc::MESSAGE_BYTES, g_variant_new(pc::REPLY_BYTES_TYPE, guint64(0), gint32(-1))); };
          break;
        }
        return answer_bytes(message, entry, std::move(reply.bytes));
    }
    entry->ready = true;
    drain();
  }

  static std::function<void()> send_descriptor(const std::shared_ptr<HeldMessage>& message, const char* name,
                                               int fd, std::uint64_t size) {
    // The list takes the descriptor; it goes with the sender, sent or not.
    std::shared_ptr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1), g_object_unref);
    return [message, name, fds, size] {
      message->reply(name, g_variant_new(pc::REPLY_BYTES_TYPE, guint64(size), gint32(0)), fds.get());
    };
  }

  // Makes a reply's sealed memfd on a worker (make gives the descriptor, or why there is none);
  // the entry then sends it as the message name, or the error text that failure begins. With
  // give_back, the memory that the allocator keeps free is handed back to the system once the
  // reply is on its way: after a long text (a list of thousands of records) the heaps of the
  // threads that built and freed it hold that much, which the allocator would otherwise keep
  // for good.
  struct Sealed {
    qv::FileHandle fd;
    std::string error_text;
  };
  void send_sealed(const std::shared_ptr<HeldMessage>& message, const std::shared_ptr<Entry>& entry,
                   const char* name, const char* failure, std::uint64_t size, std::function<Sealed()> make,
                   bool give_back = false) {
    auto made = std::make_shared<Sealed>();
    auto work = [made, make = std::move(make)] { *made = make(); };
    auto done = [self = shared_from_this(), message, entry, name, failure, size, made, give_back] {
      if (made->fd.is_open()) {
        entry->send = send_descriptor(message, name, made->fd.release(), size);
      } else {
        entry->send = [message, text = failure + made->error_text]() mutable {
          reply_text(*message, pc::MESSAGE_ERROR, std::move(text));
        };
      }
      entry->ready = true;
      self->drain();
      if (give_back) off_ui_thread([] { ::malloc_trim(0); }, [] {});
    };
    off_ui_thread(std::move(work), std::move(done));
  }

  static Sealed sealed_copy(const void* data, std::size_t size) {
    Sealed out{qv::FileHandle(pc::sealed_memfd(pc::REPLY_MEMFD_NAME, data, size)), {}};
    if (!out.fd.is_open()) out.error_text = qv::os_error_text(errno);
    return out;
  }

  // A long JSON text (a list of thousands of records) goes in a sealed memfd written on a
  // worker, which then frees the text: inside the message, WebKit would copy it once more on
  // each side, into fresh memory every time. The web process maps the file and makes its
  // string from there.
  void answer_long_text(const std::shared_ptr<HeldMessage>& message, const std::shared_ptr<Entry>& entry,
                        std::string text) {
    const std::uint64_t size = text.size();
    auto owned = std::make_shared<std::string>(std::move(text));
    send_sealed(message, entry, pc::MESSAGE_JSON_FILE, TEXT_NOT_HANDED_OVER, size, [owned] {
      Sealed out = sealed_copy(owned->data(), owned->size());
      std::string().swap(*owned);
      return out;
    }, true);
  }

  // The bytes go as a sealed memfd, made ready on a worker; the UI thread then only passes the
  // descriptor on. Bytes that are in a memory file already are that file, sealed as it is: no
  // copy (sealing against writes still walks the file's pages, which is why it is not done on
  // the UI thread). Bytes in ordinary memory are written into a fresh one, which also frees them.
  void answer_bytes(const std::shared_ptr<HeldMessage>& message, const std::shared_ptr<Entry>& entry,
                    qv::ShareableBytes bytes) {
    const std::uint64_t size = bytes.size();
    auto owned = std::make_shared<qv::ShareableBytes>(std::move(bytes));
    send_sealed(message, entry, pc::MESSAGE_BYTES, BYTES_NOT_HANDED_OVER, size, [owned] {
      if (!owned->in_memory_file()) {
        Sealed out = sealed_copy(owned->data(), owned->size());
        *owned = qv::ShareableBytes();
        return out;
      }
      auto file = owned->take_memory_file();
      if (!file) return Sealed{{}, file.error()};
      if (fcntl(file->fd(), F_ADD_SEALS, pc::FINAL_SEALS) != 0) return Sealed{{}, qv::os_error_text(errno)};
      return Sealed{std::move(*file), {}};
    });
  }
};

// ---- the channel ----

PageChannel::PageChannel(WebKitWebView* view, std::string window_label, Admit admit, Deliver deliver,
                         DocumentChanged changed)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      label_(std::move(window_label)),
      admit_(std::move(admit)),
      documents_(std::make_shared<Documents>()),
      inbox_(std::make_shared<Inbox>()),
      outbox_(std::make_shared<Outbox>()) {
  documents_->changed = std::move(changed);
  inbox_->deliver = std::move(deliver);
  inbox_->documents = documents_;
  outbox_->documents = documents_;
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_message), this);
  // Before the window shell's own handler of the same signal, which asks document().
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

std::uint64_t PageChannel::document() const { return documents_->current; }

// A commit puts another document in the page. A new one announces itself right after (the
// extension hears of its global object once the commit is made); one taken back from the
// back/forward cache does not, and is named by its first command.
void PageChannel::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<PageChannel*>(data);
  self->documents_->current = 0;
}

PageChannel::~PageChannel() {
  g_signal_handlers_disconnect_by_data(view_, this);
  inbox_->closed = true;
  inbox_->queue.clear();
  outbox_->closed = true;
  g_object_unref(view_);
}

void PageChannel::run_script(const std::string& script, std::uint64_t document) {
  auto entry = outbox_->add(true, document);
  entry->send = [view = view_, script] {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  entry->ready = true;
  outbox_->drain();
}

gboolean PageChannel::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (name && std::strcmp(name, pc::MESSAGE_DOCUMENT) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pc::DOCUMENT_TYPE))) {
      guint64 document = 0;
      g_variant_get(params, pc::DOCUMENT_TYPE, &document);
      self->documents_->become(document);
    }
    return TRUE;
  }
  if (!name || (std::strcmp(name, pc::MESSAGE_JSON) != 0 && std::strcmp(name, pc::MESSAGE_BYTES) != 0 &&
                std::strcmp(name, pc::MESSAGE_JSON_WITHHELD) != 0)) {
    return FALSE;  // not the extension's
  }
  auto held = std::make_shared<HeldMessage>(message);
  // The sender's generation, read apart so that even a refusal goes only to its own document.
  std::uint64_t sender = 0;
  if (GVariant* params = webkit_user_message_get_parameters(message);
      params && g_variant_n_children(params) > 1 && g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE)) {
    GVariant* field = g_variant_get_child_value(params, 1);
    if (g_variant_is_of_type(field, G_VARIANT_TYPE_UINT64)) sender = g_variant_get_uint64(field);
    g_variant_unref(field);
  }
  // A document taken back from the back/forward cache names itself with its first command.
  if (self->documents_->current == 0) self->documents_->become(sender);
  // One that is no longer shown speaks for nobody: let go, unanswered.
  if (sender == 0 || sender != self->documents_->current) return TRUE;
  auto refuse = [&](std::string text) {
    self->outbox_->answer(held, sender, PageReply{PageReply::Kind::Error, {}, {}, std::move(text)});
    return TRUE;
  };
  // The policy first: a page that may not call the command gets its answer before anything of
  // the arguments is copied or looked at.
  auto read = read_command_message(name, webkit_user_message_get_parameters(message),
                                   webkit_user_message_get_fd_list(message), self->admit_);
  if (!read) return refuse(read.error());
  if (read->withheld_args_size) {
    return refuse(args_too_large_text(read->key));
  }
  auto entry = std::make_shared<Inbox::Entry>();
  IncomingCommand& cmd = entry->cmd;
  cmd.window_label = self->label_;
  cmd.page_url = std::move(read->frame_url);
  cmd.document = read->document;
  cmd.key = std::move(read->key);
  cmd.reply = [outbox = self->outbox_, held, sender](PageReply reply) {
    outbox->answer(held, sender, std::move(reply));
  };

  if (!read->has_bytes && read->args_text.size() <= ARGS_PARSED_IN_PLACE_UP_TO) {
    auto args = parse_command_args(cmd.key, read->args_text);
    if (!args) return refuse(args.error());
    cmd.payload = std::move(args).value();
    self->inbox_->queue.push_back(entry);
    entry->ready = true;
    self->inbox_->drain();
    return TRUE;
  }
  if (read->has_bytes && read->byte_count == 0) {
    cmd.payload = std::vector<std::uint8_t>();
    self->inbox_->queue.push_back(entry);
    entry->ready = true;
    self->inbox_->drain();
    return TRUE;
  }
  // A large argument text is parsed, and raw bytes are read, on a worker; the commands behind
  // this one wait for it.
  self->inbox_->queue.push_back(entry);
  struct Job {
    std::string key;
    std::string text;
    qv::FileHandle fd;
    std::uint64_t count = 0;
    std::optional<CommandPayload> payload;  // none: error says why
    std::string error;
  };
  auto job = std::make_shared<Job>();
  job->key = cmd.key;
  if (read->has_bytes) {
    job->fd = std::move(read->bytes);
    job->count = read->byte_count;
  } else {
    job->text = std::move(read->args_text);
  }
  auto work = [job] {
    if (job->fd.is_open()) {
      auto bytes = read_sealed_bytes(job->fd, job->count);
      if (bytes) {
        job->payload.emplace(std::move(bytes).value());
      } else {
        job->error = bytes.error();
      }
      return;
    }
    auto args = parse_command_args(job->key, job->text);
    std::string().swap(job->text);
    if (args) {
      job->payload.emplace(std::move(args).value());
    } else {
      job->error = args.error();
    }
  };
  auto done = [inbox = self->inbox_, entry, job] {
    if (!job->payload) {
      // Not delivered: the command's answer is this error.
      auto reply = std::move(entry->cmd.reply);
      std::erase(inbox->queue, entry);
      reply(PageReply{PageReply::Kind::Error, {}, {}, job->error});
    } else {
      entry->cmd.payload = std::move(*job->payload);
      entry->ready = true;
    }
    inbox->drain();
  };
  off_ui_thread(std::move(work), std::move(done));
  return TRUE;
}

// ---- the messages ----

Result<CommandMessage> read_command_message(const char* name, GVariant* params, GUnixFDList* fds,
                                            const RefuseCommand& refuse) {
  auto is = [name](const char* kind) { return name && std::strcmp(name, kind) == 0; };
  const char* type = is(pc::MESSAGE_JSON)            ? pc::COMMAND_JSON_TYPE
                     : is(pc::MESSAGE_BYTES)         ? pc::COMMAND_BYTES_TYPE
                     : is(pc::MESSAGE_JSON_WITHHELD) ? pc::COMMAND_WITHHELD_TYPE
                                                     : nullptr;
  if (!params || !type || !g_variant_is_of_type(params, G_VARIANT_TYPE(type))) {
    return make_error(MALFORMED_MESSAGE);
  }
  gboolean main_frame = FALSE;
  g_variant_get_child(params, 0, "b", &main_frame);
  if (!main_frame) return make_error(NOT_FROM_MAIN_FRAME);
  CommandMessage out;
  guint64 document = 0;
  g_variant_get_child(params, 1, "t", &document);
  out.document = document;
  out.frame_url = child_text(params, 2);
  out.key = child_text(params, 3);
  if (refuse) {
    if (auto refused = refuse(out.key, out.frame_url)) return make_error(std::move(*refused));
  }
  constexpr int args = pc::COMMAND_ARGS_FIELD;
  if (is(pc::MESSAGE_JSON)) {
    out.args_text = child_text(params, args);
    return out;
  }
  if (is(pc::MESSAGE_JSON_WITHHELD)) {
    guint64 size = 0;
    g_variant_get_child(params, args, "t", &size);
    out.withheld_args_size = size;
    return out;
  }
  out.has_bytes = true;
  guint64 count = 0;
  gint32 index = -1;
  g_variant_get_child(params, args, "t", &count);
  g_variant_get_child(params, args + 1, "h", &index);
  out.byte_count = count;
  if (count == 0) return out;
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return make_error(MALFORMED_MESSAGE);
  out.bytes = qv::FileHandle(g_unix_fd_list_get(fds, index, nullptr));
  // Sealed, so that the sender can neither change the bytes while they are read nor cut the
  // file short under a reader.
  if (!out.bytes.is_open() || !pc::is_sealed_memfd(out.bytes.fd(), count)) return make_error(MALFORMED_MESSAGE);
  return out;
}

Result<std::vector<std::uint8_t>> read_sealed_bytes(const qv::FileHandle& fd, std::uint64_t count) {
  std::vector<std::uint8_t> out(count);
  std::uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd.fd(), out.data() + done, count - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(qv::os_error_text(errno));
    if (n == 0) return make_error(MALFORMED_MESSAGE);
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

// ---- the extension's folder ----

std::string page_channel_extension_folder(const std::string& exe_path) {
  std::filesystem::path exe(exe_path);
  auto macos = exe.parent_path();
  auto contents = macos.parent_path();
  auto bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app") {
    return (contents / "Resources" / "web-extensions").string();
  }
  return QV_WEB_EXTENSION_BUILD_DIR;
}

void use_page_channel_extension() {
  static bool named = false;
  if (named) return;
  named = true;
  std::string folder = page_channel_extension_folder(running_executable());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / QV_WEB_EXTENSION_FILE_NAME, ec)) {
    fatal_error(EXTENSION_MISSING + (std::filesystem::path(folder) / QV_WEB_EXTENSION_FILE_NAME).string());
  }
  // The running version's own copy, which an update installed over the bundle leaves alone.
  folder = web_extensions_to_load(folder);
  webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), folder.c_str());
}

}  // namespace qv::platform
