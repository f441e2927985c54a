// The manifest of a large post: the one-pass writer against the dump of nlohmann::json objects it
// replaced, for posts of 2,000 and 10,000 stored files with names, titles and links.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TessaryShareExtension/Manifest.h"
#include "TessaryShareExtension/testing/ManifestOracle.h"

namespace {

struct Post {
  std::vector<tessary::extension::Slot> slots;
  tessary::extension::SlotTexts storedFiles, sharedLinks;
  std::string note = "Scans from the meeting, see the second page";
};

// Names like a share's: an identifier for the stored file, a suggested name with a space and a
// non-ASCII letter, a title for every other slot and a link for every fifth.
Post post(int count) {
  Post p;
  p.slots.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    tessary::extension::Slot slot;
    slot.suggestedName = "Rechnung M\xC3\xA4rz " + std::to_string(i) + ".pdf";
    if (i % 2 == 0)
      slot.title = std::make_shared<const std::string>("Invoice " + std::to_string(i));
    const auto index = static_cast<std::size_t>(i);
    p.storedFiles.set(index, "0123456789abcdefghjkmnpq" + std::to_string(i % 100) + ".pdf");
    if (i % 5 == 0)
      p.sharedLinks.set(index, "https://example.com/invoices/" + std::to_string(i));
    p.slots.push_back(std::move(slot));
  }
  return p;
}

void BM_onePass(benchmark::State& state) {
  const Post p = post(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tessary::extension::serializeManifest(p.slots, p.storedFiles, p.sharedLinks, p.note));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_onePass)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the writer did before: the objects, then their pretty dump.
void BM_objectsThenDump(benchmark::State& state) {
  const Post p = post(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tessary::extension::testing::makeManifest(p.slots, p.storedFiles, p.sharedLinks, p.note)
            .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_objectsThenDump)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The objects alone.
void BM_objectsOnly(benchmark::State& state) {
  const Post p = post(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tessary::extension::testing::makeManifest(p.slots, p.storedFiles, p.sharedLinks, p.note));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_objectsOnly)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
