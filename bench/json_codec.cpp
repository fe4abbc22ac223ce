// Encode + decode of one record carrying 64 KiB of base64 data, the shape of the largest
// frames the broker moves (terminal output, stream data); and text <-> value of a record
// holding a 116 KB base64 string (an update chunk), through nlohmann's own reader and
// writer and through ours, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/json.hpp"
#include "kov/base/json_fast.hpp"
#include "kov/base/process.hpp"

namespace {

struct Chunk {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  static constexpr std::string_view json_name = "Chunk";
  static constexpr auto json_fields() {
    using namespace kov::json;
    return std::tuple{req("stream_id", &Chunk::stream_id), req("seq", &Chunk::seq),
                      req("data_b64", &Chunk::data_b64)};
  }
};

void BM_EncodeDecode64KiB(benchmark::State& state) {
  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) {
    Chunk c{7, 42, kov::base64::encode(data)};
    std::string text = kov::json::dump(kov::json::encode(c));
    auto back = kov::json::from_text<Chunk>(text);
    auto bytes = kov::base64::decode(back->data_b64);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncodeDecode64KiB);

// 87 KiB of data: a 116 KB base64 string.
std::string big_record_text() {
  std::vector<uint8_t> data(87 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return kov::json::dump(kov::json::encode(Chunk{7, 42, kov::base64::encode(data)}));
}

template <bool kFast>
void BM_Parse116KB(benchmark::State& state) {
  const std::string text = big_record_text();
  for (auto _ : state) {
    auto v = kFast ? kov::json::parse(text) : kov::json::fast::nlohmann_parse(text, kov::json::Dups::LastWins, nullptr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse116KB<false>)->Name("BM_Parse116KB/nlohmann");
BENCHMARK(BM_Parse116KB<true>)->Name("BM_Parse116KB/fast");

template <bool kFast>
void BM_Dump116KB(benchmark::State& state) {
  const auto v = kov::json::parse(big_record_text()).value();
  size_t n = 0;
  for (auto _ : state) {
    auto text = kFast ? kov::json::dump(v) : kov::json::fast::nlohmann_dump(v, -1).value();
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Dump116KB<false>)->Name("BM_Dump116KB/nlohmann");
BENCHMARK(BM_Dump116KB<true>)->Name("BM_Dump116KB/fast");

void BM_Base64Only(benchmark::State& state) {
  std::vector<uint8_t> data(64 * 1024, 0x5a);
  for (auto _ : state) {
    auto enc = kov::base64::encode(data);
    auto dec = kov::base64::decode(enc);
    benchmark::DoNotOptimize(dec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64Only);

}  // namespace

// The allocator setting of the system's executables is what the figure is about: run
// with --no_tune to see the glibc defaults.
int main(int argc, char** argv) {
  bool tune = true;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--no_tune") tune = false;
  if (tune) kov::process::init();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) != "--no_tune") rest.push_back(argv[i]);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
