// Reads JSON lines {"input": text, "base": text or null} and writes, for each, one JSON line
// with the ten URL API values (href to hash) or {"failure": true}. A line that is not such an
// object gets {"error": "..."} so that output lines stay paired with input lines.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/url.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json out;
    try {
      const auto in = nlohmann::json::parse(line);
      const auto& input = in.at("input").get_ref<const std::string&>();
      const auto base = in.contains("base") ? in.at("base") : nlohmann::json();
      const auto url = base.is_null()
                           ? qv::parse_url(input)
                           : qv::parse_url(input, base.get_ref<const std::string&>());
      if (!url) {
        out = {{"failure", true}};
      } else {
        out = {{"href", url->href()},         {"protocol", url->protocol()},
               {"username", url->username()}, {"password", url->password()},
               {"host", url->host()},         {"hostname", url->hostname()},
               {"port", url->port()},         {"pathname", url->pathname()},
               {"search", url->search()},     {"hash", url->hash()}};
      }
    } catch (const nlohmann::json::exception& e) {
      out = {{"error", e.what()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
