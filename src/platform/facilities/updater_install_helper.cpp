#include "platform/facilities/updater_install_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/facilities/updater_bundle.h"
#include "platform/facilities/updater_minisign.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/semver.h"
#include "support/text.h"

namespace qv::platform::updater {

int run_install_helper(int argc, char** argv, const std::filesystem::path& self, std::string_view public_key) {
  // The one line of a failure goes to standard error, where pkexec leaves the caller's; the
  // caller answers its own text.
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", format_text(INSTALL_HELPER_FAILURE, {text}).c_str());
    std::fflush(stderr);
    return INSTALL_HELPER_FAILED;
  };
  // Nothing of the tree is writable by others, whatever the caller's mask.
  ::umask(022);
  if (argc != 3) return fail("usage: " + std::string(INSTALL_HELPER_NAME) + " <version> <signature>");
  // Only the bundle this program lies in, which is root's: the caller names no path.
  auto bundle = bundle_path_for(self);
  if (!bundle) return fail(bundle.error());
  recover_interrupted_installs(*bundle);
  qv::Bytes package;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    package.insert(package.end(), buf, buf + n);
  }
  auto version = parse_semver(argv[1]);
  if (!version) return fail("the announced version `" + lossy_utf8(argv[1]) + "` is not a semantic version");
  // The same check as the download's, here on the bytes that are installed.
  auto comment = verify_minisign(package, argv[2], public_key);
  if (!comment) return fail(comment.error());
  if (auto v = check_signed_version(*comment, *version); !v) return fail(v.error());
  if (auto r = install_bundle(*bundle, package); !r) return fail(r.error());
  return 0;
}

}  // namespace qv::platform::updater
