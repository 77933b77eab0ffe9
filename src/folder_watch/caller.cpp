#include <string>
#include <utility>

#include "config/settings.h"
#include "folder_watch/commands.h"
#include "support/url.h"

namespace qv::folder_watch {

namespace {
Result<void> refused() { return make_error(std::string(NOT_ALLOWED)); }
}  // namespace

Result<void> check_caller(const ShellWindow& caller) {
  if (caller.label() != MAIN_WINDOW_LABEL) return refused();
  // Asked on the UI thread; this thread waits for the answer.
  Result<std::string> url_text = qv::platform::page_current_url(caller);
  if (!url_text.ok()) return refused();
  std::optional<qv::Url> url = qv::parse_url(url_text.value());
  if (!url) return refused();
  const qv::UrlRecord& r = url->record;
  if (r.scheme != "https") return refused();
  // The parser drops the default port, so only a port other than 443 is left here.
  if (r.port) return refused();
  // A domain host is lower-cased by the parser.
  if (!r.host || r.host->text != qv::config::APP_HOST) return refused();
  return {};
}

}  // namespace qv::folder_watch
