// Reading JSON: objects of many keys (linear in their size, where a search
// per inserted member made them quadratic), a 1 MiB journal line, and a
// value found in pieces as a socket delivers it.
//
//   json_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/json_token.h"
#include "journal/record.h"

namespace truvel {
namespace {

std::string manyKeys(int64_t n) {
  std::string doc = "{";
  for (int64_t i = 0; i < n; i++) {
    if (i > 0) doc += ',';
    doc += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return doc + "}";
}

void BM_ParseManyKeys(benchmark::State& state) {
  const std::string doc = manyKeys(state.range(0));
  for (auto _ : state) {
    auto j = ParseJson(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseManyKeys)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 160 << 10)
    ->Complexity();

void BM_ReadFieldOfManyKeys(benchmark::State& state) {
  const std::string doc = manyKeys(state.range(0));
  auto j = ParseJson(doc);
  for (auto _ : state) {
    JsonReader r(*j, /*strict=*/true);
    int64_t v = 0;
    r.Int("key7", &v);
    benchmark::DoNotOptimize(r.Finish());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadFieldOfManyKeys)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 160 << 10)
    ->Complexity();

// A journal line of about 1 MiB whose result is an object of many keys.
void BM_DecodeLongJournalLine(benchmark::State& state) {
  const std::string line =
      R"({"seq":1,"msg_id":"m","state":"finished","at":"2024-01-01T00:00:00Z","result":)" +
      manyKeys(70000) + "}";
  for (auto _ : state) {
    auto r = journal::DecodeRecord(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_DecodeLongJournalLine);

// The end of one value read through a 4096-byte buffer.
void BM_ValueEndInPieces(benchmark::State& state) {
  const std::string doc = manyKeys(50000);
  for (auto _ : state) {
    JsonValueEnd v;
    for (size_t n = 4096;; n += 4096) {
      auto done =
          v.Scan(std::string_view(doc).substr(0, std::min(n, doc.size())));
      if (!done || *done) break;
    }
    benchmark::DoNotOptimize(v.end());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ValueEndInPieces);

}  // namespace
}  // namespace truvel

BENCHMARK_MAIN();
