/*
 * Checks the record that the configuration build produces from the compiled-in texts: settings,
 * plugin settings, package metadata, assets, icons, global page scripts and the access policy.
 * Most tests build a fresh record through built(), or through build_embedded_context_from with a
 * changed copy of compiled_texts(). Spoiled texts must throw ConfigurationError and leave the
 * output optional empty. Other tests run the build on the configuration thread, and launch a probe
 * program through popen to show that a bad constant ends start-up with exit status 101 and one
 * fixed stderr line.
 */
#include "config/embedded_context.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/window_icon.h"

namespace qv::config {
namespace {

using ::testing::ElementsAre;

// Each call builds a separate record with its own empty asset table, so tests share no state.
EmbeddedContext built() {
  std::optional<EmbeddedContext> out;
  AssetTable assets;
  build_embedded_context_entry(out, assets);
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(Settings, CompiledConstants) {
  EXPECT_EQ(PRODUCT_NAME, "Quorvane");
  EXPECT_EQ(PRODUCT_VERSION, "0.1.2");
  EXPECT_EQ(BUNDLE_IDENTIFIER, "app.quorvane.desktop");
  EXPECT_EQ(DEEP_LINK_SCHEME, "quorvane");
  // The origins have no trailing "/", and the host is the origin's host.
  EXPECT_EQ(APP_URL.substr(0, 8), "https://");
  EXPECT_NE(APP_URL.back(), '/');
  EXPECT_NE(DEV_APP_URL.back(), '/');
  auto app = parse_url(APP_URL);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->hostname(), APP_HOST);
  EXPECT_EQ(app->origin(), APP_URL);
  auto dev = parse_url(DEV_APP_URL);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->protocol(), "http:");
  EXPECT_EQ(dev->port(), "5177");
  ASSERT_EQ(UPDATE_ENDPOINTS.size(), 1u);
  EXPECT_EQ(UPDATE_ENDPOINTS[0], std::string(APP_URL) + "/desktop/latest.json");
  EXPECT_EQ(UPDATE_PUBLIC_KEY.size(), 152u);
}

TEST(EmbeddedContext, SettingsAndSections) {
  EmbeddedContext c = built();
  const AppSettings& s = c.settings;
  EXPECT_FALSE(s.schema.has_value());
  EXPECT_EQ(s.display_name, "Quorvane");
  EXPECT_EQ(s.binary_name, "Quorvane");
  // Comparing data() pointers shows the two names are separate strings even though their text is
  // equal.
  EXPECT_NE(s.display_name.data(), s.binary_name.data());
  EXPECT_EQ(s.version, "0.1.2");
  EXPECT_EQ(s.identifier, "app.quorvane.desktop");
  EXPECT_TRUE(s.app.expose_global_api);
  EXPECT_TRUE(s.app.windows.empty());
  EXPECT_FALSE(s.app.security_policy || s.app.dev_security_policy || s.app.tray_icon || s.app.isolation_page);
  EXPECT_TRUE(s.app.headers.empty());
  EXPECT_TRUE(s.app.capabilities.empty());
  // href() of a bare origin gains a trailing slash, so the expected text is the origin plus "/".
  EXPECT_EQ(s.build.frontend_url.href(), std::string(APP_URL) + "/");
  EXPECT_EQ(s.build.development_url.href(), std::string(DEV_APP_URL) + "/");
  EXPECT_THAT(s.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"));
  EXPECT_EQ(s.bundle.minimum_macos_version, "10.13");
  EXPECT_EQ(s.bundle.disk_image.window_width, 660u);
  EXPECT_EQ(s.bundle.disk_image.window_height, 400u);
  EXPECT_EQ(s.bundle.disk_image.app_x, 180);
  EXPECT_EQ(s.bundle.disk_image.applications_link_x, 480);
  for (const auto& files : s.bundle.files) EXPECT_TRUE(files.empty());
}

TEST(EmbeddedContext, PluginSettingsHoldExactlyTwoEntries) {
  EmbeddedContext c = built();
  const auto& p = c.settings.plugin_settings;
  ASSERT_EQ(p.size(), 2u);
  // dump() compares the serialised text exactly, unlike the json equality used for updater below.
  EXPECT_EQ(p.at("deep-link").dump(), R"({"desktop":{"schemes":["quorvane"]}})");
  nlohmann::json updater = {{"endpoints", {std::string(APP_URL) + "/desktop/latest.json"}},
                            {"pubkey", std::string(UPDATE_PUBLIC_KEY)}};
  EXPECT_EQ(p.at("updater"), updater);
  // Only deep-link and updater carry settings. The other facilities must have no entry at all, not
  // an empty one.
  for (const char* other : {"single-instance", "opener", "notifications", "dialog", "autostart", "window-state"})
    EXPECT_EQ(p.count(other), 0u) << other;
}

TEST(EmbeddedContext, PackageMetadataAndVersion) {
  EmbeddedContext c = built();
  EXPECT_EQ(c.package.name, "Quorvane");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 1, 2, "", ""}));
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "Quorvane desktop app");
  EXPECT_EQ(c.package.package_name, "quorvane-desktop");
}

TEST(EmbeddedContext, AssetsIconsAndScripts) {
  EmbeddedContext c = built();
  ASSERT_NE(c.assets, nullptr);
  // The asset table passed in is empty, so every lookup returns null, including the empty path and
  // the root.
  for (const char* path : {"", "/", "index.html", "/login", "icons/32x32.png"}) {
    EXPECT_EQ(c.assets->get(path), nullptr) << path;
    EXPECT_EQ(c.assets->hashes_for_page(path), nullptr) << path;
  }
  EXPECT_TRUE(c.assets->global_hashes.empty());
  ASSERT_TRUE(c.default_window_icon.has_value());
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  // 32 × 32 pixels at 4 bytes each gives 4096 bytes. The pointer check shows the icon refers to
  // the compiled-in array itself.
  EXPECT_EQ(c.default_window_icon->size, 4096u);
  EXPECT_EQ(c.default_window_icon->rgba, WINDOW_ICON_RGBA.data());
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());
  ASSERT_TRUE(c.global_api_scripts.has_value());
  ASSERT_EQ(c.global_api_scripts->size(), 7u);
  // These are the same 132 keys the access policy test expects.
  EXPECT_EQ(c.access_policy->command_access.size(), 132u);
  // The list is the compiled-in files, in order.
  const char* files[] = {"core", "facilities/autostart", "facilities/deep-link", "facilities/dialog",
                         "facilities/opener", "facilities/updater", "facilities/window-state"};
  for (size_t i = 0; i < 7; ++i) {
    // The file is read in binary mode so its bytes are compared unchanged. The data() check shows
    // each record string shares the compiled-in GLOBAL_API_SCRIPTS storage.
    std::ifstream f(std::string(QV_SOURCE_DIR) + "/src/platform/js/" + files[i] + ".js", std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ((*c.global_api_scripts)[i], text.str()) << files[i];
    EXPECT_EQ(GLOBAL_API_SCRIPTS[i]->data(), (*c.global_api_scripts)[i].data());
  }
  // The facility scripts each extend the global page interface when it is present.
  const char* properties[] = {"autostart", "deepLink", "dialog", "opener", "updater", "windowState"};
  for (size_t i = 0; i < 6; ++i) {
    // Index i + 1 skips core at index 0, so facility i is paired with property i. For example, i =
    // 1 reads facilities/deep-link and looks for shell.deepLink.
    std::string_view script = (*c.global_api_scripts)[i + 1];
    EXPECT_NE(script.find("__SHELL__"), std::string_view::npos) << i;
    EXPECT_NE(script.find(std::string("shell.") + properties[i]), std::string_view::npos) << i;
  }
}

// The window icon is the decoded icons/32x32.png: compare with an independent decoder.
TEST(EmbeddedContext, WindowIconIsThePngDecoded) {
  // The external convert command writes raw 8-bit RGBA to stdout. The buffer holds twice the
  // expected 4096 bytes, so surplus output shows up as n != 4096.
  std::string cmd = std::string("convert '") + QV_SOURCE_DIR + "/icons/32x32.png' -depth 8 rgba:-";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<unsigned char> pixels(8192);
  size_t n = fread(pixels.data(), 1, pixels.size(), p);
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(n, 4096u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 4096, WINDOW_ICON_RGBA.begin()));
  // The mark is drawn in #ededf0 on the dark rounded square (#1e1e24); every opaque pixel is
  // one of the two or a blend of them; the corners, outside the square, are transparent.
  size_t mark = 0, square = 0;
  // Steps one pixel (4 bytes) at a time and skips any pixel that is not fully opaque. Red and blue
  // must lie between the two colours, and exact matches of each colour are counted.
  for (size_t i = 0; i < 4096; i += 4) {
    if (WINDOW_ICON_RGBA[i + 3] != 255) continue;
    const unsigned r = WINDOW_ICON_RGBA[i], b = WINDOW_ICON_RGBA[i + 2];
    EXPECT_TRUE(r >= 0x1e && r <= 0xed && b >= 0x24 && b <= 0xf0) << i / 4;
    mark += r == 0xed && b == 0xf0;
    square += r == 0x1e && b == 0x24;
  }
  EXPECT_GT(mark, 60u);
  EXPECT_GT(square, 300u);
  EXPECT_EQ(WINDOW_ICON_RGBA[3], 0);  // corner
}

TEST(EmbeddedContext, AssetTableIsTakenOver) {
  AssetTable assets;
  // A non-empty table handed to the build is reachable afterwards through the record's assets,
  // still holding its 3 bytes.
  assets.files["a.html"] = {1, 2, 3};
  std::optional<EmbeddedContext> out;
  build_embedded_context(out, assets);
  ASSERT_TRUE(out.has_value());
  ASSERT_NE(out->assets->get("a.html"), nullptr);
  EXPECT_EQ(out->assets->get("a.html")->size(), 3u);
}

// The development origin is a caller of the policy only in a development build; the web
// origin and the application's own pages are callers in either.
TEST(EmbeddedContext, DevelopmentOriginOnlyInADevelopmentBuild) {
  const std::string dev = std::string(DEV_APP_URL);
  const std::string app = std::string(APP_URL);
  struct Page {
    std::string url;
    bool release, development;
  };
  // Each page states whether it is admitted in a release build and in a development build. Only
  // the development origin's pages differ between the two.
  const Page pages[] = {
      {app + "/library?x#y", true, true},
      {dev + "/", false, true},
      {dev + "/albums?sort=date#top", false, true},
      {"http://127.0.0.1:5177/", false, false},
      {"https://www." + std::string(APP_HOST) + "/", false, false},
  };
  for (bool development : {false, true}) {
    SCOPED_TRACE(development ? "development build" : "release build");
    ConfigTexts texts = compiled_texts();
    // This flag is the only difference between the two builds. It decides whether each key gets
    // the third, development-origin entry.
    texts.development_origin = development;
    std::optional<EmbeddedContext> out;
    AssetTable assets;
    build_embedded_context_from(texts, out, assets);
    ASSERT_TRUE(out.has_value());
    for (const auto& [key, entries] : out->access_policy->command_access) {
      ASSERT_EQ(entries.size(), development ? 3u : 2u) << key;
      EXPECT_EQ(std::get<RemoteOrigin>(entries[1].context).text, app) << key;
      if (development) {
        EXPECT_EQ(std::get<RemoteOrigin>(entries[2].context).text, dev) << key;
      }
    }
    // The development URL is part of the settings either way.
    EXPECT_EQ(out->settings.build.development_url.href(), dev + "/");
    auto admit = make_admission(*out);
    for (const auto& page : pages)
      for (const char* key : {"app_version", "plugin:autostart|enable", "plugin:notifications|notify"})
        EXPECT_EQ(admit(key, "main", page.url), development ? page.development : page.release)
            << key << " from " << page.url;
  }
  // This build's record follows its setting.
  EXPECT_EQ(built().access_policy->command_access.at("app_version").size(), DEVELOPMENT_ORIGIN ? 3u : 2u);
}

// Each case spoils one text, and the build must throw and leave out empty. The spoiled texts are a
// two-part version, a leading zero, a URL with a space, a URL without a scheme and an unclosed
// IPv6 bracket.
TEST(EmbeddedContext, TextThatDoesNotParseIsFatal) {
  struct Case {
    const char* what;
    void (*spoil)(ConfigTexts&);
  } cases[] = {
      {"version", [](ConfigTexts& t) { t.product_version = "0.1"; }},
      {"version with leading zero", [](ConfigTexts& t) { t.product_version = "0.01.2"; }},
      {"release URL", [](ConfigTexts& t) { t.app_url = "https://exa mple.com"; }},
      {"release URL without scheme", [](ConfigTexts& t) { t.app_url = "app.quorvane.com"; }},
      {"development URL", [](ConfigTexts& t) { t.dev_app_url = "http://[::1"; }},
      // The development origin's pattern is compiled only in a development build.
      {"origin pattern", [](ConfigTexts& t) {
         t.dev_app_url = "http://localhost:5177/:p";
         t.development_origin = true;
       }},
  };
  for (const auto& c : cases) {
    ConfigTexts texts = compiled_texts();
    c.spoil(texts);
    std::optional<EmbeddedContext> out;
    AssetTable assets;
    EXPECT_THROW(build_embedded_context_from(texts, out, assets), ConfigurationError) << c.what;
    EXPECT_FALSE(out.has_value()) << c.what;
  }
}

// The body reads its own thread's stack size through the GNU pthread_getattr_np, which must be at
// least CONFIGURATION_STACK_SIZE. run_configuration_thread then returns the record the body
// filled.
TEST(ConfigurationThread, BuildsOnABigStackAndHandsTheRecordBack) {
  size_t stack = 0;
  EmbeddedContext c = run_configuration_thread(AssetTable{}, [&](std::optional<EmbeddedContext>& out, AssetTable& a) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    build_embedded_context_entry(out, a);
  });
  EXPECT_GE(stack, CONFIGURATION_STACK_SIZE);
  EXPECT_EQ(c.settings.version, "0.1.2");
}

TEST(ConfigurationThreadDeathTest, FailedBodyEndsTheProcessWith101) {
  // The threadsafe style re-executes the test binary for the death test, which suits code that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bad = [](std::optional<EmbeddedContext>& out, AssetTable& a) {
    ConfigTexts t = compiled_texts();
    t.product_version = "not-a-version";
    build_embedded_context_from(t, out, a);
  };
  // EXPECT_EXIT treats the expected stderr text as a regular expression, so the fixed line is
  // matched as a pattern.
  EXPECT_EXIT(run_configuration_thread(AssetTable{}, bad), ::testing::ExitedWithCode(101),
              std::string(CONFIGURATION_FAILED_LINE));
}

struct ProcessResult {
  int status = -1;
  std::string out, err;
};

// The probe's stdout is captured through the pipe and its stderr goes to a temp file named per
// mode. status is the exit code, or -1 when the probe could not start or did not exit normally.
ProcessResult run_probe(const std::string& mode) {
  std::string err_file = ::testing::TempDir() + "probe-stderr-" + mode;
  std::string cmd = std::string("'") + QV_START_PROBE + "' " + mode + " 2>'" + err_file + "'";
  ProcessResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(err_file);
  std::stringstream ss;
  ss << f.rdbuf();
  r.err = ss.str();
  return r;
}

// Each bad mode must exit with 101, print exactly the fixed line and leave stdout empty.
TEST(ConfigurationThreadProcess, BadConstantEndsStartUpWith101AndTheFixedLine) {
  for (const char* mode : {"bad-version", "bad-url", "bad-dev-url"}) {
    SCOPED_TRACE(mode);
    ProcessResult r = run_probe(mode);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, std::string(CONFIGURATION_FAILED_LINE) + "\n");
    EXPECT_EQ(r.out, "");  // start-up went no further
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ProcessResult no_thread = run_probe("no-thread");
  EXPECT_EQ(no_thread.status, 101);
  EXPECT_EQ(no_thread.err, std::string(THREAD_START_FAILED) + "\n");
  EXPECT_EQ(no_thread.out, "");
#endif
  ProcessResult ok = run_probe("good");
  EXPECT_EQ(ok.status, 0);
  // The good probe prints the version and the command count, which must be 0.1.2 and 132.
  EXPECT_EQ(ok.out, "built 0.1.2 132\n");
  EXPECT_EQ(ok.err, "");
}

}  // namespace
}  // namespace qv::config
