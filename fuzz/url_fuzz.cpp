// The URL parser: any bytes, with or without a base, parse without a crash, and what the
// serializer writes for a URL parses back to the same text and the same record.
#include "fuzz.h"
#include "support/url.h"

std::vector<std::string> qv::fuzz::seeds() { return wpt_url_seeds(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto c = qv::fuzz::url_case(data, size);
  const auto url = c.base ? qv::parse_url(c.input, *c.base) : qv::parse_url(c.input);
  if (!url) return 0;
  const std::string href = url->href();
  // Every getter runs once (the blob origin parses its path again).
  const std::string values[] = {url->protocol(), url->username(), url->password(),
                                url->host(),     url->hostname(), url->port(),
                                url->pathname(), url->search(),   url->hash(),
                                url->origin()};
  (void)values;
  const auto again = qv::parse_url(href);
  if (!again) qv::fuzz::fail("the serialization does not parse", qv::fuzz::quoted(href));
  if (again->href() != href)
    qv::fuzz::fail("the serialization parses to another URL",
                   qv::fuzz::quoted(href) + " -> " + qv::fuzz::quoted(again->href()));
  if (!(*again == *url))
    qv::fuzz::fail("the serialization parses to another record", qv::fuzz::quoted(href));
  return 0;
}
