// The task entries the page-command dispatcher starts: calling window, arguments by key in
// order (the first error is the reply), then the body, then one answer.
#include <string>
#include <utility>

#include "folder_watch/commands.h"

namespace qv::folder_watch {

// ---- task entries ----

using qv::platform::reply_to_page;
using qv::platform::take_arg;

// Each entry takes the request by value, so the request lives in the coroutine frame across the
// co_await. When take_arg returns false the page has already been answered, so the entry just
// ends; otherwise the body's result is the single reply.
Awaitable<void> run_folder_uploads_list(CommandRequest req) {
  ShellWindow caller;
  // The calling window is read first, so a request without one fails before any argument is looked
  // at.
  if (!take_arg(req, qv::platform::read_calling_window(req), caller)) co_return;
  reply_to_page(req.reply, co_await folder_uploads_list(std::move(caller)));
}

Awaitable<void> run_folder_uploads_add(CommandRequest req) {
  ShellWindow caller;
  std::string org, workspace;
  std::optional<std::string> folder_id, folder_name;
  // The || chain stops at the first read that fails, so the arguments are checked in the order
  // orgId, workspaceName, folderId, folderName, and only the first error is reported. The two
  // optional arguments may be absent.
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "orgId"), org) ||
      !take_arg(req, qv::platform::read_text_arg(req, "workspaceName"), workspace) ||
      !take_arg(req, qv::platform::read_optional_text_arg(req, "folderId"), folder_id) ||
      !take_arg(req, qv::platform::read_optional_text_arg(req, "folderName"), folder_name)) {
    co_return;
  }
  reply_to_page(req.reply,
                co_await folder_uploads_add(std::move(caller), std::move(org), std::move(workspace),
                                            std::move(folder_id), std::move(folder_name)));
}

Awaitable<void> run_folder_uploads_retarget(CommandRequest req) {
  ShellWindow caller;
  // Here id is a text key, as it is in remove, while read and done take id as an unsigned 64-bit
  // number.
  std::string id;
  std::optional<std::string> folder_id, folder_name;
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "id"), id) ||
      !take_arg(req, qv::platform::read_optional_text_arg(req, "folderId"), folder_id) ||
      !take_arg(req, qv::platform::read_optional_text_arg(req, "folderName"), folder_name)) {
    co_return;
  }
  reply_to_page(req.reply, co_await folder_uploads_retarget(std::move(caller), std::move(id),
                                                         std::move(folder_id),
                                                         std::move(folder_name)));
}

Awaitable<void> run_folder_uploads_remove(CommandRequest req) {
  ShellWindow caller;
  std::string id;
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "id"), id)) {
    co_return;
  }
  reply_to_page(req.reply, co_await folder_uploads_remove(std::move(caller), std::move(id)));
}

Awaitable<void> run_folder_uploads_pending(CommandRequest req) {
  ShellWindow caller;
  std::string org;
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "orgId"), org)) {
    co_return;
  }
  reply_to_page(req.reply, co_await folder_uploads_pending(std::move(caller), std::move(org)));
}

Awaitable<void> run_folder_uploads_read(CommandRequest req) {
  ShellWindow caller;
  std::string org;
  // The zeros are only placeholders: a successful read overwrites each one, and after a failed
  // read the entry returns before they are used.
  std::uint64_t id = 0, offset = 0, len = 0;
  // This entry checks no range on offset and len; they reach folder_uploads_read unchanged.
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "orgId"), org) ||
      !take_arg(req, qv::platform::read_u64_arg(req, "id"), id) ||
      !take_arg(req, qv::platform::read_u64_arg(req, "offset"), offset) ||
      !take_arg(req, qv::platform::read_u64_arg(req, "len"), len)) {
    co_return;
  }
  // id, offset and len are plain integers passed by value; only the strings and the window are
  // moved.
  reply_to_page(req.reply,
                co_await folder_uploads_read(std::move(caller), std::move(org), id, offset, len));
}

Awaitable<void> run_folder_uploads_done(CommandRequest req) {
  ShellWindow caller;
  std::string org;
  std::uint64_t id = 0;
  if (!take_arg(req, qv::platform::read_calling_window(req), caller) ||
      !take_arg(req, qv::platform::read_text_arg(req, "orgId"), org) ||
      !take_arg(req, qv::platform::read_u64_arg(req, "id"), id)) {
    co_return;
  }
  // done names the item by orgId and a numeric id, the same pair that read takes.
  reply_to_page(req.reply, co_await folder_uploads_done(std::move(caller), std::move(org), id));
}

}  // namespace qv::folder_watch
