// One update check with its download, as app_update_check runs it against the https update
// server: what the manifest offers against the running 0.1.2, the texts of every failure, the
// pending-update slot, the event and the lock that keeps checks apart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update_harness.h"

namespace {

using namespace uptest;

// Each release against the running 0.1.2: the reply, whether the package was fetched.
TEST(UpdateCheck, WhatTheManifestOffersAgainstTheRunningVersion) {
  // One harness serves every case; only the update server and the slot are reset between cases.
  UpdateHarness h;
  // A second key in its own folder, apart from the harness's configured key; only the "another
  // key" row signs with it.
  Signer stranger(h.tmp / "stranger");
  using R = UpdateHarness::Release;
  // Each row publishes one release. A row can have fetched true with an error reply: the
  // wrong-version and wrong-key rows download the package before they fail. Rows whose platform
  // key doesn't match fail before any download.
  struct Case {
    const char* what;
    R release;
    std::string reply;  // "true", "false" or the error text
    bool fetched;
  } cases[] = {
      {"equal", R{.version = "0.1.2"}, "false", false},
      {"lower", R{.version = "0.0.9"}, "false", false},
      {"pre-release of the same", R{.version = "0.1.2-beta"}, "false", false},
      {"pre-release of the next", R{.version = "0.1.3-beta"}, "true", true},
      {"leading v", R{.version = "v0.1.3"}, "true", true},
      {"short platform key", R{.platforms = {"darwin-x86_64"}}, "true", true},
      {"top-level url and signature", R{.platforms = {}}, "true", true},
      {"legacy signature", R{.legacy = true}, "true", true},
      {"signed for the announced version", R{.signed_version = "0.1.3"}, "true", true},
      {"signed for another version", R{.signed_version = "0.1.4"},
       "The update was signed for version 0.1.4 but the update endpoint announced version 0.1.3. The "
       "endpoint response may have been tampered with to force installing a different release.",
       true},
      {"another key", R{.signed_by = &stranger},
       "The signature was created with a different key than the one provided", true},
      {"another processor, newer", R{.platforms = {"darwin-aarch64"}},
       "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the "
       "response `platforms` object",
       false},
      {"another processor, older", R{.version = "0.0.1", .platforms = {"darwin-aarch64"}},
       "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the "
       "response `platforms` object",
       false},
  };
  // Clearing the slot before each case matters: a value left by an earlier "true" row would make
  // the check answer true without asking the server.
  for (const auto& c : cases) {
    origin().clear();
    (void)au::READY_UPDATE.take();
    // events() counts every event since the harness was built, so only the difference belongs to
    // this case.
    const int events_before = h.events();
    // The package path comes from the marker and the version, e.g. "/pkg/new-0.1.3.tar.gz" for the
    // default release, "/pkg/new-0.0.9.tar.gz" for the "lower" row.
    const std::string package = h.publish(c.release);
    auto r = h.call("main", "app_update_check");
    // One string covers both kinds of reply: the JSON text for answers, the error text for
    // failures.
    const std::string got = r.kind == pf::PageReply::Kind::Json ? r.json_text : r.error;
    EXPECT_EQ(got, c.reply) << c.what;
    EXPECT_EQ(origin().requests(MANIFEST_PATH), 1) << c.what;
    EXPECT_EQ(origin().requests(package), c.fetched ? 1 : 0) << c.what;
    // Only a "true" reply fills the slot and sends one event; "false" and every error leave both
    // alone.
    const bool stored = c.reply == "true";
    EXPECT_EQ(au::READY_UPDATE.holds_value(), stored) << c.what;
    EXPECT_EQ(h.events() - events_before, stored ? 1 : 0) << c.what;
  }
}

// A single check makes exactly two requests, the manifest first and then the package, each with
// its own Accept header.
TEST(UpdateCheck, RequestsCarryTheirHeadersAndTheDownloadIsKept) {
  UpdateHarness h;
  const std::string package = h.publish({});
  EXPECT_EQ(json_text(h.call("main", "app_update_check")), "true");
  auto log = origin().request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], MANIFEST_PATH);
  EXPECT_EQ(log[0]["accept"], "application/json");
  EXPECT_EQ(log[1]["path"], package);
  EXPECT_EQ(log[1]["accept"], "application/octet-stream");
  for (const auto& r : log) EXPECT_EQ(r["user_agent"], pf::UPDATER_USER_AGENT);
  // Downloaded, not installed: the bytes wait in the slot exactly as they came.
  auto ready = au::READY_UPDATE.take();
  ASSERT_TRUE(ready.has_value());
  auto* downloaded = std::get_if<au::Downloaded>(&*ready);
  ASSERT_NE(downloaded, nullptr);
  // The server's files lie under www() without the path's leading slash, so "/pkg/x" is read from
  // www()/"pkg/x".
  const std::string served = read_file(origin().www() / package.substr(1));
  EXPECT_EQ(std::string(downloaded->bytes.begin(), downloaded->bytes.end()), served);
  EXPECT_EQ(qv::version_text(downloaded->update.version), "0.1.3");
  // The check downloaded but touched nothing in the bundle.
  EXPECT_EQ(h.marker(), "old");
}

// Answers of the server that are no manifest, with the texts the page gets.
TEST(UpdateCheck, ServerAnswersThatOfferNothingOrFail) {
  UpdateHarness h;
  // Relative name of the manifest on the server. Each case adds files named after it with a suffix
  // such as .status or .redirect to change how it is answered.
  const std::string manifest = std::string(MANIFEST_PATH).substr(1);
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string reply;
  } cases[] = {
      {"204", [&] { origin().put(manifest + ".status", "204"); }, "false"},
      {"500", [&] { origin().put(manifest + ".status", "500"); },
       "Could not fetch a valid release JSON from the remote"},
      {"404", [&] {}, "Could not fetch a valid release JSON from the remote"},
      {"not JSON", [&] { origin().put(manifest, "<html>oops</html>"); }, "error decoding response body"},
      {"no version", [&] { origin().put(manifest, R"({"url":"https://x.example/p","signature":"s"})"); },
       "missing field `version`"},
      {"a word for a date",
       [&] { origin().put(manifest, R"({"version":"1.0.0","pub_date":"soon","url":"https://x.example/p","signature":"s"})"); },
       "invalid value for `pub_date`: expected a digit in the year"},
      {"package missing", [&] { h.publish({}); origin().remove("pkg/new-0.1.3.tar.gz"); },
       "`Download request failed with status: 404 Not Found`"},
      {"package cut short",
       [&] {
         // publish() is needed first because clear() at the top of the loop removed the release;
         // the empty .cut file marks the package to be cut short.
         h.publish({});
         origin().put("pkg/new-0.1.3.tar.gz.cut", "");
       },
       "request or response body error for url (https://app.quorvane.test/pkg/new-0.1.3.tar.gz)"},
      {"package 404 cut before its first byte",
       [&] {
         // A 404 status with the body also cut still yields the status text, not the body error.
         h.publish({});
         origin().remove("pkg/new-0.1.3.tar.gz");
         origin().put("pkg/new-0.1.3.tar.gz.status", "404");
         origin().put("pkg/new-0.1.3.tar.gz.cut", "");
       },
       "`Download request failed with status: 404 Not Found`"},
      // The plain http server holds the same files: only the refusal keeps the client off it.
      {"package URL over plain http",
       [&] {
         // Only the first occurrence of ORIGIN is replaced. With one platform key that is the
         // package url, which now points at the plain http server.
         h.publish({});
         std::string m = read_file(origin().www() / manifest);
         m.replace(m.find(ORIGIN), std::string(ORIGIN).size(), PLAIN_ORIGIN);
         origin().put(manifest, m);
       },
       "builder error for url (http://app.quorvane.test/pkg/new-0.1.3.tar.gz)"},
      {"package redirected to plain http",
       [&] {
         // A copy of the package on the plain server, and a redirect from the https package to it.
         const std::string package = h.publish({}).substr(1);
         origin().put("pkg/plain.tar.gz", read_file(origin().www() / package));
         origin().put(package + ".redirect", std::string(PLAIN_ORIGIN) + "/pkg/plain.tar.gz");
       },
       "error following redirect for url (https://app.quorvane.test/pkg/new-0.1.3.tar.gz)"},
      {"manifest redirected to plain http",
       [&] {
         // The same redirect trick, applied to the manifest this time.
         h.publish({});
         origin().put("desktop/plain.json", read_file(origin().www() / manifest));
         origin().put(manifest + ".redirect", std::string(PLAIN_ORIGIN) + "/desktop/plain.json");
       },
       "error following redirect for url (" + MANIFEST_URL + ")"},
  };
  // The "404" row serves nothing: clear() leaves the manifest absent. None of the rows can fill
  // the slot, so it is not reset here.
  for (const auto& c : cases) {
    origin().clear();
    c.serve();
    auto r = h.call("main", "app_update_check");
    EXPECT_EQ(r.kind == pf::PageReply::Kind::Json ? r.json_text : r.error, c.reply) << c.what;
    EXPECT_FALSE(au::READY_UPDATE.holds_value()) << c.what;
    // Not one request, redirect or direct, reached the plain http server.
    EXPECT_EQ(origin().plain_requests(), 0) << c.what;
  }
  EXPECT_EQ(h.events(), 0);
}

// Several endpoints, tried in order.
TEST(UpdateCheck, EndpointsInOrder) {
  // Port 1 on the same host refuses the connection, which gives the "error sending request" text.
  const std::string unreachable = "https://app.quorvane.test:1/desktop/latest.json";
  const std::string second = std::string(ORIGIN) + "/second.json";
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    // serve gets the harness because each case builds its own, with its own endpoint list.
    std::function<void(UpdateHarness&)> serve;
    std::string reply;
  } cases[] = {
      {"unreachable alone", {unreachable}, [](UpdateHarness&) {},
       "error sending request for url (" + unreachable + ")"},
      {"unreachable, then a manifest", {unreachable, MANIFEST_URL}, [](UpdateHarness& h) { h.publish({}); }, "true"},
      {"500, then a manifest", {second, MANIFEST_URL},
       [](UpdateHarness& h) {
         h.publish({});
         // A 500 from the first endpoint passes the check on to the next.
         origin().put("second.json.status", "500");
       },
       "true"},
      {"500 cut before its first byte, then a manifest", {second, MANIFEST_URL},
       [](UpdateHarness& h) {
         h.publish({});
         origin().put("second.json.status", "500");
         origin().put("second.json.cut", "");
       },
       "true"},
      {"an invalid manifest, then a valid one", {second, MANIFEST_URL},
       [](UpdateHarness& h) {
         h.publish({});
         origin().put("second.json", "{}");
       },
       "true"},
      {"a valid manifest, then an invalid one is never asked", {MANIFEST_URL, second},
       [](UpdateHarness& h) {
         // second.json is invalid, but the first endpoint's valid manifest ends the check before
         // it is asked.
         h.publish({});
         origin().put("second.json", "{}");
       },
       "true"},
      {"unreachable, then 500: the error is kept", {unreachable, second},
       [](UpdateHarness&) { origin().put("second.json.status", "500"); },
       "error sending request for url (" + unreachable + ")"},
      {"an invalid manifest last", {MANIFEST_URL, second},
       [](UpdateHarness&) { origin().put("second.json", R"({"version":"1.0.0"})"); },
       "the `url` field was not set on the updater response"},
      {"204 ends the check", {second, MANIFEST_URL},
       [](UpdateHarness& h) {
         // A 204 ends the check with "false" even though the next endpoint has a release.
         h.publish({});
         origin().put("second.json.status", "204");
       },
       "false"},
      {"template variables", {std::string(ORIGIN) + "/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}.json"},
       [](UpdateHarness&) { origin().put("darwin/x86_64/app/0.1.2.json.status", "204"); }, "false"},
  };
  // As the rows show, when every endpoint fails the reply carries the first failure's text if a
  // request could not be sent. Otherwise it carries the last endpoint's error.
  for (const auto& c : cases) {
    // Endpoints are fixed when the harness is built, and each constructor also clears the server
    // and the slot.
    UpdateHarness h(HarnessOptions{c.endpoints});
    c.serve(h);
    auto r = h.call("main", "app_update_check");
    EXPECT_EQ(r.kind == pf::PageReply::Kind::Json ? r.json_text : r.error, c.reply) << c.what;
  }
  // Checked after the loop: the template row runs last, so its count survives. {{target}},
  // {{arch}}, {{bundle_type}} and {{current_version}} become darwin, x86_64, app and 0.1.2.
  EXPECT_EQ(origin().requests("/darwin/x86_64/app/0.1.2.json"), 1);
}

TEST(UpdateCheck, UpdaterThatCannotBeOpened) {
  {
    UpdateHarness h(HarnessOptions{.endpoints = {}});
    EXPECT_EQ(error_text(h.call("main", "app_update_check")), "Updater does not have any endpoints set.");
  }
  // The executable lies outside any bundle, so no place to extract the package can be found.
  UpdateHarness h(HarnessOptions{.in_bundle = false});
  EXPECT_EQ(error_text(h.call("main", "app_update_check")), "Failed to determine updater package extract path.");
}

TEST(UpdateCheck, WaitingUpdateIsAnnouncedAgainWithoutARequest) {
  UpdateHarness h;
  h.publish({});
  // The first round stores an Installed value directly, the second a Downloaded one from a real
  // check. The slot is emptied at the end of each round so that the second round's check really
  // fetches.
  for (bool installed : {true, false}) {
    if (installed) {
      au::READY_UPDATE.store(au::Installed{});
    } else {
      ASSERT_EQ(json_text(h.call("main", "app_update_check")), "true");
    }
    // From here on, each check answers from the slot: no new request, but one event per check.
    const int requests = static_cast<int>(origin().request_log().size());
    const int events = h.events();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(json_text(h.call("main", "app_update_check")), "true");
    EXPECT_EQ(static_cast<int>(origin().request_log().size()), requests);
    EXPECT_EQ(h.events(), events + 2);
    EXPECT_EQ(json_text(h.call("main", "app_update_ready")), "true");
    (void)au::READY_UPDATE.take();
  }
}

// Two checks asked at once while a release is on the server: one download, two answers true,
// two events.
TEST(UpdateCheck, TwoChecksAtOnceDownloadOnce) {
  UpdateHarness h;
  const std::string package = h.publish({});
  // The .gate file holds the package's answer open until it is removed.
  origin().put(package.substr(1) + ".gate", "");
  const auto first = h.send("main", "app_update_check");
  // Once the package is requested, the first check holds the check lock inside its download.
  ASSERT_TRUE(h.backend->run_until([&] { return origin().requests(package) == 1; }, WAIT));
  const auto second = h.send("main", "app_update_check");
  // The predicate is never true: this just lets the runtime work for 300 ms so the second check
  // can reach the lock.
  h.backend->run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(h.backend->reply(second).has_value());  // waits for the lock
  EXPECT_TRUE(au::UPDATE_CHECK_LOCK.is_locked());
  origin().remove(package.substr(1) + ".gate");
  EXPECT_EQ(json_text(h.wait(first)), "true");
  EXPECT_EQ(json_text(h.wait(second)), "true");
  // The second check got the lock only after the slot was filled, so it answered from the slot
  // without any request.
  EXPECT_EQ(origin().requests(MANIFEST_PATH), 1);
  EXPECT_EQ(origin().requests(package), 1);
  EXPECT_EQ(h.events(), 2);
}

// A server that takes the request and never answers holds the lock only for the stall bound.
TEST(UpdateCheck, ServerThatNeverAnswersDoesNotHoldTheLockForEver) {
  // A short stall bound lets the stuck request fail within seconds instead of the default 20.
  HarnessOptions o;
  o.stall_timeout = std::chrono::seconds(3);
  UpdateHarness h(o);
  h.publish({});
  // The .hang file makes the server take the manifest request and never answer it.
  origin().put(std::string(MANIFEST_PATH).substr(1) + ".hang", "");
  const auto stuck = h.send("main", "app_update_check");
  // Waiting for the request makes sure the stuck check holds the lock before the second one is
  // sent.
  ASSERT_TRUE(h.backend->run_until([&] { return origin().requests(MANIFEST_PATH) == 1; }, WAIT));
  const auto waiting = h.send("main", "app_update_check");
  // The stall bound ends the stuck request with a send error, which frees the lock for the waiting
  // check.
  EXPECT_EQ(error_text(h.wait(stuck)), "error sending request for url (" + MANIFEST_URL + ")");
  origin().remove(std::string(MANIFEST_PATH).substr(1) + ".hang");
  EXPECT_EQ(json_text(h.wait(waiting)), "true");
  // Neither check still holds the lock once both have answered.
  EXPECT_FALSE(au::UPDATE_CHECK_LOCK.is_locked());
}

}  // namespace
