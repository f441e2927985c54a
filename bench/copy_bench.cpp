// The copy of a post's files: PosixEnv::copyFile against cp(1) on the same files, for one large
// file and for many small ones, and for the large file from tmpfs (/dev/shm) to the disk, where
// the kernel's copy_file_range refuses. The files are made once in $TESSARY_BENCH_DIR, else
// $TMPDIR, else /tmp, and removed at the end. The "counted" runs report every piece to a
// ByteCounter, as a post with a progress bar does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
  fs::path shmRoot;  // empty when /dev/shm is missing or on the same file system as `root`
  fs::path shmLarge;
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
    struct stat shm {
    }, disk{};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(c->root.c_str(), &disk) == 0 &&
        shm.st_dev != disk.st_dev) {
      std::string shmPattern = "/dev/shm/copy-bench.XXXXXX";
      if (::mkdtemp(shmPattern.data()) != nullptr) {
        c->shmRoot = shmPattern;
        c->shmLarge = c->shmRoot / "large.bin";
        std::mt19937_64 same(42);
        writeRandomFile(c->shmLarge, kLargeSize, same);
      }
    }
    // Writing the corpus back to disk, and the kernel's first allocation of pages and blocks for
    // a copy of this size, would otherwise slow down whichever benchmark runs first.
    tessary::platform::PosixEnv env;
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

// Each iteration copies into a fresh place; removing the copy is not timed. Neither is writing
// back what is still dirty: otherwise each iteration waits for the one before it to reach the
// disk, and the figures say more about the order of the runs than about the copies.
void removeUntimed(benchmark::State& state, const fs::path& path) {
  state.PauseTiming();
  fs::remove_all(path);
  ::sync();
  state.ResumeTiming();
}

// The large file from `source()`; the copy path with a ByteCounter when `counted`.
template <const fs::path& (*source)(), bool counted>
void BM_copyFile_large(benchmark::State& state) {
  if (source().empty()) {
    state.SkipWithError("no second file system at /dev/shm");
    return;
  }
  (void)corpus();  // made before counting starts: its own copy is not one to count
  tessary::platform::PosixEnv env;
  tessary::platform::ByteCounter counter;
  tessary::platform::CopyProgressScope reporting(counted ? &counter : nullptr);
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    if (auto error = env.copyFile(source(), target)) {
      state.SkipWithError(error->message.c_str());
      break;
    }
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
  if (counted && counter.total() != state.iterations() * kLargeSize)
    state.SkipWithError("the counter missed bytes");
}

// The fallback alone, to show what the kernel's own copy saves: what the copy was between two
// file systems before sendfile.
template <const fs::path& (*source)()>
void BM_readWriteLoop_large(benchmark::State& state) {
  if (source().empty()) {
    state.SkipWithError("no second file system at /dev/shm");
    return;
  }
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    const int from = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    off_t at = 0;
    const auto result = tessary::platform::filecopy::copyReadWrite(
        from, to, at, tessary::platform::filecopy::kToTheEnd, nullptr);
    ::close(from);
    ::close(to);
    if (result.outcome != tessary::platform::filecopy::Outcome::copied) {
      state.SkipWithError("read/write copy failed");
      break;
    }
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

template <const fs::path& (*source)()>
void BM_cp_large(benchmark::State& state) {
  if (source().empty()) {
    state.SkipWithError("no second file system at /dev/shm");
    return;
  }
  const fs::path target = corpus().root / "large-copy.bin";
  for (auto _ : state) {
    runCp(state, {"cp", source().string(), target.string()});
    removeUntimed(state, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

template <bool counted>
void BM_copyFile_small(benchmark::State& state) {
  (void)corpus();  // made before counting starts: its own copy is not one to count
  tessary::platform::PosixEnv env;
  tessary::platform::ByteCounter counter;
  tessary::platform::CopyProgressScope reporting(counted ? &counter : nullptr);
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
  if (counted && counter.total() != state.iterations() * kSmallCount * kSmallSize)
    state.SkipWithError("the counter missed bytes");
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

const fs::path& onDisk() {
  return corpus().large;
}
const fs::path& onTmpfs() {
  return corpus().shmLarge;
}

void large(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void small(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_copyFile_large<onDisk, false>)->Name("copyFile/1x1GiB")->Apply(large);
BENCHMARK(BM_copyFile_large<onDisk, true>)->Name("copyFile/1x1GiB/counted")->Apply(large);
BENCHMARK(BM_readWriteLoop_large<onDisk>)->Name("readWriteLoop/1x1GiB")->Apply(large);
BENCHMARK(BM_cp_large<onDisk>)->Name("cp/1x1GiB")->Apply(large);
BENCHMARK(BM_copyFile_large<onTmpfs, false>)->Name("copyFile/1x1GiB/fromTmpfs")->Apply(large);
BENCHMARK(BM_copyFile_large<onTmpfs, true>)
    ->Name("copyFile/1x1GiB/fromTmpfs/counted")
    ->Apply(large);
BENCHMARK(BM_readWriteLoop_large<onTmpfs>)->Name("readWriteLoop/1x1GiB/fromTmpfs")->Apply(large);
BENCHMARK(BM_cp_large<onTmpfs>)->Name("cp/1x1GiB/fromTmpfs")->Apply(large);
BENCHMARK(BM_copyFile_small<false>)->Name("copyFile/2000x64KiB")->Apply(small);
BENCHMARK(BM_copyFile_small<true>)->Name("copyFile/2000x64KiB/counted")->Apply(small);
BENCHMARK(BM_cp_r_small)->Name("cp-r/2000x64KiB")->Apply(small);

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
    if (!made->shmRoot.empty())
      fs::remove_all(made->shmRoot, ignored);
  }
  return 0;
}
