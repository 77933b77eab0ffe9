// Strict typed reading of a large store file against the bare tokenizer it runs on (the
// floor: the same SAX parse with a handler that does nothing), and the pretty writer.
#include <benchmark/benchmark.h>

#include <string>

#include "support/base64.h"
#include "support/json.h"
#include "../../tests/unit/support/store_records.h"

namespace {

using qv_test::stored_reader;

// Built once on first use: 50 watch objects plus 10,000 "done" strings of the form
// path|number|number. This gives a large store for the reading benchmarks.
const nlohmann::ordered_json& store_doc() {
  static const nlohmann::ordered_json doc = [] {
    nlohmann::ordered_json watches = nlohmann::ordered_json::array(), done = nlohmann::ordered_json::array();
    for (int i = 0; i < 50; ++i)
      watches.push_back({{"id", "w" + std::to_string(1700000000000 + i)},
                         {"path", "/home/user/Pictures/Camera " + std::to_string(i)},
                         {"orgId", "org"},
                         {"workspaceName", "Workspace"},
                         {"folderId", nullptr},
                         {"folderName", "Remote folder"},
                         {"since", 1700000000000 + i}});
    for (int i = 0; i < 10000; ++i)
      done.push_back("/home/user/Pictures/Camera 1/IMG_" + std::to_string(i) + ".jpg|" +
                     std::to_string(1000000 + i) + "|" + std::to_string(1700000000000 + i));
    return nlohmann::ordered_json{{"watches", watches}, {"done", done}};
  }();
  return doc;
}

const std::string& store_text() {
  // The pretty text of store_doc(), built once. All three parse benchmarks read this same text.
  static const std::string text = qv::json::json_pretty(store_doc());
  return text;
}

void BM_TokenizerFloor(benchmark::State& state) {
  // A SAX handler that does nothing. Each event returns true so parsing goes on to the end, and
  // parse_error returns false to stop. No values are built, so the benchmark times only the
  // tokenizer.
  struct Null : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } sax;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::sax_parse(store_text(), &sax));
  // Bytes are counted as iterations times the text size. This makes the throughput directly
  // comparable with the strict and DOM reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store_text().size()));
}
BENCHMARK(BM_TokenizerFloor);

void BM_StrictReadStore(benchmark::State& state) {
  for (auto _ : state) {
    // A failed read marks the benchmark with its error message instead of reporting a time.
    auto r = qv::json::read_text(store_text(), stored_reader());
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store_text().size()));
}
BENCHMARK(BM_StrictReadStore);

void BM_DomParseStore(benchmark::State& state) {
  // A plain DOM parse of the same text, which sits between the floor and the strict read.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(store_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store_text().size()));
}
BENCHMARK(BM_DomParseStore);

void BM_PrettyWriteStore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::json_pretty(store_doc()));
  // The output of json_pretty(store_doc()) is the same text as store_text(), so its size is the
  // number of bytes written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store_text().size()));
}
BENCHMARK(BM_PrettyWriteStore);

const std::string& mib() {
  // One MiB of bytes, each set from its index so the buffer varies. It is built once and shared by
  // the copy and base64 benchmarks.
  static const std::string bytes = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  return bytes;
}

void BM_CopyFloor(benchmark::State& state) {
  for (auto _ : state) {
    // Copying the MiB is the floor for the base64 codecs.
    std::string copy = mib();
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(BM_CopyFloor);

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::base64_encode(mib()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  // Encoding happens once, outside the loop, so only decoding is timed. Bytes are counted as the
  // decoded MiB, which makes this comparable with encode and copy.
  const std::string text = qv::base64_encode(mib());
  for (auto _ : state) benchmark::DoNotOptimize(qv::base64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
