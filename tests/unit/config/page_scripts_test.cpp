// The page scripts put into every page run without throwing, in the order the window shell
// puts them in, also against the global page interface as the page gets it: frozen. (A script
// that threw would stop at that point in every page load.) They run in Node with the little
// of a page that they touch at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "command_output.h"
#include "config/embedded_context.h"

namespace qv::config {
namespace {

// Evaluates each script in turn in one context; prints "ran <n>" or the first script's error.
constexpr const char* RUNNER = R"js(
const vm = require('vm');
const scripts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const noop = () => {};
class Element {}
const target = { addEventListener: noop, removeEventListener: noop };
const page = {
  Element, console,
  document: Object.assign({ readyState: 'loading', documentElement: null }, target),
  location: { host: 'app.quorvane.com', href: 'https://app.quorvane.com/' },
  navigator: { platform: 'Linux x86_64' },
  webkit: undefined,
  alert: noop, confirm: noop, open: noop,
};
page.window = Object.assign(page, target);
// The global page interface as the page sees it: frozen, every call answering nothing.
page.__SHELL__ = Object.freeze({
  core: Object.freeze({ invoke: () => new Promise(noop), addPluginListener: () => new Promise(noop) }),
  event: Object.freeze({ listen: () => new Promise(noop), unlisten: () => new Promise(noop) }),
  transformCallback: () => 1,
  __callback: noop,
});
const context = vm.createContext(page);
scripts.forEach((source, i) => {
  try {
    vm.runInContext(source, context, { filename: 'script-' + i + '.js' });
  } catch (e) {
    console.log('script ' + i + ' threw: ' + e);
    process.exit(1);
  }
});
console.log('ran ' + scripts.length);
)js";

using test_support::command_output;

TEST(PageScripts, FacilityScriptsRunAgainstTheFrozenPageInterface) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(::testing::TempDir()) / ("qv-page-scripts-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // The core script defines the interface itself; the facilities' scripts run against it.
  nlohmann::json scripts = nlohmann::json::array();
  for (std::size_t i = 1; i < GLOBAL_API_SCRIPTS.size(); ++i)
    scripts.push_back(std::string(*GLOBAL_API_SCRIPTS[i]));
  std::ofstream(folder / "scripts.json") << scripts.dump();
  std::ofstream(folder / "runner.js") << RUNNER;
  const std::string out = command_output("node '" + (folder / "runner.js").string() + "' '" +
                              (folder / "scripts.json").string() + "' 2>&1");
  EXPECT_EQ(out, "ran " + std::to_string(GLOBAL_API_SCRIPTS.size() - 1) + "\n");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::config
