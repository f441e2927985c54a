// File lines per second at level info with a typical message: the log facility against a loop of
// raw write(2) calls writing the same bytes to a file opened the same way (O_APPEND), and against
// spdlog's basic file sink flushing every line. Run on 1 and 8 threads, in a Release build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "log/LogLine.h"
#include "log/Redact.h"
#include "log/ZkLog.h"
#include "log/ZkLogger.h"
#include "platform/Bundle.h"
#include "platform/Env.h"

namespace {

constexpr std::string_view kMessage = "ShareExtension: stored 28z4atz8kd1d792p89k185u000.pdf";
constexpr std::string_view kSourceFile = "/src/TessaryShareExtension/LoadJobs.cpp";

// The system's real Env, without the "Using log folder path" lines between the figures.
class QuietEnv final : public tessary::platform::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(tessary::platform::Env::Default()) {}
  void writeToStandardOutput(std::string_view) override {}
};

QuietEnv& quietEnv() {
  static auto* env = new QuietEnv;
  return *env;
}

std::filesystem::path& benchFolder() {
  static std::filesystem::path folder;
  return folder;
}

// The bytes the facility writes for one record, for the raw loop to write.
std::string typicalLine() {
  const std::string stamp =
      tessary::log::timestampFormatter().stringFromDate(std::chrono::system_clock::now());
  return std::string(tessary::log::plainLevelPrefix(tessary::log::ZkLogLevel_info)) + " " + stamp +
         " [TessaryShareExtension] " + std::string(kMessage) + "\n";
}

std::shared_ptr<tessary::log::ZkLog> facility;

void BM_ZkLogInfo(benchmark::State& state) {
  if (state.thread_index() == 0) {
    facility = std::make_shared<tessary::log::ZkLog>(quietEnv());  // rotates: a fresh, empty file
    facility->setLevel(tessary::log::ZkLogLevel_info);
    facility->setDebug(false);
  }
  for (auto _ : state) {
    facility->log(tessary::log::ZkLogLevel_info, kSourceFile, "storeFile", 42, std::nullopt,
                  kMessage, std::any());
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    facility.reset();
  }
}
BENCHMARK(BM_ZkLogInfo)->Threads(1)->Threads(8)->UseRealTime();

// Through the global logger and the hub, as the share pipeline logs.
void BM_GlobalLoggerInfo(benchmark::State& state) {
  for (auto _ : state)
    tessary::log::log().emit(tessary::log::ZkLogLevel_info, kMessage);
  if (state.thread_index() == 0)
    state.SetItemsProcessed(state.iterations() * state.threads());
}
BENCHMARK(BM_GlobalLoggerInfo)->Threads(1)->Threads(8)->UseRealTime();

int rawFd = -1;

void BM_RawWrite(benchmark::State& state) {
  const std::string line = typicalLine();
  if (state.thread_index() == 0) {
    const auto path = benchFolder() / "raw.log";
    std::filesystem::remove(path);
    rawFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (rawFd < 0)
      state.SkipWithError("open");
  }
  for (auto _ : state) {
    if (::write(rawFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      state.SkipWithError("write");
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    ::close(rawFd);
  }
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> spdLogger;

void BM_SpdlogBasicFileSink(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const auto path = benchFolder() / "spdlog.log";
    std::filesystem::remove(path);
    spdLogger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true));
    spdLogger->set_pattern("I|*    %Y-%m-%dT%H:%M:%SZ [TessaryShareExtension] %v",
                           spdlog::pattern_time_type::utc);
    spdLogger->flush_on(spdlog::level::info);
  }
  for (auto _ : state)
    spdLogger->info(kMessage);
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    spdLogger.reset();
  }
}
BENCHMARK(BM_SpdlogBasicFileSink)->Threads(1)->Threads(8)->UseRealTime();

// The redaction of the typical message alone, which every file line goes through.
void BM_RedactTypicalMessage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tessary::log::redact(kMessage, "/home/demo"));
}
BENCHMARK(BM_RedactTypicalMessage);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string folder =
      (tessary::platform::Env::Default().temporaryDirectory() / "log_bench.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return 1;
  benchFolder() = folder;

  tessary::platform::Bundle bundle;
  bundle.bundleIdentifier = "com.example.log-bench";
  bundle.infoDictionary["CFBundleExecutable"] = tessary::platform::Env::Default().processName();
  tessary::platform::setMainBundle(bundle);
  tessary::log::ZkLog::setLogFolderPath(tessary::platform::URL::fileURL(benchFolder()), quietEnv());
  // The shared facility joins the hub here; it uses the real Env, so this is when it says where
  // it logs.
  (void)tessary::log::log();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchFolder());
  return 0;
}
