// The copy of a post's files: PosixEnv::copyFile against cp(1) on the same files, for one large
// file and for many small ones. The files are made once in $TESSARY_BENCH_DIR, else $TMPDIR, else
// /tmp, and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/PosixEnv.h"
#include "platform/PosixFileCopy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargeSize = std::size_t{1} << 30;
constexpr int kSmallCount = 2000;
constexpr std::size_t kSmallSize = 64 * 1024;

struct Corpus {
  fs::path root;
  fs::path large;
  fs::path smallFolder;
  std::vector<fs::path> small;
};

fs::path benchParent() {
  for (const char* variable : {"TESSARY_BENCH_DIR", "TMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      return value;
  }
  return "/tmp";
}

void writeRandomFile(const fs::path& path, std::size_t size, std::mt19937_64& generator) {
  std::vector<std::uint64_t> block(std::min<std::size_t>(size, 1 << 20) / 8);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (std::size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& word : block)
      word = generator();
    if (std::fwrite(block.data(), 8, block.size(), file) != block.size()) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  std::fclose(file);
}

Corpus* made = nullptr;

Corpus& corpus() {
  static const bool ready = [] {
    made = new Corpus;
    Corpus* c = made;
    std::string pattern = (benchParent() / "copy-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    c->root = pattern;
    std::mt19937_64 generator(42);
    c->large = c->root / "large.bin";
    writeRandomFile(c->large, kLargeSize, generator);
    c->smallFolder = c->root / "small";
    fs::create_directory(c->smallFolder);
    for (int i = 0; i < kSmallCount; ++i) {
      c->small.push_back(c->smallFolder / ("file-" + std::to_string(i) + ".pdf"));
      writeRandomFile(c->small.back(), kSmallSize, generator);
    }
    // Writing the corpus back to disk, and the kernel's first allocation of pages and blocks for
    // a copy of this size, would otherwise slow down whichever benchmark runs first.
    platform::PosixEnv env;
    if (env.copyFile(c->large, c->root / "warm-up.bin"))
      std::exit(1);
    fs::remove(c->root / "warm-up.bin");
    ::sync();
    return true;
  }();
  (void)ready;
  return *made;
}

void runCp(benchmark::State& state, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start cp");
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("cp failed");
}

// Each iteration copies into a fresh place; removing the copy is not timed.
void removeUntimed(benchmark::State& state, const fs::path& path) {
  state.PauseTiming();
  fs::remove_all(path);
  state.ResumeTiming();
}

void BM_copyFile_large(benchmark::State& state) {
  platform::PosixEnv env;
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    if (auto error = env.copyFile(corpus().large, target)) {
      state.SkipWithError(error->message.c_str());
      break;
    }
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// The fallback alone, to show what the kernel's own copy saves.
void BM_readWriteLoop_large(benchmark::State& state) {
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    const int from = ::open(corpus().large.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    off_t at = 0;
    const auto result =
        platform::filecopy::copyReadWrite(from, to, at, platform::filecopy::kToTheEnd, nullptr);
    ::close(from);
    ::close(to);
    if (result.outcome != platform::filecopy::Outcome::copied) {
      state.SkipWithError("read/write copy failed");
      break;
    }
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_cp_large(benchmark::State& state) {
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    runCp(state, {"cp", corpus().large.string(), target.string()});
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_copyFile_small(benchmark::State& state) {
  platform::PosixEnv env;
  const fs::path target = corpus().root / "small-copy";
  for (auto _ : state) {
    fs::create_directory(target);
    for (const fs::path& file : corpus().small) {
      if (auto error = env.copyFile(file, target / file.filename())) {
        state.SkipWithError(error->message.c_str());
        break;
      }
    }
    removeUntimed(state, target);
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

void BM_cp_r_small(benchmark::State& state) {
  const fs::path target = corpus().root / "small-copy";
  for (auto _ : state) {
    runCp(state, {"cp", "-r", corpus().smallFolder.string(), target.string()});
    removeUntimed(state, target);
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

BENCHMARK(BM_copyFile_large)
    ->Name("copyFile/1x1GiB")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readWriteLoop_large)
    ->Name("readWriteLoop/1x1GiB")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cp_large)
    ->Name("cp/1x1GiB")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copyFile_small)
    ->Name("copyFile/2000x64KiB")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cp_r_small)
    ->Name("cp-r/2000x64KiB")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made != nullptr) {
    std::error_code ignored;
    fs::remove_all(made->root, ignored);
  }
  return 0;
}
