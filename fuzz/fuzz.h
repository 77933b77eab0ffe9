#pragma once
// What the fuzz targets (fuzz/*_fuzz.cpp) share. A target defines LLVMFuzzerTestOneInput and
// qv::fuzz::seeds(); run with QV_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there as one
// file each and exits, which is how scripts/fuzz fills the starting corpus.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

// The inputs the target starts from; every target defines it.
std::vector<std::string> seeds();

// Reports a finding (a wrong answer) and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Quotes bytes for a report: printable ASCII as is, everything else as \xHH.
std::string quoted(std::string_view bytes);

// A URL parser input: the text, and a base when the bytes hold a 0xFF byte (the text before
// the first 0xFF is the input, the text after it the base). 0xFF never occurs in UTF-8, so
// every other input, ill-formed ones included, can be written.
struct UrlCase {
  std::string_view input;
  std::optional<std::string_view> base;
};
UrlCase url_case(const std::uint8_t* data, std::size_t size);

// Every input of the Web Platform Tests URL data with its base, in the form url_case reads.
std::vector<std::string> wpt_url_seeds();

}  // namespace qv::fuzz
