// The update manifest reader: any bytes read without a crash. What it accepts keeps the
// reader's word: the version is the document's version (or name) read as a semantic version
// after its leading "v" characters, every package URL is absolute and its own serialization,
// a pub_date is an RFC 3339 date-time, and the packages are under "platforms" or at the top
// level, never both. What it refuses is one of the documented texts. The date check agrees
// with a reference written from RFC 3339's grammar, on the bytes themselves as well. The
// packages under "platforms" are the document's own, key for key.
#include <chrono>
#include <nlohmann/json.hpp>
#include <map>
#include <regex>
#include <set>

#include "fuzz.h"
#include "platform/bridge.h"
#include "platform/facilities/updater_manifest.h"
#include "support/url.h"

namespace {

namespace up = qv::platform::updater;
using ordered_json = nlohmann::ordered_json;

// date-time from RFC 3339 section 5.6, with the day checked against its month and year. A
// second of 60 is allowed at any time, as the grammar's time-second is.
bool reference_rfc3339(const std::string& text) {
  static const std::regex form(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?([Zz]|[+-]([0-9]{2}):([0-9]{2})))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return false;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  const std::chrono::year_month_day date{std::chrono::year(n(1)), std::chrono::month(n(2)),
                                         std::chrono::day(n(3))};
  if (!date.ok()) return false;
  if (n(4) > 23 || n(5) > 59 || n(6) > 60) return false;
  if (m[9].matched && (n(9) > 23 || n(10) > 59)) return false;
  return true;
}

void check_date(std::string_view text) {
  const bool ours = up::check_rfc3339(text).ok();
  // Most inputs are JSON documents: the reference's regular expression is kept for those that
  // may be a date.
  const bool reference = !text.empty() && text[0] >= '0' && text[0] <= '9' && reference_rfc3339(std::string(text));
  if (ours != reference)
    qv::fuzz::fail(ours ? "a date-time that RFC 3339 refuses is accepted"
                        : "an RFC 3339 date-time is refused",
                   qv::fuzz::quoted(text));
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

// The reader's texts: the JSON reader's (syntax, missing, duplicate, type, value, length),
// the two fields not set, the date's, and the version reader's.
bool documented_error(const std::string& e) {
  if (e == up::URL_NOT_SET || e == up::SIGNATURE_NOT_SET) return true;
  const std::string date_prefix = qv::format_text(up::INVALID_PUB_DATE, {""});
  if (e.starts_with(date_prefix)) return e.size() > date_prefix.size();
  if (starts_with_any(e, {"missing field `", "duplicate field `", "invalid type: ", "invalid value: ",
                          "invalid length "}))
    return true;
  // Syntax errors name their place.
  if (e.find(" at line ") != std::string::npos && e.find(" column ") != std::string::npos) return true;
  return starts_with_any(e, {"unexpected end of input while parsing ", "unexpected character ",
                             "value of ", "invalid leading zero in ", "empty identifier segment in ",
                             "empty string, expected a semver version"});
}

void check_package(const up::PlatformPackage& package, std::string_view text) {
  const auto url = qv::parse_url(package.url);
  if (!url) qv::fuzz::fail("a package URL that is not absolute", qv::fuzz::quoted(text));
  if (url->href() != package.url)
    qv::fuzz::fail("a package URL that is not its own serialization",
                   qv::fuzz::quoted(package.url) + " in " + qv::fuzz::quoted(text));
}

// The keys of the document's "platforms" object that occur more than once in its text (the
// parsed value keeps only one of each), and whether the top level repeats "platforms" itself
// (other keys that are no field of the manifest may repeat: they are skipped).
struct Repeats {
  std::map<std::string, int> platform_keys;
  bool top = false;
};

Repeats repeated_keys(std::string_view text) {
  Repeats out;
  std::string top_key;
  std::set<std::string> top_keys;
  const auto seen = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
    if (event != ordered_json::parse_event_t::key) return true;
    const std::string key = parsed.get<std::string>();
    if (depth == 1) {
      top_key = key;
      if (!top_keys.insert(key).second && key == "platforms") out.top = true;
    } else if (depth == 2 && top_key == "platforms") {
      ++out.platform_keys[key];
    }
    return true;
  };
  (void)ordered_json::parse(text, seen, false);
  return out;
}

// A package of "platforms" as the document writes it: an object with the strings "url" and
// "signature", or an array of the two. Other members of the object play no part.
std::optional<std::pair<std::string, std::string>> document_package(const ordered_json& v) {
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
    return std::pair(v[0].get<std::string>(), v[1].get<std::string>());
  if (v.is_object() && v.contains("url") && v.contains("signature") && v.at("url").is_string() &&
      v.at("signature").is_string())
    return std::pair(v.at("url").get<std::string>(), v.at("signature").get<std::string>());
  return std::nullopt;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  const std::string pkg = R"("url":"https://cdn.example/q.tar.gz","signature":"c2ln")";
  return {
      R"({"version":"0.1.3",)" + pkg + "}",
      R"({"version":"vv0.1.3-beta.1+b7","notes":"n",)" + pkg + "}",
      R"({"name":"0.1.3",)" + pkg + "}",
      R"({"version":"1.0.0","extra":[1,{"a":null}],)" + pkg + "}",
      R"({"version":"1.0.0","notes":"n","pub_date":"2024-02-29T23:59:60.25+05:30",)" + pkg + "}",
      R"({"version":"1.0.0","pub_date":"2024-05-01t12:30:00z","url":"file:///q.tar.gz","signature":""})",
      R"({"version":"1.0.0","url":"not a url","platforms":{"darwin-x86_64":{)" + pkg + "}}}",
      // With "platforms" the top-level package is not used.
      R"({"version":"1.0.0","url":"https://top.example/t","signature":"top","platforms":{"darwin-x86_64":{)" + pkg +
          R"(},"darwin-x86_64-app":{"url":"https://cdn.example/a.tar.gz","signature":"c2lnYQ=="}}})",
      R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://a.example/x","signature":"s"},)"
      R"("linux-x86_64-deb":["https://b.example/y","t"],"linux-x86_64":{"url":"https://c.example/z","signature":"u"}}})",
      R"({"version":"1.0.0","version":"1.0.1",)" + pkg + "}",
      R"({"version":"1.0.0","name":"1.0.1",)" + pkg + "}",
      R"({"version":3,)" + pkg + "}",
      R"({"version":"1.0",)" + pkg + "}",
      R"({"version":"01.0.0-x.01",)" + pkg + "}",
      R"({"version":"1.0.0","signature":"c2ln"})",
      R"({"version":"1.0.0","url":"https://cdn.example/q.tar.gz"})",
      R"({"version":"1.0.0","url":"/q.tar.gz","signature":"c2ln"})",
      R"({"version":"1.0.0","url":"HTTPS://EXAMPLE.COM/a/../b?%41","signature":"c2ln"})",
      R"({"version":"1.0.0","platforms":[]})",
      R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://a.example/x"}}})",
      R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"x.tar.gz","signature":"s"}}})",
      R"({"version":"1.0.0","pub_date":"yesterday",)" + pkg + "}",
      R"({"version":"1.0.0","pub_date":"2023-02-29T00:00:00Z",)" + pkg + "}",
      R"({"version":"1.0.0","pub_date":"2024-05-01T12:30:00+0100",)" + pkg + "}",
      R"({"version":"1.0.0","pub_date":null,"notes":null,)" + pkg + "}",
      "[]",
      R"(["1.0.0",null,null,null,"https://a.example/","s"])",
      "2000-02-29T00:00:00.000001-23:59",
      "{\"version\":\"1.0.0\"",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_date(text);

  // What the reader is given, as a plain JSON parser sees it.
  const ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_object() && doc.contains("pub_date") && doc.at("pub_date").is_string())
    check_date(doc.at("pub_date").get<std::string>());

  const auto manifest = up::read_manifest(text);
  if (!manifest.ok()) {
    if (!documented_error(manifest.error()))
      qv::fuzz::fail("an error of no documented form",
                     qv::fuzz::quoted(manifest.error()) + " for " + qv::fuzz::quoted(text));
    return 0;
  }
  const up::UpdateManifest& m = manifest.value();
  if (doc.is_discarded()) qv::fuzz::fail("the reader accepts what is not JSON", qv::fuzz::quoted(text));

  // The version, as the document spells it (an array form is not read, so it is an object).
  if (!doc.is_object()) qv::fuzz::fail("a manifest that is not an object", qv::fuzz::quoted(text));
  const ordered_json& version = doc.contains("version") ? doc.at("version") : doc.at("name");
  if (!version.is_string()) qv::fuzz::fail("a version that is not a string", qv::fuzz::quoted(text));
  const auto semver = qv::parse_semver(qv::strip_leading_v(version.get<std::string>()));
  if (!semver || !(*semver == m.version))
    qv::fuzz::fail("the version is not the document's", qv::fuzz::quoted(text));
  const auto again = qv::parse_semver(qv::version_text(m.version));
  if (!again || !(*again == m.version))
    qv::fuzz::fail("the version's text does not read back", qv::fuzz::quoted(text));

  if (m.pub_date) {
    if (!up::check_rfc3339(*m.pub_date).ok() || !reference_rfc3339(*m.pub_date))
      qv::fuzz::fail("an accepted pub_date that is not RFC 3339", qv::fuzz::quoted(text));
    if (doc.at("pub_date") != *m.pub_date) qv::fuzz::fail("the pub_date is not the document's", qv::fuzz::quoted(text));
  }
  if (m.notes && doc.at("notes") != *m.notes) qv::fuzz::fail("the notes are not the document's", qv::fuzz::quoted(text));

  if (m.platforms.has_value() == m.package.has_value())
    qv::fuzz::fail("packages both under platforms and at the top level, or neither", qv::fuzz::quoted(text));
  if (m.package) {
    check_package(*m.package, text);
    if (doc.at("signature") != m.package->signature)
      qv::fuzz::fail("the signature is not the document's", qv::fuzz::quoted(text));
    const auto found = up::find_package(m, "a", "b");
    if (!found || found->url != m.package->url)
      qv::fuzz::fail("the top-level package is not the one found", qv::fuzz::quoted(text));
    return 0;
  }
  // The packages are the document's, key by key, each URL in its serialised form.
  const Repeats repeats = repeated_keys(text);
  if (repeats.top) qv::fuzz::fail("a manifest with platforms twice is accepted", qv::fuzz::quoted(text));
  if (!doc.contains("platforms") || !doc.at("platforms").is_object())
    qv::fuzz::fail("platforms read from a document without a platforms object", qv::fuzz::quoted(text));
  const ordered_json& listed = doc.at("platforms");
  for (const auto& [key, value] : listed.items()) {
    if (!m.platforms->contains(key))
      qv::fuzz::fail("a platform of the document is missing", qv::fuzz::quoted(key) + " in " + qv::fuzz::quoted(text));
    if (repeats.platform_keys.contains(key) && repeats.platform_keys.at(key) > 1) continue;
    const auto written = document_package(value);
    if (!written)
      qv::fuzz::fail("a platform entry that is no package is accepted", qv::fuzz::quoted(key) + " in " + qv::fuzz::quoted(text));
    const auto& package = m.platforms->at(key);
    const auto url = qv::parse_url(written->first);
    if (!url || url->href() != package.url || written->second != package.signature)
      qv::fuzz::fail("a platform's package is not the document's",
                     qv::fuzz::quoted(key) + ": " + qv::fuzz::quoted(package.url) + " " +
                         qv::fuzz::quoted(package.signature) + " in " + qv::fuzz::quoted(text));
  }
  if (m.platforms->size() != listed.size())
    qv::fuzz::fail("platforms that the document does not list", qv::fuzz::quoted(text));
  for (const auto& [key, package] : *m.platforms) {
    check_package(package, text);
    const auto found = up::find_package(m, key, "");
    if (!found || found->url != package.url)
      qv::fuzz::fail("a platform's package is not the one found", qv::fuzz::quoted(text));
  }
  const auto missing = up::find_package(m, "\x01", "\x02");
  if (missing.ok() != (m.platforms->contains("\x01") || m.platforms->contains("\x02")))
    qv::fuzz::fail("find_package finds what is not there", qv::fuzz::quoted(text));
  return 0;
}
