/*
 * Reads an update manifest strictly and picks the package for this platform. The JSON reader fills
 * a raw record; read_manifest then turns the version into a semantic version, checks pub_date with
 * the RFC 3339 scanner, and rewrites each package URL into its absolute form. A manifest either
 * has a platforms object, whose entries each become a package, or it must carry both a top-level
 * url and a top-level signature. find_package picks this platform's package from the result, and
 * fill_endpoint_template fills an endpoint URL's placeholders before the manifest is fetched.
 */
#include "platform/facilities/updater_manifest.h"

#include <nlohmann/json.hpp>

#include "support/text.h"
#include "support/json.h"
#include "support/url.h"

namespace qv::platform::updater {
namespace {

using ordered_json = nlohmann::ordered_json;

// One entry of the platforms object; package_reader requires both of its fields.
struct RawPackage {
  std::string url;
  std::string signature;
};

// Mirrors the JSON before any check. platforms stays raw JSON, so each entry is read with
// package_reader only when the object is there, and the optionals tell an absent key from an empty
// one.
struct RawManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<ordered_json> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The readers are never destroyed: a check still running in a detached task while the
// process ends must not meet a reader that static destruction already took apart.
const json::Reader<RawPackage>& package_reader() {
  static const auto* reader = new json::Reader<RawPackage>(json::RecordReader<RawPackage>("PlatformPackage")
                                                               .field("url", &RawPackage::url)
                                                               .field("signature", &RawPackage::signature));
  return *reader;
}

const json::Reader<RawManifest>& manifest_reader() {
  static const auto* reader = new json::Reader<RawManifest>(json::RecordReader<RawManifest>("UpdateManifest")
                                                                .field("version", &RawManifest::version)
                                                                .alias("name")
                                                                .field("notes", &RawManifest::notes)
                                                                .field("pub_date", &RawManifest::pub_date)
                                                                .field("platforms", &RawManifest::platforms)
                                                                .field("url", &RawManifest::url)
                                                                .field("signature", &RawManifest::signature));
  return *reader;
}

// The URL as the parser writes it back, when the text is an absolute URL.
Result<std::string> absolute_url(const std::string& text) {
  // A text that the parser does not read as an absolute URL fails with the JSON reader's
  // invalid-value text, which quotes the text as a JSON string.
  auto url = parse_url(text);
  if (!url) return make_error(json::invalid_value_text(nlohmann::json(text), EXPECT_ABSOLUTE_URL));
  return url->href();
}

Result<PlatformPackage> make_package(const std::string& url, std::string signature) {
  auto href = absolute_url(url);
  if (!href) return Error{href.error()};
  return PlatformPackage{std::move(href).value(), std::move(signature)};
}

// ---- RFC 3339 date-time ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : text_(text) {}

  // Walks the text once, left to right: date, T, time, an optional fraction, then the offset. It
  // stops at the first fault, so the error names only that fault. Example: 2023-02-29T00:00:00Z
  // reads the whole date, then fails with day out of range, because 2023 is not a leap year.
  Result<void> check() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (auto r = number(4, year, "year"); !r) return r;
    if (auto r = literal('-'); !r) return r;
    if (auto r = number(2, month, "month"); !r) return r;
    if (auto r = literal('-'); !r) return r;
    if (auto r = number(2, day, "day"); !r) return r;
    // The month is checked before the day because days_in_month indexes its table with month - 1.
    if (month < 1 || month > 12) return make_error("month out of range");
    if (day < 1 || day > days_in_month(year, month)) return make_error("day out of range");
    if (pos_ >= text_.size()) return make_error("premature end of input");
    // A lower-case t is accepted as well.
    if (text_[pos_] != 'T' && text_[pos_] != 't')
      return make_error("expected \"T\" between the date and the time");
    ++pos_;
    if (auto r = number(2, hour, "hour"); !r) return r;
    if (auto r = literal(':'); !r) return r;
    if (auto r = number(2, minute, "minute"); !r) return r;
    if (auto r = literal(':'); !r) return r;
    if (auto r = number(2, second, "second"); !r) return r;
    // Each field is read from exactly two digits, so none can be negative and only the upper
    // bounds need a check. A second of 60 passes at any time of day.
    if (hour > 23) return make_error("hour out of range");
    if (minute > 59) return make_error("minute out of range");
    if (second > 60) return make_error("second out of range");  // 60: a leap second
    // Any number of fraction digits is accepted, and their value is not kept.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      const size_t start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == start) return make_error("expected a digit after the decimal point");
    }
    if (pos_ >= text_.size()) return make_error("premature end of input: no time offset");
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      int offset_hour = 0, offset_minute = 0;
      if (auto r = number(2, offset_hour, "offset hour"); !r) return r;
      if (auto r = literal(':'); !r) return r;
      if (auto r = number(2, offset_minute, "offset minute"); !r) return r;
      if (offset_hour > 23 || offset_minute > 59) return make_error("time offset out of range");
    } else {
      return make_error("expected \"Z\" or a numeric time offset");
    }
    if (pos_ != text_.size()) return make_error("trailing input after the date-time");
    return {};
  }

 private:
  // 2000 is a leap year because it divides by 400. 1900 is not, because it divides by 100 only.
  // 2024 is, because it divides by 4. February then has 29 days.
  static int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
  }

  // Reads exactly width digits, the most significant first, so "09" gives 9. A sign or too few
  // digits fails, and pos_ is left at the failing character.
  Result<void> number(int width, int& out, const char* what) {
    out = 0;
    for (int i = 0; i < width; ++i, ++pos_) {
      if (pos_ >= text_.size()) return make_error(std::string("premature end of input in the ") + what);
      if (!is_digit(text_[pos_])) return make_error(std::string("expected a digit in the ") + what);
      out = out * 10 + (text_[pos_] - '0');
    }
    return {};
  }

  Result<void> literal(char c) {
    if (pos_ >= text_.size()) return make_error("premature end of input");
    if (text_[pos_] != c) return make_error(std::string("expected \"") + c + "\"");
    ++pos_;
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Percent-encodes control characters, "+", DEL and every byte outside ASCII.
std::string encode_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // A space and every other printable ASCII character stay as they are. Example: 1.2.0+build
    // becomes 1.2.0%2Bbuild, and a byte 0xC3 becomes %C3.
    if (c < 0x20 || c == '+' || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<void> check_rfc3339(std::string_view text) { return DateTimeScanner(text).check(); }

Result<UpdateManifest> read_manifest(std::string_view json_text) {
  // The reader rejects missing fields, duplicate fields and wrong types before any of the checks
  // below run.
  auto raw = json::read_text(json_text, manifest_reader());
  if (!raw) return Error{raw.error()};

  UpdateManifest m;
  // A leading v is removed first, so v1.2.3 reads as 1.2.3.
  auto version = parse_semver(strip_leading_v(raw->version));
  if (!version) return Error{version.error()};
  m.version = std::move(version).value();
  m.notes = std::move(raw->notes);
  // pub_date may be absent. When it is present, a date that is not valid RFC 3339 fails the whole
  // manifest.
  if (raw->pub_date) {
    if (auto r = check_rfc3339(*raw->pub_date); !r)
      return make_error(format_text(INVALID_PUB_DATE, {r.error()}));
    m.pub_date = std::move(raw->pub_date);
  }

  // With platforms present, the top-level url and signature are never looked at, even when they
  // are missing or malformed.
  if (raw->platforms) {
    const ordered_json& platforms = *raw->platforms;
    // An array or a string here fails with the invalid-type text, which expects a map.
    if (!platforms.is_object()) return make_error(json::invalid_type_text(platforms, "a map"));
    std::map<std::string, PlatformPackage> packages;
    // The first entry that fails to read, or whose URL is not absolute, fails the whole manifest;
    // no partial map is returned.
    for (const auto& [key, value] : platforms.items()) {
      auto entry = json::read_value(value, package_reader());
      if (!entry) return Error{entry.error()};
      auto package = make_package(entry->url, std::move(entry->signature));
      if (!package) return Error{package.error()};
      packages.insert_or_assign(key, std::move(package).value());
    }
    m.platforms = std::move(packages);
    return m;
  }
  // Without platforms, both top-level fields are required. url is checked first, so a manifest
  // missing both reports URL_NOT_SET. This path is the only one that leaves platforms empty, and
  // it always sets package.
  if (!raw->url) return make_error(URL_NOT_SET);
  if (!raw->signature) return make_error(SIGNATURE_NOT_SET);
  auto package = make_package(*raw->url, std::move(*raw->signature));
  if (!package) return Error{package.error()};
  m.package = std::move(package).value();
  return m;
}

Result<PlatformPackage> find_package(const UpdateManifest& manifest, const std::string& full_key,
                                     const std::string& short_key) {
  // This dereference relies on the manifest coming from read_manifest, which sets package whenever
  // platforms is absent.
  if (!manifest.platforms) return *manifest.package;
  // The full key is tried first, so an entry under it wins over one under the short key.
  for (const auto* key : {&full_key, &short_key}) {
    auto it = manifest.platforms->find(*key);
    if (it != manifest.platforms->end()) return it->second;
  }
  // Example: the keys a and b give the text ["a", "b"] inside the error.
  const std::string keys = "[\"" + full_key + "\", \"" + short_key + "\"]";
  return make_error(format_text(PLATFORMS_NOT_FOUND, {keys}));
}

std::string fill_endpoint_template(std::string url, const TemplateValues& values) {
  // Only the version is percent-encoded; target, arch and bundle_type are inserted as given.
  const std::string version = encode_version(values.current_version);
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  // %7B%7Bname%7D%7D is the placeholder with its braces percent-encoded, as a URL parser may leave
  // it, so both spellings of each placeholder are filled.
  for (const auto& [name, value] : names)
    url = qv::replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  for (const auto& [name, value] : names) url = qv::replace_all(url, "{{" + std::string(name) + "}}", *value);
  return url;
}

}  // namespace qv::platform::updater
