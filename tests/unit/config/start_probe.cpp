// Runs the configuration thread as the program's start-up does, then reports on standard
// output. With the argument "bad-version", "bad-url" or "bad-dev-url" the thread builds from
// texts with that one constant broken; the process must then end with status 101.
#include <cstdio>
#include <cstring>

#include "config/embedded_context.h"

int main(int argc, char** argv) {
  using namespace qv::config;
  ConfigTexts texts = compiled_texts();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "bad-version") == 0) texts.product_version = "0.1";
  if (std::strcmp(mode, "bad-url") == 0) texts.app_url = "https://exa mple.com";
  if (std::strcmp(mode, "bad-dev-url") == 0) texts.dev_app_url = "http://[::1";
  EmbeddedContext context = run_configuration_thread(
      AssetTable{}, [&](std::optional<EmbeddedContext>& out, AssetTable& assets) {
        build_embedded_context_from(texts, out, assets);
      });
  std::printf("built %s %zu\n", context.settings.version.c_str(),
              context.access_policy->command_access.size());
  return 0;
}
