/*
 * Shared helpers for the fuzz targets. fail reports a finding and aborts the run, and quoted turns
 * any bytes into printable text for those reports. url_case splits a fuzzer input into a URL text
 * and an optional base, and wpt_url_seeds builds seeds in that same form from the URL test data.
 * LLVMFuzzerInitialize can write a target's seeds to a folder instead of fuzzing.
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace qv::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nFINDING: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // Aborting makes the fuzzer keep the current input as a crash.
  std::abort();
}

std::string quoted(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Only printable ASCII other than the quote and backslash is kept as it is; a line feed, for
    // example, becomes \x0A.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out + "\"";
}

UrlCase url_case(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = bytes.find('\xFF');
  // The first 0xFF byte splits the input from the base, so "a\xFFb" gives input "a" and base "b".
  if (split == std::string_view::npos) return {bytes, std::nullopt};
  return {bytes.substr(0, split), bytes.substr(split + 1)};
}

std::vector<std::string> wpt_url_seeds() {
  const std::string path = std::string(QV_SHARED_DIR) + "/conformance/url-wpt-urltestdata.json";
  std::ifstream in(path);
  if (!in) fail("cannot open the seed data", path);
  std::vector<std::string> out;
  for (const auto& c : nlohmann::json::parse(in)) {
    if (!c.is_object()) continue;
    std::string seed = c.at("input").get<std::string>();
    // A base is joined with 0xFF so that url_case splits the seed back into its input and base.
    if (!c.at("base").is_null()) seed += "\xFF" + c.at("base").get<std::string>();
    out.push_back(std::move(seed));
  }
  return out;
}

}  // namespace qv::fuzz

// Writes the target's seeds when QV_FUZZ_WRITE_SEEDS names a folder, and exits.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* folder = std::getenv("QV_FUZZ_WRITE_SEEDS");
  if (!folder) return 0;
  std::filesystem::create_directories(folder);
  const auto seeds = qv::fuzz::seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    // Names are zero-padded to five digits, such as seed-00042, so they sort in seed order.
    std::snprintf(name, sizeof name, "seed-%05zu", i);
    std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << seeds[i];
  }
  std::cout << seeds.size() << " seeds written to " << folder << "\n";
  std::exit(0);
}
