#include "desktop/Notifications.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "desktop/testing/PrivateBus.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::desktop {
namespace {

using testing::NotificationServer;
using testing::PrivateBus;
using testing::socketDirectory;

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

// Whatever goes wrong on the way, the send comes back, without an exception or a crash, in
// about the bound: GDBus by itself waits 25 s for a reply, and forever for a bus that accepted
// the connection and then says nothing.
TEST(Notifications, NoAnswerOrARefusalEndsTheSendWithinTheBound) {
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
    const auto dir = platform::testing::freshTestDirectory();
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

    // A refusal must come back as one however slow a loaded machine is: its bound is wide. Silence
    // is waited for a second.
    const auto bound =
        std::chrono::milliseconds(row.status == Delivery::Status::timedOut ? 1000 : 5000);
    sent = std::async(std::launch::async, [&] {
      return sendNotification({.summary = "1 file shared with Tessary"}, address, {.bound = bound});
    });
    ASSERT_EQ(sent.wait_for(bound + std::chrono::seconds(10)), std::future_status::ready);
    const Delivery delivery = sent.get();
    EXPECT_EQ(delivery.status, row.status) << delivery.detail;
    EXPECT_FALSE(delivery.detail.empty());
    if (row.callArrives) {
      EXPECT_EQ(server->calls(1).size(), 1u);
    }
  }
}

TEST(Notifications, SessionBusAddress) {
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

TEST(Notifications, EscapesMarkup) {
  EXPECT_EQ(escapeMarkup("Q&A <b>\"x\" isn't</b>"),
            "Q&amp;A &lt;b&gt;&quot;x&quot; isn&#39;t&lt;/b&gt;");
  EXPECT_EQ(escapeMarkup("&amp;"), "&amp;amp;");
  EXPECT_EQ(escapeMarkup("caf\xc3\xa9"), "caf\xc3\xa9");
}

// GIO is loaded on demand only: this program links the desktop layer and must not need GLib's.
TEST(Notifications, TheProgramDoesNotLinkGlib) {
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
}  // namespace tessary::desktop
