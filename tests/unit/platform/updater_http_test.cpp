// The updater's HTTP client against a real https server on this program's loopback: headers,
// bodies, statuses, redirects and the failures a request can meet, with their texts.
#include <netinet/in.h>

#include <chrono>

#include "platform/facilities/updater_http.h"
#include "updater_origin.h"

namespace {

using namespace uptest;
using qv::platform::updater::HttpRequest;
using qv::platform::updater::HttpResponse;
using qv::platform::updater::http_get;
using Failure = HttpResponse::Failure;

// Roomy bounds, for a loaded machine, unless a test needs a short one.
HttpRequest get(const std::string& url, int stall_seconds = 60, int connect_seconds = 20) {
  HttpRequest r;
  r.url = url;
  r.headers = {"accept: application/json", "user-agent: test-agent/1"};
  r.connect_timeout = std::chrono::seconds(connect_seconds);
  r.stall_timeout = std::chrono::seconds(stall_seconds);
  return r;
}

std::string body_of(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { origin().clear(); }
};

TEST_F(HttpClient, SendsTheGivenHeadersAndReadsTheBodyIntoOneReservedVector) {
  const std::string body(300000, 'b');
  origin().put("pkg.bin", body);
  auto r = http_get(get(std::string(ORIGIN) + "/pkg.bin"));
  ASSERT_EQ(r.failure, Failure::none) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), body);
  // Reserved from Content-Length: the vector never grew past the package.
  EXPECT_EQ(r.body.capacity(), body.size());
  auto log = origin().request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["accept"], "application/json");
  EXPECT_EQ(log[0]["user_agent"], "test-agent/1");
}

TEST_F(HttpClient, BodyWithoutLengthIsReadToTheEnd) {
  origin().put("pkg.bin", std::string(100000, 'n'));
  origin().put("pkg.bin.nolength", "");
  auto r = http_get(get(std::string(ORIGIN) + "/pkg.bin"));
  ASSERT_EQ(r.failure, Failure::none) << r.error;
  EXPECT_EQ(r.body.size(), 100000u);
}

// The status of an answer outside 2xx stands whatever its body does: whole, cut halfway, or
// announced and cut before its first byte.
TEST_F(HttpClient, StatusesOutsideTwoHundredsGiveNoBody) {
  struct Case {
    int status;
    bool body;
    bool cut;
  } cases[] = {
      {204, true, false}, {404, true, false}, {500, true, false},
      {404, true, true},  {500, false, true}, {404, false, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + (c.body ? " with a body" : " without a body") +
                             (c.cut ? ", cut" : "");
    origin().clear();
    if (c.body) origin().put("s.json", std::string(20000, 'e'));
    origin().put("s.json.status", std::to_string(c.status));
    if (c.cut) origin().put("s.json.cut", "");
    auto r = http_get(get(std::string(ORIGIN) + "/s.json"));
    ASSERT_EQ(r.failure, Failure::none) << what << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(r.body.empty()) << what;
  }
}

TEST_F(HttpClient, RedirectsAreFollowed) {
  origin().put("old.json.redirect", "/new.json");
  origin().put("new.json", "{}");
  auto r = http_get(get(std::string(ORIGIN) + "/old.json"));
  ASSERT_EQ(r.failure, Failure::none) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "{}");
}

// Each way a request can fail, with the client's text.
TEST_F(HttpClient, FailuresAreNamedWithTheirUrl) {
  origin().put("loop.json.redirect", "/loop.json");
  origin().put("file.json.redirect", "file:///etc/passwd");
  origin().put("cut.bin", std::string(50000, 'c'));
  origin().put("cut.bin.cut", "");
  origin().put("empty.bin", "");
  origin().put("empty.bin.cut", "");
  // What the plain http server would hand out, were the client to go there.
  origin().put("plain.json", "{}");
  origin().put("to-plain.json.redirect", std::string(PLAIN_ORIGIN) + "/plain.json");
  struct Case {
    const char* what;
    std::string url;
    Failure failure;
    const char* text;
  } cases[] = {
      {"nothing listens", std::string(ORIGIN) + ":1/latest.json", Failure::send, "error sending request"},
      {"untrusted certificate", std::string(UNTRUSTED_ORIGIN) + "/latest.json", Failure::send,
       "error sending request"},
      {"unknown host", "https://nowhere.quorvane.test/latest.json", Failure::send, "error sending request"},
      {"connection closed mid-body", std::string(ORIGIN) + "/cut.bin", Failure::body,
       "request or response body error"},
      {"connection closed before the body's first byte", std::string(ORIGIN) + "/empty.bin", Failure::body,
       "request or response body error"},
      {"plain http", std::string(PLAIN_ORIGIN) + "/plain.json", Failure::builder, "builder error"},
      {"redirect to plain http", std::string(ORIGIN) + "/to-plain.json", Failure::redirect,
       "error following redirect"},
      {"redirect loop", std::string(ORIGIN) + "/loop.json", Failure::redirect, "error following redirect"},
      {"redirect to a local file", std::string(ORIGIN) + "/file.json", Failure::redirect,
       "error following redirect"},
      {"a scheme the client does not speak", "ftp://app.quorvane.test/latest.json", Failure::builder,
       "builder error"},
  };
  for (const auto& c : cases) {
    auto r = http_get(get(c.url));
    EXPECT_EQ(r.failure, c.failure) << c.what << ": " << r.error;
    EXPECT_EQ(r.error, std::string(c.text) + " for url (" + c.url + ")") << c.what;
    EXPECT_TRUE(r.body.empty()) << c.what;
  }
  // The untrusted server answers as soon as its certificate is accepted: only the trust check
  // stood in the way. Nothing went over plain http.
  EXPECT_EQ(origin().requests("/latest.json"), 0);
  EXPECT_EQ(origin().plain_requests(), 0);
}

// Real time: a server that takes the request and never answers is given up after the stall
// bound, not held for ever.
TEST_F(HttpClient, ServerThatNeverAnswersIsGivenUpAfterTheStallBound) {
  origin().put("latest.json", "{}");
  origin().put("latest.json.hang", "");
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get(get(std::string(ORIGIN) + "/latest.json", 2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.failure, Failure::send) << r.error;
  EXPECT_EQ(r.error, "error sending request for url (https://app.quorvane.test/latest.json)");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(origin().requests("/latest.json"), 1);
}

// A listener whose connections are accepted by the system but never spoken to: the TLS
// handshake never starts, and the connect bound ends the request.
TEST_F(HttpClient, ListenerThatNeverSpeaksIsGivenUpAfterTheConnectBound) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(9443);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get(get(std::string(ORIGIN) + ":9443/latest.json", 60, 2));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(s);
  EXPECT_EQ(r.failure, Failure::send) << r.error;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(HttpStatusText, CodeAndStandardPhrase) {
  EXPECT_EQ(qv::platform::updater::status_text(404), "404 Not Found");
  EXPECT_EQ(qv::platform::updater::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(qv::platform::updater::status_text(599), "599");
}

}  // namespace
