#include "host/notify/DesktopNotifier.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/notify/testing/PrivateBus.h"
#include "host/notify/testing/SpawnedProcess.h"
#include "host/notify/testing/StubEnv.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::notify {
namespace {

using testing::NotificationServer;
using testing::PrivateBus;
using testing::socketDirectory;
using testing::SpawnedProcess;
using testing::StubEnv;

// A socket that takes connections and never says a word: a bus that hangs.
class MuteSocket {
 public:
  explicit MuteSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
    address_ = "unix:path=" + path.string();
  }
  ~MuteSocket() { ::close(fd_); }
  MuteSocket(const MuteSocket&) = delete;
  MuteSocket& operator=(const MuteSocket&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST(DesktopNotifier, EachOutcomeReachesTheServerAsItsText) {
  struct Row {
    const char* name;
    Outcome outcome;
    std::string capabilities = "body,body-markup";
    std::string applicationId = "com.example.Tessary";
    std::string summary;
    std::string body;
    int urgency;
  };
  const Row rows[] = {
      {.name = "handed over",
       .outcome = HandedOver{.files = 3},
       .summary = "3 files shared with Tessary",
       .body = "",
       .urgency = 1},
      {.name = "a name with markup characters, for a server that reads markup",
       .outcome = HandedOverIncomplete{.notStored = {"<b>Q&A</b>.pdf"}},
       .summary = "Shared with Tessary, but incomplete",
       .body = "\xe2\x80\x9c&lt;b&gt;Q&amp;A&lt;/b&gt;.pdf\xe2\x80\x9d was not stored",
       .urgency = 2},
      {.name = "a cause with markup characters, for a server that shows plain text",
       .outcome = NotHandedOver{.cause = "no <Tessary> & no \"entry\""},
       .capabilities = "body",
       .summary = "Not shared with Tessary",
       .body = "no <Tessary> & no \"entry\"",
       .urgency = 2},
      // D-Bus carries UTF-8 only; a name from a foreign file system must not sink the call.
      {.name = "a name that is not UTF-8, no application id",
       .outcome = HandedOverIncomplete{.notStored = {"caf\xe9.pdf"}},
       .applicationId = "",
       .summary = "Shared with Tessary, but incomplete",
       .body = "\xe2\x80\x9c"
               "caf\xef\xbf\xbd.pdf\xe2\x80\x9d was not stored",
       .urgency = 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dir = platform::fakes::freshTestDirectory();
    PrivateBus bus(dir);
    NotificationServer server(bus.address(), dir / "calls", "reply", row.capabilities);
    StubEnv env;
    env.variables["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

    const Delivery delivery = notifyOutcome(env, row.outcome, {.applicationId = row.applicationId});
    EXPECT_EQ(delivery.status, Delivery::Status::shown) << delivery.detail;
    const auto calls = server.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["summary"], row.summary);
    EXPECT_EQ(call["body"], row.body);
    EXPECT_EQ(call["app_name"], "Tessary");
    EXPECT_EQ(call["app_icon"], row.applicationId.empty() ? "document-send" : row.applicationId);
    EXPECT_EQ(call["hints"]["urgency"], row.urgency);
    if (row.applicationId.empty()) {
      EXPECT_FALSE(call["hints"].contains("desktop-entry"));
    } else {
      EXPECT_EQ(call["hints"]["desktop-entry"], row.applicationId);
    }
    EXPECT_EQ(call["expire_timeout"], -1);
  }
}

// Whatever goes wrong on the way, the send comes back, without an exception or a crash, in
// about the bound: GDBus by itself waits 25 s for a reply, and forever for a bus that accepted
// the connection and then says nothing.
TEST(DesktopNotifier, NoAnswerOrARefusalEndsTheSendWithinTheBound) {
  enum class Setup { server, noServer, nowhere, muteSocket };
  struct Row {
    const char* name;
    Setup setup;
    std::string mode = "reply";
    std::string policy = "";
    Delivery::Status status;
    bool callArrives = false;
  };
  const Row rows[] = {
      {.name = "a server that never answers",
       .setup = Setup::server,
       .mode = "silent",
       .status = Delivery::Status::timedOut,
       .callArrives = true},
      {.name = "a server that answers with an error",
       .setup = Setup::server,
       .mode = "error",
       .status = Delivery::Status::failed,
       .callArrives = true},
      {.name = "a bus whose policy refuses the call",
       .setup = Setup::server,
       .policy = "<deny send_destination=\"org.freedesktop.Notifications\"/>",
       .status = Delivery::Status::failed},
      {.name = "no server on the bus",
       .setup = Setup::noServer,
       .status = Delivery::Status::failed},
      {.name = "an address where there is no bus",
       .setup = Setup::nowhere,
       .status = Delivery::Status::failed},
      {.name = "a bus that never speaks",
       .setup = Setup::muteSocket,
       .status = Delivery::Status::timedOut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dir = platform::fakes::freshTestDirectory();
    StubEnv env;
    // Declared before the bus and the socket so that it is destroyed after them: should the send
    // hang, taking them away ends it, and the test fails instead of waiting for ever.
    std::future<Delivery> sent;
    std::optional<PrivateBus> bus;
    std::optional<NotificationServer> server;
    std::optional<MuteSocket> mute;
    std::string address = "unix:path=" + (dir / "no-bus-here").string();
    if (row.setup == Setup::server || row.setup == Setup::noServer) {
      bus.emplace(dir, row.policy);
      address = bus->address();
    }
    if (row.setup == Setup::server)
      server.emplace(bus->address(), dir / "calls", row.mode);
    if (row.setup == Setup::muteSocket) {
      mute.emplace(socketDirectory() / "mute");
      address = mute->address();
    }

    env.variables["DBUS_SESSION_BUS_ADDRESS"] = address;
    // A refusal must come back as one however slow a loaded machine is: its bound is wide. Silence
    // is waited for a second.
    const auto bound =
        std::chrono::milliseconds(row.status == Delivery::Status::timedOut ? 1000 : 5000);
    sent = std::async(std::launch::async,
                      [&] { return notifyOutcome(env, HandedOver{.files = 1}, {.bound = bound}); });
    ASSERT_EQ(sent.wait_for(bound + std::chrono::seconds(10)), std::future_status::ready);
    const Delivery delivery = sent.get();
    EXPECT_EQ(delivery.status, row.status) << delivery.detail;
    EXPECT_FALSE(delivery.detail.empty());
    if (row.callArrives) {
      EXPECT_EQ(server->calls(1).size(), 1u);
    }
  }
}

TEST(DesktopNotifier, WithoutASessionThereIsNoBusAndGioStaysUnloaded) {
  if (::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "GIO was loaded by an earlier test of this process; run this one alone";
  StubEnv env;
  EXPECT_EQ(notifyOutcome(env, HandedOver{.files = 1}).status, Delivery::Status::noBus);
  EXPECT_EQ(::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(DesktopNotifier, SessionBusAddress) {
  using Value = std::optional<std::string>;
  struct Row {
    Value busAddress;
    Value runtimeDir;
    Value expected;
  };
  const Row rows[] = {
      {.busAddress = "unix:path=/a", .runtimeDir = "/run/user/7", .expected = "unix:path=/a"},
      {.busAddress = "", .runtimeDir = "/run/user/7", .expected = "unix:path=/run/user/7/bus"},
      // Address values escape everything but a few safe bytes.
      {.busAddress = {}, .runtimeDir = "/r,u n=1%", .expected = "unix:path=/r%2cu%20n%3d1%25/bus"},
      {.busAddress = "", .runtimeDir = "", .expected = {}},
      {.busAddress = {}, .runtimeDir = {}, .expected = {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sessionBusAddress(row.busAddress, row.runtimeDir), row.expected)
        << row.busAddress.value_or("(unset)") << " / " << row.runtimeDir.value_or("(unset)");
  }
}

// GIO is loaded on demand only: this program links the library and must not need GLib's.
TEST(DesktopNotifier, TheProgramDoesNotLinkGlib) {
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  FILE* pipe = ::popen(("readelf -d '" + program.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    dynamic.append(chunk, got);
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  for (const char* library : {"libgio-2.0", "libgobject-2.0", "libglib-2.0"})
    EXPECT_EQ(dynamic.find(library), std::string::npos) << library << " in\n" << dynamic;
}

}  // namespace
}  // namespace tessary::notify
