#pragma once

// A session bus of the test's own and a recording notification server on it
// (notification_server.py beside this file, TESSARY_NOTIFICATION_SERVER).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/SpawnedProcess.h"

namespace tessary::desktop::testing {

// A fresh folder with a short name: a socket's path has room for about a hundred bytes, which the
// test's own folder, named after the test, may take up.
inline std::filesystem::path socketDirectory() {
  static int made = 0;
  const auto dir = std::filesystem::path(std::getenv("TMPDIR")) / ("s" + std::to_string(++made));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A session bus of the test's own, with no service files (nothing is started on demand) and a
// policy that lets everyone send and own anything, plus `extraPolicy`.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir, const std::string& extraPolicy = "") {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                          << "<listen>unix:dir=" << socketDirectory().string() << "</listen>"
                          << "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                          << extraPolicy << "</policy></busconfig>\n";
    daemon_.emplace(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                 "--config-file=" + config.string(), "--print-address=3"},
        3);
    const auto line = daemon_->readLine();
    if (!line || line->empty())
      throw std::runtime_error("dbus-daemon printed no address");
    address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<SpawnedProcess> daemon_;
  std::string address_;
};

// The recording notification server (testing/notification_server.py) on `bus`.
class NotificationServer {
 public:
  // `mode`: "reply", "silent" or "error"; `capabilities` as the server lists them.
  NotificationServer(const std::string& busAddress, const std::filesystem::path& record,
                     const std::string& mode, const std::string& capabilities = "body,body-markup")
      : record_(record),
        process_({"/usr/bin/python3", TESSARY_NOTIFICATION_SERVER, "--address", busAddress,
                  "--record", record.string(), "--mode", mode, "--capabilities", capabilities}) {
    if (process_.readLine() != "ready")
      throw std::runtime_error("the notification server did not start");
  }

  // The first `count` calls recorded, once there are that many; fewer when they do not come.
  // With no count, the calls recorded so far.
  std::vector<nlohmann::json> calls(std::size_t count = 0) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      lines.clear();
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty())
          lines.push_back(line);
      }
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<nlohmann::json> calls;
    for (const auto& line : lines)
      calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

 private:
  std::filesystem::path record_;
  SpawnedProcess process_;
};

}  // namespace tessary::desktop::testing
