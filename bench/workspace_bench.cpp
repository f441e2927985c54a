// Handing a package to the main application, step by step: the desktop-entry lookup and the
// launch of DesktopWorkspace against GIO's own lookup (g_desktop_app_info_new) and GIO's launch as
// DesktopWorkspace used to call it (GLib reaping the program through an intermediate process).
//
// tessary-share does each step once, in a fresh process, so each iteration forks a child from a
// parent that has never touched GIO, times the step inside the child and reports the time through
// a pipe. The desktop entry (Exec=/bin/true %f) lives in a private $XDG_DATA_HOME below
// $TESSARY_BENCH_DIR, else $TMPDIR, else /tmp; $XDG_DATA_DIRS stays as it is, so GIO indexes the
// machine's own applications folders as it would for tessary-share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "desktop/DesktopWorkspace.h"
#include "platform/Dispatch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.marlowen.Tessary";
// How the program, started again, is told to run one step and where to report its time.
constexpr const char* kStepFlag = "--workspace-step=";
constexpr int kReportFd = 3;

struct Sandbox {
  fs::path root;
  fs::path entry;
  fs::path package;
};

fs::path benchParent() {
  for (const char* variable : {"TESSARY_BENCH_DIR", "TMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      return value;
  }
  return "/tmp";
}

Sandbox* made = nullptr;
// Tells the program, started again to run a step, where the parent's sandbox is.
constexpr const char* kRootVariable = "TESSARY_WORKSPACE_BENCH_ROOT";

const Sandbox& sandbox() {
  static const bool ready = [] {
    made = new Sandbox;
    if (const char* root = std::getenv(kRootVariable)) {
      made->root = root;
    } else {
      std::string pattern = (benchParent() / "workspace-bench.XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
      }
      made->root = pattern;
      ::setenv(kRootVariable, made->root.c_str(), 1);
    }
    const fs::path applications = made->root / "data" / "applications";
    made->entry = applications / (std::string(kIdentifier) + ".desktop");
    made->package = made->root / "x.tessary-package";
    if (!fs::exists(made->entry)) {
      fs::create_directories(applications);
      std::ofstream(made->entry) << "[Desktop Entry]\nType=Application\nName=Tessary\n"
                                    "Exec=/bin/true %f\n";
      fs::create_directory(made->package);
    }
    ::setenv("XDG_DATA_HOME", (made->root / "data").c_str(), 1);
    return true;
  }();
  (void)ready;
  return *made;
}

// The steps, by the name a child is told to run.
bool runStep(const std::string& name);

// Runs the step `name` in a fresh process (this program, started again) and answers how long it
// took there, or a negative value when it failed.
double timeInChild(const std::string& name) {
  int ends[2];
  // Close-on-exec, or the launches measured would see a descriptor that is not theirs.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kReportFd);
  std::string step = std::string(kStepFlag) + name;
  char* const argv[] = {const_cast<char*>("workspace_bench"), step.data(), nullptr};
  pid_t child = -1;
  const int failed = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  double seconds = -1;
  if (failed != 0 || ::read(ends[0], &seconds, sizeof seconds) != sizeof seconds)
    seconds = -1;
  ::close(ends[0]);
  // The parent is the reaper of everything its children launch: wait for all of them, so that no
  // program of one iteration runs into the next.
  while (::waitpid(-1, nullptr, 0) != -1 || errno == EINTR) {
  }
  return seconds;
}

// In the child: runs the step and reports its time on kReportFd.
int childMain(const std::string& name) {
  (void)sandbox();
  // By the time tessary-share hands its package over, its loads have started the global queue's
  // workers; a worker's start is not part of the step.
  std::promise<void> started;
  tessary::platform::globalQueue().async([&started] { started.set_value(); });
  started.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = runStep(name);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double report = ok ? seconds : -1;
  const bool written = ::write(kReportFd, &report, sizeof report) == sizeof report;
  // The launched program may still run; it is the parent's to reap.
  ::_exit(written ? 0 : 1);
}

// Times our step and GIO's in turns, swapping the order every iteration, so that both meet the
// same load. The time is ours; the counter theirs_s is GIO's.
void runInChildren(benchmark::State& state, const std::string& ours, const std::string& theirs) {
  (void)sandbox();
  double theirsSeconds = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double oursTime = -1;
    double theirsTime = -1;
    if (oursFirst) {
      oursTime = timeInChild(ours);
      theirsTime = timeInChild(theirs);
    } else {
      theirsTime = timeInChild(theirs);
      oursTime = timeInChild(ours);
    }
    oursFirst = !oursFirst;
    if (oursTime < 0 || theirsTime < 0) {
      state.SkipWithError(("the step " + (oursTime < 0 ? ours : theirs) + " failed").c_str());
      return;
    }
    state.SetIterationTime(oursTime);
    theirsSeconds += theirsTime;
  }
  state.SetLabel("against " + theirs);
  state.counters["theirs_s"] =
      benchmark::Counter(theirsSeconds, benchmark::Counter::kAvgIterations);
}

bool ourLookup() {
  tessary::desktop::DesktopWorkspace workspace;
  const auto url = workspace.urlForApplication(kIdentifier);
  return url && url->has_value() && (*url)->path() == sandbox().entry;
}

bool gioLookup() {
  GDesktopAppInfo* info = g_desktop_app_info_new((std::string(kIdentifier) + ".desktop").c_str());
  if (info == nullptr)
    return false;
  const bool found = sandbox().entry == g_desktop_app_info_get_filename(info);
  g_object_unref(info);
  return found;
}

bool ourLaunch() {
  tessary::desktop::DesktopWorkspace workspace;
  std::promise<bool> done;
  workspace.open({tessary::platform::URL::fileURL(sandbox().package)},
                 tessary::platform::URL::fileURL(sandbox().entry),
                 tessary::platform::OpenConfiguration{},
                 [&done](std::optional<tessary::platform::RunningApplication> application,
                         std::optional<tessary::platform::Error> error) {
                   done.set_value(application.has_value() && !error.has_value());
                 });
  return done.get_future().get();
}

// The launch as it was: GLib reaps the program itself, through an intermediate process, and
// closes the program's descriptors in it.
bool gioDoubleForkLaunch() {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(sandbox().entry.c_str());
  if (info == nullptr)
    return false;
  char* uri = g_filename_to_uri(sandbox().package.c_str(), nullptr, nullptr);
  GList uris{uri, nullptr, nullptr};
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, -1, -1, -1,
      nullptr);
  g_free(uri);
  g_object_unref(info);
  return launched;
}

bool runStep(const std::string& name) {
  if (name == "lookup_ours")
    return ourLookup();
  if (name == "lookup_gio")
    return gioLookup();
  if (name == "launch_ours")
    return ourLaunch();
  if (name == "launch_gio_double_fork")
    return gioDoubleForkLaunch();
  // Both steps, as a post takes them.
  if (name == "handover_ours")
    return ourLookup() && ourLaunch();
  if (name == "handover_gio")
    return gioLookup() && gioDoubleForkLaunch();
  return false;
}

void registerAll() {
  const std::pair<const char*, const char*> steps[] = {
      {"lookup", "lookup_gio"},
      {"launch", "launch_gio_double_fork"},
      {"handover", "handover_gio"},
  };
  for (const auto& [step, theirs] : steps) {
    benchmark::RegisterBenchmark(
        step, [ours = std::string(step) + "_ours", theirs = std::string(theirs)](
                  benchmark::State& state) { runInChildren(state, ours, theirs); })
        ->UseManualTime()
        ->Iterations(40)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kStepFlag))
    return childMain(argv[1] + std::strlen(kStepFlag));
  // Programs our children launch outlive them; they come back to us rather than to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made != nullptr && std::getenv(kRootVariable) != nullptr) {
    std::error_code ignored;
    fs::remove_all(made->root, ignored);
  }
  return 0;
}
