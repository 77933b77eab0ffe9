// Runs the configuration thread as the program's start-up does, then reports on standard
// output. With the argument "bad-version", "bad-url" or "bad-dev-url" the thread builds from
// texts with that one constant broken; with "no-thread" the address space is capped so that
// no 8 MiB stack fits. The process must then end with status 101.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/embedded_context.h"

int main(int argc, char** argv) {
  using namespace qv::config;
  ConfigTexts texts = compiled_texts();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "bad-version") == 0) texts.product_version = "0.1";
  if (std::strcmp(mode, "bad-url") == 0) texts.app_url = "https://exa mple.com";
  if (std::strcmp(mode, "bad-dev-url") == 0) texts.dev_app_url = "http://[::1";
  if (std::strcmp(mode, "no-thread") == 0) {
    // Room for what is mapped now plus a little, not for another 8 MiB.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 2 * 1024 * 1024;
    rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  }
  EmbeddedContext context = run_configuration_thread(
      AssetTable{}, [&](std::optional<EmbeddedContext>& out, AssetTable& assets) {
        build_embedded_context_from(texts, out, assets);
      });
  std::printf("built %s %zu\n", context.settings.version.c_str(),
              context.access_policy->command_access.size());
  return 0;
}
