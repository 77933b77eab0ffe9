#pragma once
// The updater's HTTP client: one GET at a time on libcurl, https only (the request and every
// redirect), TLS verified against the system's trusted certificates, proxies from the usual
// environment variables (https_proxy, no_proxy, ...), redirects followed. A transfer blocks
// its thread: callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace qv::platform::updater {

// The client's error texts; " for url (<url>)" follows each when the failure concerns a URL.
inline constexpr const char* HTTP_BUILDER_ERROR = "builder error";
inline constexpr const char* HTTP_SEND_ERROR = "error sending request";
inline constexpr const char* HTTP_BODY_ERROR = "request or response body error";
inline constexpr const char* HTTP_DECODE_ERROR = "error decoding response body";
inline constexpr const char* HTTP_REDIRECT_ERROR = "error following redirect";
inline constexpr const char* HTTP_FOR_URL = "{} for url ({})";

struct HttpRequest {
  std::string url;
  // Whole header lines, "name: value".
  std::vector<std::string> headers;
  // Time allowed for the connection, the TLS handshake included.
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives nothing for this long ends as failed. There is no bound on the
  // length of a transfer that keeps moving.
  std::chrono::seconds stall_timeout{60};
  // Sees each piece of a 2xx body as it arrives (none = nothing to see).
  std::function<void(const std::uint8_t* data, std::size_t size)> on_body;
};

struct HttpResponse {
  // How the request ended.
  enum class Failure {
    none,      // an answer came; status and body below
    builder,   // the request could not be made (a URL the client refuses, a scheme other than https)
    send,      // no answer arrived: no connection, TLS refused, the connection closed or stalled
    redirect,  // a redirect could not be followed (a loop, a target that is not https, ...)
    body,      // a 2xx answer began but its body broke off
  };
  // An answer outside 2xx whose header block arrived is an answer (failure none, its status),
  // also when its body then breaks off: that body is never read.
  Failure failure = Failure::none;
  std::string error;  // the full text, when failure is not none
  long status = 0;
  // The body of a 2xx answer, in one vector (reserved from Content-Length when given). The body
  // of any other answer is not read.
  qv::Bytes body;
};

// Makes the request and waits for the whole answer.
HttpResponse http_get(const HttpRequest& request);

// The status code and its standard reason phrase, "404 Not Found"; the code alone when the
// phrase is not known.
std::string status_text(long status);

}  // namespace qv::platform::updater
