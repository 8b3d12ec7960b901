// Content hashing runs on every clipboard read; this measures its throughput.
#include <benchmark/benchmark.h>

#include "content.hpp"

static void BM_HashBytes(benchmark::State& state) {
  quillmet::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(quillmet::content::hash_bytes(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytes)->Arg(64)->Arg(64 << 10)->Arg(8 << 20);

BENCHMARK_MAIN();
