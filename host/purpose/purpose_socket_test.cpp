// The plugin program against a host that misbehaves: this test listens on the socket as
// Purpose does, sends what a broken or hostile host could, and reads the answers. tessary-share
// is a stand-in script here; the real one runs in purpose_plugin_test.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/testing/ChildProcess.h"
#include "platform/testing/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PurposeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("purpose-socket-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socketPath_ = (dir_ / "s").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    if (host_ >= 0)
      ::close(host_);
    ::close(listener_);
    fs::remove_all(dir_);
  }

  // A stand-in for tessary-share that runs `script`.
  void shareProgram(const std::string& script) {
    program_ = dir_ / "tessary-share";
    std::ofstream(program_) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(program_, fs::perms::owner_all);
  }

  std::unique_ptr<tessary::host::testing::Child> start() {
    auto child = std::make_unique<tessary::host::testing::Child>(
        std::vector<std::string>{TESSARY_PURPOSE_PROGRAM, "--server", socketPath_, "--pluginType",
                                 "Export", "--pluginPath", "/p/main.bin"},
        tessary::host::testing::isolatedEnvironment(
            dir_.string(), dir_.string(), {"TESSARY_SHARE_PROGRAM=" + program_.string()}));
    pollfd waiting = {listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) == 1)
      host_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return child;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(host_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything the plugin answers until it closes the socket.
  std::string answers() {
    std::string text;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable = {host_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0)
        continue;
      const ssize_t n = ::recv(host_, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  static std::string job(const nlohmann::json& input) {
    const auto cbor = nlohmann::json::to_cbor(input);
    return std::to_string(cbor.size()) + "\n" + std::string(cbor.begin(), cbor.end());
  }

  fs::path dir_, program_ = "/nonexistent/tessary-share";
  std::string socketPath_;
  int listener_ = -1;
  int host_ = -1;
};

// Whatever the host sends, the plugin answers one error (or runs the job) and exits 0: it never
// hangs, crashes or runs tessary-share with a job it could not read.
TEST_F(PurposeSocket, MalformedInputIsAnErrorAnswer) {
  shareProgram("echo ran > \"$(dirname \"$0\")/ran\"; exit 1");
  std::string deep = "\xa1\x64urls" + std::string(1'000'000, '\x81') + '\x01';
  const auto array = nlohmann::json::to_cbor(nlohmann::json::array({"file:///a.pdf"}));
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter = true;
  } cases[] = {
      {"a count that is no number", "twelve\n" + job({{"urls", {"file:///a.pdf"}}})},
      {"a negative count", "-5\nabcde"},
      {"a count of 4 GiB", "4294967296\n" + std::string(100, 'x')},
      {"a count past 64 bits", "99999999999999999999999\nx"},
      {"a count line without end", std::string(10'000, '7')},
      {"more promised than sent, the socket closed", "100\nabc"},
      {"more promised than sent, the socket kept open", "100\nabc", false},
      {"CBOR that is not a map",
       std::to_string(array.size()) + "\n" + std::string(array.begin(), array.end())},
      {"arrays nested a million deep", std::to_string(deep.size()) + "\n" + deep},
      {"urls that are text, not a list", job({{"urls", "file:///a.pdf"}})},
      {"a url that is a number", job({{"urls", {1}}})},
      {"no urls at all", job({{"title", 5}, {"mimeType", {1, 2}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plugin = start();
    ASSERT_GE(host_, 0) << "the plugin did not connect";
    send(c.bytes);
    if (c.closeAfter)
      ::shutdown(host_, SHUT_WR);
    const std::string answer = answers();
    const auto result = plugin->finish();
    EXPECT_EQ(result.status, 0) << result.standardError;
    const auto line = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(line.is_object()) << answer;
    EXPECT_EQ(line.value("error", 0), 100) << answer;
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    ::close(host_);
    host_ = -1;
  }
}

// The framework goes away mid-job (the job was deleted, or its process died): tessary-share is
// stopped, by force when it does not stop, and the plugin exits.
TEST_F(PurposeSocket, AHostThatGoesAwayStopsTheShare) {
  for (const bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "tessary-share stops when asked" : "tessary-share ignores SIGTERM");
    const fs::path pid = dir_ / "pid";
    fs::remove(pid);
    // Its output stays open in a process of its own, as a sheet or a notification may hold it.
    shareProgram(std::string(stops ? "" : "trap '' TERM\n") + "sleep 600 &\necho $$ $! > " +
                 pid.string() + ".part && mv " + pid.string() + ".part " + pid.string() +
                 "\nwhile :; do sleep 1; done");
    auto plugin = start();
    ASSERT_GE(host_, 0);
    send(job({{"urls", {"file:///a.pdf"}}}));
    ASSERT_TRUE(tessary::platform::testing::waitForFile(pid, 30s))
        << "tessary-share was not started";
    pid_t share = 0, holder = 0;
    std::ifstream(pid) >> share >> holder;
    ::close(host_);
    host_ = -1;
    const auto result = plugin->finish();
    EXPECT_EQ(result.status, 0) << "the plugin hung or failed: " << result.standardError;
    EXPECT_NE(::kill(share, 0), 0) << "tessary-share still runs";
    if (holder > 0)
      ::kill(holder, SIGKILL);
  }
}

}  // namespace
