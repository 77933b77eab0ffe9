#pragma once
// What the two ends of the page channel say to each other: the web-process extension
// (extension.cpp here, loaded into WebKit's web process) and the window shell's side
// (gtk/page_channel.cpp). Header-only, because the extension links nothing of ours.
//
// Page -> window shell: one WebKitUserMessage per command, answered by exactly one reply.
//   MESSAGE_JSON   (b t ay ay ay) sent by the main frame?, the sending document's generation, its
//                                 URL, command key, the arguments as JSON text
//   MESSAGE_JSON_WITHHELD (b t ay ay t)  the same for arguments whose text is longer than
//                                 ARGS_TEXT_WITHHELD_ABOVE bytes: their size in place of the text,
//                                 which stays in the web process (the window shell refuses such
//                                 arguments anyway, so it never has to take them in)
//   MESSAGE_BYTES  (b t ay ay t h)  sent by the main frame?, the sending document's generation,
//                                 its URL, command key, byte count, index of the descriptor in
//                                 the message's descriptor list (-1 when the count is 0)
//   MESSAGE_DOCUMENT (t)          not a command, never answered: the main frame has a new global
//                                 object (a new document) of this generation, sent before any of
//                                 its script runs
// A document's generation is a random 64-bit number (never 0) that the extension draws when the
// main frame gets a new global object; it is the same for every command of that document, and
// neither the document nor its successors can pick or change it. The window shell keeps it with
// whatever a command leaves behind (listeners, resources, queued answers and scripts) and lets
// that go once the window shows another document.
// Window shell -> page, scripts: run as given, but every event script names its document's
// generation as the last argument of window.__SHELL__.__callback (a decimal text), which js/core.js
// compares with its own before it looks at anything else; the extension hands core.js the
// generation on DOCUMENT_GLOBAL, which it takes away like the transport.
// The sending document's URL is read from that document's own location when its script calls:
// a document that the frame is about to replace, or one whose replacement was abandoned, still
// speaks with its own URL, and pushState, replaceState and fragment changes move it along.
// Window shell -> page, the reply:
//   MESSAGE_JSON   (ay)   the answer as JSON text
//   MESSAGE_JSON_FILE (t h)  an answer's JSON text of LONG_REPLY_TEXT bytes or more, in a sealed
//                         memfd: its length, descriptor index
//   MESSAGE_BYTES  (t h)  byte count, descriptor index (-1 when the count is 0)
//   MESSAGE_ERROR  (ay)   the error text
// A command that is never answered has its message dropped; WebKit then finishes the send
// with WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE and the page's promise stays pending.
//
// Texts travel as byte strings (no terminating NUL), so that a text holding a NUL or bytes
// that are not UTF-8 reaches the other side as it was. Raw bytes travel in a memfd written
// once by the sender and sealed against any change of size or content before it is passed on;
// the receiver checks the seals and the size before it reads or maps the memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qv::page_channel {

inline constexpr const char* MESSAGE_JSON = "qv-json";
inline constexpr const char* MESSAGE_BYTES = "qv-bytes";
inline constexpr const char* MESSAGE_ERROR = "qv-error";
inline constexpr const char* MESSAGE_JSON_WITHHELD = "qv-json-withheld";
inline constexpr const char* MESSAGE_JSON_FILE = "qv-json-file";

inline constexpr const char* MESSAGE_DOCUMENT = "qv-document";

inline constexpr const char* COMMAND_JSON_TYPE = "(btayayay)";
inline constexpr const char* COMMAND_BYTES_TYPE = "(btayayth)";
inline constexpr const char* COMMAND_WITHHELD_TYPE = "(btayayt)";
inline constexpr const char* DOCUMENT_TYPE = "(t)";
// The index of the first argument field in a command message (after frame, generation, URL, key).
inline constexpr int COMMAND_ARGS_FIELD = 4;
inline constexpr const char* REPLY_TEXT_TYPE = "(ay)";
inline constexpr const char* REPLY_BYTES_TYPE = "(th)";

// Arguments whose JSON text is longer than this are not sent (the window shell's cap on an
// argument text, which it checks again on its side).
inline constexpr std::size_t ARGS_TEXT_WITHHELD_ABOVE = std::size_t(4) << 20;

// The main frame's transport, a function on its window until js/core.js takes it away:
//   __SHELL_CHANNEL__(key, payload, onReply, onError)
// payload: the arguments as JSON text, an ArrayBuffer or a typed array. onReply gets a string
// (JSON text) or an ArrayBuffer; onError gets the error text.
inline constexpr const char* TRANSPORT_GLOBAL = "__SHELL_CHANNEL__";
// The document's generation as a decimal text, beside the transport and taken away with it.
inline constexpr const char* DOCUMENT_GLOBAL = "__SHELL_DOCUMENT__";

// JSON replies from this length on travel in a memfd: inside the message, WebKit would copy
// them once more on each side.
inline constexpr std::size_t LONG_REPLY_TEXT = std::size_t(256) << 10;

// Names the memfds carry (visible in /proc/<pid>/maps and fd links).
inline constexpr const char* REPLY_MEMFD_NAME = "qv-reply";
inline constexpr const char* PAYLOAD_MEMFD_NAME = "qv-payload";

// Seals that make a memfd's size and content final; a receiver requires the first three.
inline constexpr int FINAL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
inline constexpr int REQUIRED_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A new memfd holding size bytes of data, sealed with FINAL_SEALS; -1 with errno set on failure.
// Written with write(2), so that the writer never maps it (F_SEAL_WRITE needs no writable
// mapping) and takes no page faults.
inline int sealed_memfd(const char* name, const void* data, std::size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      errno = e;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, FINAL_SEALS) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Whether fd is a memfd of exactly size bytes sealed with REQUIRED_SEALS (a file that cannot
// be sealed, such as a pipe or a plain file, never is).
inline bool is_sealed_memfd(int fd, std::uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return false;
  }
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & REQUIRED_SEALS) == REQUIRED_SEALS;
}

}  // namespace qv::page_channel
