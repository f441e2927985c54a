// Identifiers per second: zkUUID against one getrandom(2) per identifier and against libuuid.
#include <benchmark/benchmark.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include "ids/ZkUUID.h"

namespace {

void BM_zkUUID(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tessary::ids::zkUUID());
}
BENCHMARK(BM_zkUUID)->ThreadRange(1, 8)->UseRealTime();

// The same identifier with its 16 bytes fetched by a system call of their own.
void BM_getrandomPerIdentifier(benchmark::State& state) {
  for (auto _ : state) {
    std::uint8_t bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
      state.SkipWithError("getrandom");
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    benchmark::DoNotOptimize(tessary::ids::zkBase32(bytes));
  }
}
BENCHMARK(BM_getrandomPerIdentifier)->ThreadRange(1, 8)->UseRealTime();

// The floor for any identifier whose bytes come from the kernel: its CSPRNG's own cost for 16
// bytes, drawn in 4 KiB blocks as zkUUID draws them. Items per second are identifiers' worth.
void BM_kernelBytesPerIdentifier(benchmark::State& state) {
  std::uint8_t block[4096];
  for (auto _ : state) {
    if (getrandom(block, sizeof block, 0) != sizeof block)
      state.SkipWithError("getrandom");
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sizeof block / 16));
}
BENCHMARK(BM_kernelBytesPerIdentifier);

void BM_libuuid(benchmark::State& state) {
  for (auto _ : state) {
    uuid_t uuid;
    char text[37];
    uuid_generate_random(uuid);
    uuid_unparse_lower(uuid, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_libuuid)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
