// Check + download + verify of a 200 MiB update package from the https server on this
// program's own loopback, against the floor measured in the same run: `curl -o /dev/null` of
// the same URL plus `minisign -V` of the same file. Also the download's peak memory against
// the package size. Prints the best of several rounds and the two ratios.
//
//   sudo build/bench/app_update/app_update_download_bench [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>

#include "../../tests/unit/platform/updater_origin.h"
#include "app_update/ready_update.h"
#include "platform/app.h"
#include "platform/facilities/updater.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace {

using namespace uptest;
namespace pf = qv::platform;
namespace au = qv::app_update;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PACKAGE_BYTES = 200u * 1024 * 1024;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Origin& server = origin();
  server.SetUp();

  TempFolder tmp("qv-update-bench");
  Signer signer(tmp / "keys");
  const fs::path package = server.www() / "pkg" / "q.tar.gz";
  {
    std::string bytes(PACKAGE_BYTES, '\0');
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    write_file(package, bytes);
  }
  const std::string signature = signer.sign(package, "timestamp:1\tversion:0.1.3");
  const std::string url = std::string(ORIGIN) + "/pkg/q.tar.gz";
  server.put("desktop/latest.json",
             nlohmann::json({{"version", "0.1.3"},
                             {"platforms", {{"darwin-x86_64-app", {{"url", url}, {"signature", signature}}}}}})
                 .dump());
  const fs::path bundle = make_bundle(tmp / "Applications", "old");

  pf::UpdaterOptions options;
  options.executable = bundle / "Contents" / "MacOS" / "quorvane-desktop";
  pf::AppBuilder builder;
  builder.register_plugin(pf::make_updater_plugin(
      {{"endpoints", {std::string(ORIGIN) + "/desktop/latest.json"}}, {"pubkey", signer.public_key()}}, options));
  builder.set_admission(pf::testing::admit_all());
  auto backend = std::make_shared<pf::HeadlessBackend>();
  auto app = pf::build_app(backend, std::move(builder), {"bench.quorvane.updates", "Quorvane", "0.1.2", true, {}});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const pf::AppContext ctx = app->context();

  double best_updater = 1e9, best_floor = 1e9, peak_ratio = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // The floor: the command-line client into nothing, then the reference verifier.
    auto start = Clock::now();
    auto curl = run({"curl", "-sS", "-o", "/dev/null", url});
    auto verify = run({"minisign", "-V", "-q", "-p", signer.pub_file().string(), "-m", package.string(),
                       "-x", Signer::sig_file(package).string()});
    const double floor = seconds_since(start);
    if (curl.status != 0 || verify.status != 0) {
      std::fprintf(stderr, "floor failed: %s %s\n", curl.output.c_str(), verify.output.c_str());
      return 1;
    }

    // The updater: one check that downloads and verifies, the package kept in memory.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const long rss_before = status_kib("VmRSS:");
    std::promise<qv::Result<bool>> done;
    start = Clock::now();
    pf::start_task([&]() -> pf::Awaitable<void> {
      auto r = co_await au::check_and_download(ctx);
      done.set_value(std::move(r));
    });
    auto result = done.get_future().get();
    const double updater = seconds_since(start);
    const long peak = status_kib("VmHWM:");
    if (!result.ok() || !*result) {
      std::fprintf(stderr, "check failed: %s\n", result.ok() ? "nothing offered" : result.error().c_str());
      return 1;
    }
    (void)au::READY_UPDATE.take();
    const double grown = static_cast<double>(peak - rss_before) * 1024.0 / PACKAGE_BYTES;
    std::printf("round %d: updater %.3f s, floor %.3f s, peak growth %.3f x package\n", round + 1, updater,
                floor, grown);
    best_updater = std::min(best_updater, updater);
    best_floor = std::min(best_floor, floor);
    peak_ratio = std::min(peak_ratio, grown);
  }
  std::printf("check+download+verify / (curl -o /dev/null + minisign -V), best of %d: %.3f (goal <= 1.2)\n",
              rounds, best_updater / best_floor);
  std::printf("download peak memory / package size: %.3f (goal <= 1.1)\n", peak_ratio);
  std::fflush(stdout);
  std::_Exit(0);
}
