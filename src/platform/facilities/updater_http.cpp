#include "platform/facilities/updater_http.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include "support/text.h"
#include "platform/runtime.h"

namespace qv::platform::updater {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal_error("curl_global_init failed");
  });
}

struct Transfer {
  CURL* curl = nullptr;
  HttpResponse* out = nullptr;
  const HttpRequest* request = nullptr;
  bool body_started = false;  // the write callback saw the answer
  bool refused_status = false;  // stopped on purpose: the answer is not 2xx
  // The last response whose status line arrived (a redirect's, then the next one's): its
  // status, whether it named a Location, and whether its header block was complete.
  long header_status = 0;
  bool has_location = false;
  bool headers_done = false;
};

// A package of many megabytes fills its buffer faster in huge pages (far fewer page faults);
// a hint only, for the whole pages inside the buffer.
void advise_huge_pages(void* data, size_t size) {
  constexpr size_t HUGE_PAGE = 2u * 1024 * 1024;
  if (size < 2 * HUGE_PAGE) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->body_started) {
    t->body_started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->out->status = status;
    if (status < 200 || status > 299) {
      // Only a 2xx body is of use; the rest is not read.
      t->refused_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // The size the server announces; a size that cannot be had is simply not reserved.
      try {
        if (static_cast<unsigned long long>(length) <= t->out->body.max_size()) {
          t->out->body.reserve(static_cast<size_t>(length));
          advise_huge_pages(t->out->body.data(), t->out->body.capacity());
        }
      } catch (const std::exception&) {
      }
    }
  }
  try {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->out->body.insert(t->out->body.end(), bytes, bytes + n);
  } catch (const std::exception&) {
    return CURL_WRITEFUNC_ERROR;  // out of memory: a broken transfer
  }
  if (t->request->on_body) t->request->on_body(reinterpret_cast<const std::uint8_t*>(data), n);
  return n;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Follows the header blocks as they arrive, so that a failure later in the transfer can be
// told apart: the answer's status was already known, or a redirect was being followed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200": the code is the second word.
    const size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (line[i] - '0');
      }
    }
    t->header_status = code;
    t->has_location = false;
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else if (starts_with_nocase(line, "location:")) {
    t->has_location = true;
  }
  return n;
}

bool is_builder_code(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

void fail(HttpResponse& out, HttpResponse::Failure kind, const char* text, const std::string& url) {
  out.failure = kind;
  out.error = format_text(HTTP_FOR_URL, {text, url});
  out.body = qv::Bytes();
}

}  // namespace

HttpResponse http_get(const HttpRequest& request) {
  global_init_once();
  HttpResponse out;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    fail(out, HttpResponse::Failure::builder, HTTP_BUILDER_ERROR, request.url);
    return out;
  }
  curl_slist* raw_headers = nullptr;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(raw_headers, h.c_str());
    if (!next) {
      curl_slist_free_all(raw_headers);
      fail(out, HttpResponse::Failure::builder, HTTP_BUILDER_ERROR, request.url);
      return out;
    }
    raw_headers = next;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(raw_headers, curl_slist_free_all);

  Transfer t{curl.get(), &out, &request};
  CURL* c = curl.get();
  bool set_ok = true;
  auto set = [&](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  // Only TLS, for the request and every redirect: over a plain leg anyone on the path could
  // hold updates back or offer an older signed package. Any other scheme is refused before a
  // connection is made.
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  // Certificates and host names are always verified, against the CA bundle the library was
  // built with (the system's trust store).
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count())));
  // Larger reads than the default 16 KiB: fewer calls per package of many megabytes.
  set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  // A proxy's answer to CONNECT is not the server's answer.
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (!set_ok) {
    fail(out, HttpResponse::Failure::builder, HTTP_BUILDER_ERROR, request.url);
    return out;
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.refused_status)) {
    out.status = status;
    if (out.status < 200 || out.status > 299) out.body = qv::Bytes();
    return out;
  }
  // The transfer failed; what had arrived by then decides what it was.
  const long answer = t.header_status;
  const bool redirecting = answer >= 300 && answer <= 399 && t.has_location;
  if (answer >= 200 && answer <= 299) {
    // The answer began and its body broke off.
    fail(out, HttpResponse::Failure::body, HTTP_BODY_ERROR, request.url);
  } else if (answer >= 200 && !redirecting && (t.headers_done || t.body_started)) {
    // A final answer outside 2xx: its status stands, whatever became of the body, which is
    // never read.
    out.status = answer;
    out.body = qv::Bytes();
  } else if (rc == CURLE_TOO_MANY_REDIRECTS || redirecting) {
    fail(out, HttpResponse::Failure::redirect, HTTP_REDIRECT_ERROR, request.url);
  } else if (is_builder_code(rc)) {
    fail(out, HttpResponse::Failure::builder, HTTP_BUILDER_ERROR, request.url);
  } else {
    fail(out, HttpResponse::Failure::send, HTTP_SEND_ERROR, request.url);
  }
  return out;
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  std::string text = std::to_string(status);
  if (phrase) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace qv::platform::updater
