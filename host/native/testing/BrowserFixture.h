#pragma once

// What the browser and mail tests share: a PDF served on 127.0.0.1, the extension copied with a
// start-up script of the test's own in place of its background script's entry, and the browser
// run in a process group of its own, so that it ends with every process it started.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/testing/ShareFixture.h"

namespace tessary::host::testing {

// Answers every request on 127.0.0.1 with `body` as application/pdf, until it goes.
class PdfServer {
 public:
  explicit PdfServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PdfServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        continue;
      // The request line and headers; the answer does not depend on them.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      ++requests_;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A temporary folder with a short name, for a browser whose sockets there must have paths of
// at most 107 bytes; removed with what it holds when it goes.
class ShortTemporaryFolder {
 public:
  ShortTemporaryFolder() {
    char name[] = "/tmp/tsb.XXXXXX";
    if (::mkdtemp(name) == nullptr)
      throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~ShortTemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first of `names` found in the folders of PATH, or empty.
inline fs::path programOnPath(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (const char* name : names) {
    std::size_t start = 0;
    while (start <= folders.size()) {
      const auto end = std::min(folders.find(':', start), folders.size());
      const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      start = end + 1;
    }
  }
  return {};
}

// `source` copied to `target`, with the background script replaced by `startup`, a module that
// imports the extension's own background script and then shares as a user would.
inline void copyExtensionWithStartup(const fs::path& source, const fs::path& target,
                                     const std::string& startup) {
  fs::copy(source, target, fs::copy_options::recursive);
  auto manifest = nlohmann::json::parse(readAll(target / "manifest.json"));
  if (manifest["background"].contains("service_worker"))
    manifest["background"]["service_worker"] = "test-startup.js";
  manifest["background"]["scripts"] = {"test-startup.js"};
  writeFile(target / "manifest.json", manifest.dump(2));
  writeFile(target / "test-startup.js", startup);
}

// The folder `source` as a zip file at `target`, as an .xpi is.
inline void zipFolder(const fs::path& source, const fs::path& target) {
  ChildOptions options;
  options.workingDirectory = source;
  const auto result =
      runChild({"/usr/bin/cmake", "-E", "tar", "cf", target.string(), "--format=zip", "."},
               isolatedEnvironment("/nonexistent", "/tmp"), options);
  if (result.status != 0)
    throw std::runtime_error("cannot zip " + source.string() + ": " + result.standardError);
}

// Preferences of a fresh Firefox or Thunderbird profile for a test: unsigned extensions of the
// profile enabled at once, the console on standard output, and nothing that reaches the network
// or asks a question at start-up.
inline std::string mozillaPreferences() {
  std::string out;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"xpinstall.signatures.required", "false"},
           {"extensions.autoDisableScopes", "0"},
           {"extensions.enabledScopes", "15"},
           {"extensions.update.enabled", "false"},
           {"extensions.getAddons.cache.enabled", "false"},
           {"devtools.console.stdout.chrome", "true"},
           {"devtools.console.stdout.content", "true"},
           {"app.update.enabled", "false"},
           {"app.normandy.enabled", "false"},
           {"browser.shell.checkDefaultBrowser", "false"},
           {"browser.startup.homepage_override.mstone", "\"ignore\""},
           {"browser.safebrowsing.malware.enabled", "false"},
           {"browser.safebrowsing.phishing.enabled", "false"},
           {"datareporting.policy.dataSubmissionEnabled", "false"},
           {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
           {"network.connectivity-service.enabled", "false"},
           {"network.captive-portal-service.enabled", "false"},
           {"mail.shell.checkDefaultClient", "false"},
           {"mailnews.start_page.enabled", "false"},
       })
    out += "user_pref(\"" + name + "\", " + value + ");\n";
  return out;
}

// The start-up script logs the host's reply between these marks, which the test reads in the
// browser's output.
inline constexpr std::string_view kReplyMark = "tessary-test-reply ";
inline constexpr std::string_view kReplyEnd = " end-of-reply";

// A browser with its output and error on one pipe, in a session of its own; killed, with every
// process it started, when it goes.
class BrowserRun {
 public:
  BrowserRun(const std::vector<std::string>& command, const std::vector<std::string>& env)
      : child_(wrapped(command), env) {}
  ~BrowserRun() {
    ::kill(-child_.pid(), SIGKILL);
    child_.finish();
  }
  // Waits for the reply line, and answers the reply.
  nlohmann::json reply() {
    if (!child_.waitForOutput(std::string(kReplyEnd)))
      return nullptr;
    const std::string& out = child_.output();
    const auto start = out.find(kReplyMark);
    const auto end = out.find(kReplyEnd);
    if (start == std::string::npos || end < start)
      return nullptr;
    const std::string text = out.substr(start + kReplyMark.size(), end - start - kReplyMark.size());
    auto reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) {
      // Firefox prints the logged text as a JSON string, quotes escaped.
      const auto unquoted = nlohmann::json::parse("\"" + text + "\"", nullptr, false);
      if (unquoted.is_string())
        reply = nlohmann::json::parse(unquoted.get<std::string>(), nullptr, false);
    }
    return reply.is_discarded() ? nullptr : reply;
  }
  const std::string& output() const { return child_.output(); }

 private:
  static std::vector<std::string> wrapped(const std::vector<std::string>& command) {
    std::vector<std::string> all = {"/usr/bin/setsid", "/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }
  Child child_;
};

}  // namespace tessary::host::testing
