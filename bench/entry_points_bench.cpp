// The ways in other than the command line, each against tessary-share's own post of the same
// file in the same benchmark, in turns: the native-messaging host fed one framed request, the
// Purpose plugin answering a job on a local socket as Purpose hands it one, GNOME Files' module
// with its menu item activated, and a Share call to the service on a bus of the benchmark's own.
// The native host, the Purpose plugin and the service have a third side in the same turns, their
// floor: a small C program that does the same work around the same post (floor_native_host.c,
// floor_purpose_plugin.c, floor_share_service.c), timed the same way; its counters are floor_*,
// floor_ratio the quotient of the way in's median and the floor's.
// The time of a way in runs from what starts it (the host or plugin started, the item activated,
// the call sent) to the end of the post (the answer read, the plugin gone, tessary-share reaped,
// the Response signal); the direct post's from posix_spawn to wait. Its time is the way in's;
// the counter direct_s is the direct post's mean, ratio the quotient of the two medians over all
// runs of all repetitions.
//
// Everything runs in a private home, temporary folder and XDG folders, with a main application
// that exits at once, and no display. After each run, outside the time, the temporary folder
// must hold one package with the file and its manifest; a run that made none fails the
// benchmark. The process is a subreaper, so that the program GNOME Files' module starts
// detached comes back to it to be waited for.
//
// TESSARY_SHARE, TESSARY_NATIVE_HOST and TESSARY_PURPOSE_PLUGIN name other builds of those
// programs, to measure one build's way in against another's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmodule.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include "host/nautilus/testing/NautilusHost.h"
}

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "entry_points_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::size_t kFileSize = 12 * 1024;

// The sandbox, made once and put into this process's environment, which every child inherits.
struct Sandbox {
  fs::path root;
  fs::path tmp;
  fs::path file;  // one small PDF
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    const char* parent = std::getenv("TESSARY_BENCH_DIR");
    if (parent == nullptr || *parent == '\0')
      parent = std::getenv("TMPDIR");
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/entry-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      die("mkdtemp " + pattern);
    Sandbox made;
    made.root = fs::canonical(pattern);
    const fs::path home = made.root / "home";
    made.tmp = made.root / "tmp";
    for (const auto& [variable, folder] : std::initializer_list<std::pair<const char*, fs::path>>{
             {"HOME", home},
             {"XDG_DATA_HOME", home / ".local/share"},
             {"XDG_CONFIG_HOME", home / ".config"},
             {"XDG_STATE_HOME", home / ".local/state"},
             {"XDG_CACHE_HOME", home / ".cache"},
             {"TMPDIR", made.tmp}}) {
      fs::create_directories(folder);
      ::setenv(variable, folder.c_str(), 1);
    }
    for (const char* variable :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      ::unsetenv(variable);
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/com.marlowen.Tessary.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tessary\nExec=/bin/true %f\n";
    fs::create_directories(made.root / "corpus");
    made.file = made.root / "corpus/report.pdf";
    std::string bytes = "%PDF-1.4\n";
    bytes.resize(kFileSize, 'x');
    std::ofstream(made.file, std::ios::binary) << bytes;
    return made;
  }();
  return box;
}

// Why the temporary folder does not hold exactly one package with the file, or nothing. Removes
// what it finds.
std::optional<std::string> takePackage() {
  std::optional<std::string> problem = "no package was made";
  int found = 0;
  for (const auto& entry : fs::directory_iterator(sandbox().tmp)) {
    for (const auto& inner : fs::directory_iterator(entry.path())) {
      if (inner.path().extension() != ".tessary-package")
        continue;
      ++found;
      // Files holds the one copy, under a name of the package's own, with all its bytes.
      std::vector<fs::path> copies;
      for (const auto& copy : fs::directory_iterator(inner.path() / "Files"))
        copies.push_back(copy.path());
      std::error_code error;
      if (!fs::exists(inner.path() / "Info.json"))
        problem = "a package without Info.json";
      else if (copies.size() != 1 || fs::file_size(copies[0], error) != kFileSize || error)
        problem = "a package without exactly the file and all its bytes";
      else
        problem.reset();
    }
    fs::remove_all(entry.path());
  }
  if (found > 1)
    problem = std::to_string(found) + " packages";
  return problem;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& text : strings)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with standard input from `input` (or /dev/null), output and errors to /dev/null.
pid_t start(std::vector<std::string> argv, int input = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  std::vector<char*> args = pointers(argv);
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    die("posix_spawn " + argv[0]);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      die("waitpid");
  }
  return status;
}

// Reaps every child that has ended: the main application tessary-share starts and does not wait
// for comes back to this subreaper.
void reapStrays() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string programPath(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  return named && *named ? named : built;
}

const std::string& tessaryShare() {
  static const std::string path = programPath("TESSARY_SHARE", TESSARY_SHARE_PROGRAM);
  return path;
}

// One side: a run's seconds, or why it failed.
using Side = std::function<double(std::string& problem)>;

// tessary-share's own post of the file, with the note (or, for ways in that bring none, without:
// no display and no terminal, so no sheet either).
Side directPost(bool note) {
  return [note](std::string& problem) {
    std::vector<std::string> argv = {tessaryShare()};
    if (note)
      argv.insert(argv.end(), {"--note", "x"});
    argv.insert(argv.end(), {"--", sandbox().file.string()});
    const auto begin = Clock::now();
    const int status = reap(start(argv));
    const double seconds = since(begin);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      problem = "tessary-share ended with " + std::to_string(status);
    return seconds;
  };
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A native-messaging host, started as a browser starts it, fed one framed share with a note;
// done when its answer is read. `host` is ours or the floor.
Side nativeHost(std::string host) {
  return [host = std::move(host)](std::string& problem) {
    const std::string request =
        nlohmann::json{{"type", "share"}, {"file", sandbox().file.string()}, {"note", "x"}}.dump();
    const auto begin = Clock::now();
    int toHost[2];
    int fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0)
      die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {host, "chrome-extension://bench/"};
    std::vector<char*> args = pointers(argv);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
      die("posix_spawn native host");
    posix_spawn_file_actions_destroy(&actions);
    ::close(toHost[0]);
    ::close(fromHost[1]);
    const auto length = static_cast<std::uint32_t>(request.size());
    std::uint32_t answerLength = 0;
    std::string answer;
    if (writeAll(toHost[1], &length, sizeof length) &&
        writeAll(toHost[1], request.data(), request.size()) &&
        readAll(fromHost[0], &answerLength, sizeof answerLength)) {
      answer.resize(answerLength);
      if (!readAll(fromHost[0], answer.data(), answer.size()))
        answer.clear();
    }
    const double seconds = since(begin);
    ::close(toHost[1]);
    ::close(fromHost[0]);
    reap(pid);
    const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.value("status", -1) != 0)
      problem = "the native host answered \"" + answer + "\"";
    return seconds;
  };
}

// A Purpose plugin as Purpose runs it: started with the job's socket, sent the job's input,
// done when it exits after its answers. `plugin` is ours or the floor.
Side purposePlugin(std::string plugin) {
  return [plugin = std::move(plugin)](std::string& problem) {
    const fs::path socketPath = sandbox().root / "purpose.socket";
    fs::remove(socketPath);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0)
      die("purpose socket");
    const std::vector<std::uint8_t> cbor =
        nlohmann::json::to_cbor(nlohmann::json{{"urls", {"file://" + sandbox().file.string()}}});
    const std::string count = std::to_string(cbor.size()) + "\n";

    const auto begin = Clock::now();
    const pid_t pid = start({plugin, "--server", socketPath.string(), "--pluginType", "Export",
                             "--pluginPath", sandbox().root.string()});
    const int job = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string answers;
    if (job >= 0 && writeAll(job, count.data(), count.size()) &&
        writeAll(job, cbor.data(), cbor.size())) {
      char buffer[4096];
      for (ssize_t got; (got = ::read(job, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0)
          break;
        answers.append(buffer, static_cast<std::size_t>(got));
      }
    }
    const int status = reap(pid);
    const double seconds = since(begin);
    if (job >= 0)
      ::close(job);
    ::close(listener);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        answers.find("\"output\"") == std::string::npos)
      problem = "the plugin answered \"" + answers + "\"";
    return seconds;
  };
}

// GNOME Files' module, loaded as GNOME Files loads it; each run activates its item on the file.
// The program it starts detached comes back to this subreaper, and the run ends when that is
// reaped.
Side nautilusItem() {
  static NautilusMenuProvider* provider = [] {
    GModule* library = g_module_open(NAUTILUS_MODULE, G_MODULE_BIND_LAZY);
    void (*initialize)(GTypeModule*) = nullptr;
    void (*listTypes)(const GType**, int*) = nullptr;
    if (!library ||
        !g_module_symbol(library, "nautilus_module_initialize",
                         reinterpret_cast<gpointer*>(&initialize)) ||
        !g_module_symbol(library, "nautilus_module_list_types",
                         reinterpret_cast<gpointer*>(&listTypes)))
      return static_cast<NautilusMenuProvider*>(nullptr);
    initialize(tessary_test_type_module_new());
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    return count > 0 ? NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr)) : nullptr;
  }();
  return [](std::string& problem) {
    if (provider == nullptr) {
      problem = std::string("cannot load the module: ") + g_module_error();
      return 0.0;
    }
    char* uri = g_filename_to_uri(sandbox().file.c_str(), nullptr, nullptr);
    GList* files =
        g_list_append(nullptr, tessary_test_file_info_new(uri, "application/pdf", FALSE));
    g_free(uri);
    GList* items = nautilus_menu_provider_get_file_items(provider, files);
    if (items == nullptr) {
      problem = "the module offers no item for a PDF";
      g_list_free_full(files, g_object_unref);
      return 0.0;
    }
    const auto begin = Clock::now();
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(items->data));
    // The first child of ours to end with the name of the program is the post.
    double seconds = 0;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR)
          continue;
        problem = "tessary-share never ended";
        break;
      }
      std::ifstream commFile("/proc/" + std::to_string(info.si_pid) + "/comm");
      std::string comm;
      std::getline(commFile, comm);
      int status = 0;
      ::waitpid(info.si_pid, &status, 0);
      if (comm == "tessary-share") {
        seconds = since(begin);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          problem = "tessary-share ended with " + std::to_string(status);
        break;
      }
    }
    g_list_free_full(items, g_object_unref);
    g_list_free_full(files, g_object_unref);
    return seconds;
  };
}

// A bus of the benchmark's own with the service and the floor under it on it, started once;
// Share calls with the file as a descriptor and a note, each done when its Response arrives.
constexpr const char* kFloorBusName = "com.marlowen.Tessary.BenchFloor";

struct Bus {
  pid_t daemon = -1;
  pid_t service = -1;
  pid_t floor = -1;
  GDBusConnection* connection = nullptr;
};

// Waits until `name` has an owner on the bus, for at most ten seconds.
void awaitOwner(GDBusConnection* connection, const char* name) {
  for (int tries = 0; tries < 1000; ++tries) {
    GVariant* owner = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    if (has)
      return;
    ::usleep(10000);
  }
}

Bus& bus() {
  static Bus made = [] {
    Bus b;
    const fs::path config = sandbox().root / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << sandbox().root.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0)
      die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, address[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--nofork",
                                     "--config-file=" + config.string(), "--print-address=1"};
    std::vector<char*> args = pointers(argv);
    if (::posix_spawn(&b.daemon, args[0], &actions, nullptr, args.data(), environ) != 0)
      die("dbus-daemon");
    posix_spawn_file_actions_destroy(&actions);
    ::close(address[1]);
    std::string text;
    char c = 0;
    while (::read(address[0], &c, 1) == 1 && c != '\n')
      text += c;
    ::close(address[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    // Idle for the whole run.
    ::setenv("TESSARY_SHARE_SERVICE_IDLE_MS", "3600000", 1);
    b.service = start({SERVICE_PROGRAM});
    ::unsetenv("TESSARY_SHARE_SERVICE_IDLE_MS");
    b.floor = start({FLOOR_SHARE_SERVICE_PROGRAM, kFloorBusName});
    GError* error = nullptr;
    b.connection = g_dbus_connection_new_for_address_sync(
        text.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (b.connection == nullptr) {
      std::fprintf(stderr, "entry_points_bench: %s\n", error->message);
      for (pid_t pid : {b.service, b.floor, b.daemon})
        ::kill(pid, SIGTERM);
      std::exit(1);
    }
    awaitOwner(b.connection, SERVICE_BUS_NAME);
    awaitOwner(b.connection, kFloorBusName);
    return b;
  }();
  return made;
}

void stopBus() {
  Bus& b = bus();
  g_object_unref(b.connection);
  for (pid_t pid : {b.service, b.floor, b.daemon}) {
    ::kill(pid, SIGTERM);
    reap(pid);
  }
}

struct Response {
  bool arrived = false;
  guint32 status = 99;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response->status, &results);
  g_variant_unref(results);
  response->arrived = true;
}

// A Share call to `destination`: the service or the floor.
Side dbusShare(const char* destination) {
  bus();  // before any side runs, so that all see the same bus
  return [destination](std::string& problem) {
    GDBusConnection* connection = bus().connection;
    Response response;
    // Subscribed before the call, so that no Response is missed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, "com.marlowen.Tessary.Request1", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &response, nullptr);
    const int fd = ::open(sandbox().file.c_str(), O_RDONLY | O_CLOEXEC);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    GVariantBuilder item;
    g_variant_builder_init(&item, G_VARIANT_TYPE("a{sv}"));
    const gint32 first = 0;
    g_variant_builder_add(&item, "{sv}", "fds",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &first, 1, 4));
    const char* names[] = {sandbox().file.filename().c_str(), nullptr};
    g_variant_builder_add(&item, "{sv}", "names", g_variant_new_strv(names, 1));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("aa{sv}"));
    g_variant_builder_add_value(&items, g_variant_builder_end(&item));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "note", g_variant_new_string("x"));
    GVariant* handles = g_variant_new_fixed_array(G_VARIANT_TYPE_HANDLE, &first, 1, 4);
    GVariant* parameters =
        g_variant_new("(@ah@aa{sv}@a{sv})", handles, g_variant_builder_end(&items),
                      g_variant_builder_end(&options));

    const auto begin = Clock::now();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, destination, "/com/marlowen/Tessary/ShareExtension",
        "com.marlowen.Tessary.Share1", "Share", parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, fds, nullptr, nullptr, &error);
    g_object_unref(fds);
    if (reply == nullptr) {
      problem = std::string("Share failed: ") + error->message;
      g_error_free(error);
    } else {
      g_variant_unref(reply);
      GMainContext* context = g_main_context_default();
      const auto limit = Clock::now() + std::chrono::seconds(30);
      while (!response.arrived && Clock::now() < limit)
        g_main_context_iteration(context, TRUE);
    }
    const double seconds = since(begin);
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (problem.empty() && (!response.arrived || response.status != 0))
      problem = "Response " + std::to_string(response.status);
    return seconds;
  };
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(
      std::max(1.0, std::ceil(fraction * static_cast<double>(values.size()))));
  return values[std::min(rank, values.size()) - 1];
}

// The sides of one benchmark: the way in, the direct post, the floor.
enum SideIndex : std::size_t { kWay, kDirect, kFloor };
constexpr const char* kSideNames[] = {"way", "direct", "floor"};

std::map<std::string, std::array<std::vector<double>, 3>>& pools() {
  static std::map<std::string, std::array<std::vector<double>, 3>> all;
  return all;
}

// The way in, the direct post and the floor (where there is one) in turns, which side goes first
// moving on by one every iteration, so that none always runs on what another has just warmed.
void benchAgainstDirect(benchmark::State& state, const std::string& name, const Side& way,
                        const Side& direct, const std::optional<Side>& floor) {
  auto& pool = pools()[name];
  std::vector<std::pair<SideIndex, const Side*>> sides = {{kWay, &way}, {kDirect, &direct}};
  if (floor)
    sides.emplace_back(kFloor, &*floor);
  double total[3] = {0, 0, 0};
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      const auto& [index, side] = sides[(first + turn) % sides.size()];
      std::string problem;
      const double seconds = (*side)(problem);
      reapStrays();
      if (problem.empty()) {
        if (const auto missing = takePackage())
          problem = *missing;
      }
      if (!problem.empty()) {
        const std::string who = index == kWay ? name : index == kDirect ? "direct post" : "floor";
        state.SkipWithError((who + ": " + problem).c_str());
        return;
      }
      if (index == kWay)
        state.SetIterationTime(seconds);
      total[index] += seconds;
      pool[index].push_back(seconds);
    }
    first = (first + 1) % sides.size();
  }
  state.counters["direct_s"] =
      benchmark::Counter(total[kDirect], benchmark::Counter::kAvgIterations);
  if (floor)
    state.counters["floor_s"] =
        benchmark::Counter(total[kFloor], benchmark::Counter::kAvgIterations);
  for (const auto& [index, side] : sides) {
    for (const auto& [suffix, fraction] :
         {std::pair{"_p10_s", 0.1}, std::pair{"_p50_s", 0.5}, std::pair{"_p90_s", 0.9}})
      state.counters[kSideNames[index] + std::string(suffix)] = percentile(pool[index], fraction);
  }
  const double wayMedian = percentile(pool[kWay], 0.5);
  state.counters["ratio"] = wayMedian / percentile(pool[kDirect], 0.5);
  if (floor)
    state.counters["floor_ratio"] = wayMedian / percentile(pool[kFloor], 0.5);
}

void registerWay(const char* name, std::function<Side()> way, bool note,
                 std::function<Side()> floor = nullptr) {
  benchmark::RegisterBenchmark(name,
                               [=](benchmark::State& state) {
                                 benchAgainstDirect(
                                     state, name, way(), directPost(note),
                                     floor ? std::optional<Side>(floor()) : std::nullopt);
                               })
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    die("PR_SET_CHILD_SUBREAPER");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  sandbox();
  ::setenv("TESSARY_SHARE_PROGRAM", tessaryShare().c_str(), 1);
  registerWay(
      "native_host",
      [] { return nativeHost(programPath("TESSARY_NATIVE_HOST", NATIVE_HOST_PROGRAM)); }, true,
      [] { return nativeHost(FLOOR_NATIVE_HOST_PROGRAM); });
  registerWay(
      "purpose_plugin",
      [] { return purposePlugin(programPath("TESSARY_PURPOSE_PLUGIN", PURPOSE_PLUGIN_PROGRAM)); },
      false, [] { return purposePlugin(FLOOR_PURPOSE_PLUGIN_PROGRAM); });
  registerWay("nautilus_item", nautilusItem, false);
  registerWay(
      "dbus_share", [] { return dbusShare(SERVICE_BUS_NAME); }, true,
      [] { return dbusShare(kFloorBusName); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
    stopBus();
  std::error_code ignored;
  fs::remove_all(sandbox().root, ignored);
  return 0;
}
