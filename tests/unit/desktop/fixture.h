#pragma once
// The desktop shell's tests: an application on the headless backend (the platform's test
// harness), an opener that records what it is handed, and the main window made as set-up does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../platform/harness.h"
#include "desktop/main_window.h"
#include "desktop/pages.h"
#include "platform/facilities/opener.h"

namespace qv::desktop::test {

using platform::test::Harness;
using platform::HeadlessBackend;

struct RecordingOpener : platform::OpenerService {
  Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    opened.push_back(url);
    if (with) opened.push_back("with " + *with);
    return {};
  }
  std::vector<std::string> opened;
};

// Registers a recording opener in the app and gives it.
inline std::shared_ptr<RecordingOpener> record_opener(const platform::AppContext& ctx) {
  auto opener = std::make_shared<RecordingOpener>();
  ctx.manage<platform::OpenerService>(opener);
  return opener;
}

// The main window on the boot page, as the set-up hook makes it.
inline ShellWindow make_main_window(const platform::AppContext& ctx) {
  auto window = create_main_window(ctx, boot_page_address());
  if (!window.ok()) ADD_FAILURE() << window.error();
  return window.ok() ? *window : ShellWindow(ctx, MAIN_WINDOW_LABEL);
}

}  // namespace qv::desktop::test
