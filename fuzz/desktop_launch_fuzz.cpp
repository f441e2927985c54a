// Launching a desktop entry with a hostile package path: whatever bytes the path holds (spaces,
// quotes, $, ;, line breaks, field codes such as %f, backslashes, ill-formed UTF-8, leading
// dashes), the program of the entry must receive exactly one argument, equal to the path. Each
// input launches a real program, so an execution takes milliseconds: run it for a bounded time.
//
// The first byte picks the field code of the entry (%f, %F, %u, %U); the rest is the path below a
// private folder, split at "/" into components. Empty, "." and ".." components are dropped, since
// the path is taken lexically and would no longer name itself; NUL bytes cannot be in a path.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/DesktopWorkspace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: only a launch that never happens should reach it.
constexpr auto kPatience = 20s;

constexpr const char* kFieldCodes[] = {"%f", "%F", "%u", "%U"};

struct Setup {
  fs::path root;
  fs::path record;
  std::vector<tessary::platform::URL> applications;
};

Setup* setup = nullptr;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes the argument count and then every argument, each followed by a NUL, to `record`; the
// file appears whole, by a rename, when it is done.
std::string recorderScript(const fs::path& record) {
  const std::string part = shellQuoted(record.string() + ".part");
  return "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" > " + part + " && mv " + part + " " +
         shellQuoted(record.string()) + "\n";
}

// A program path in an Exec line: quoted as desktop entries quote, then escaped for the key file.
std::string execProgram(const fs::path& program) {
  std::string quoted = "\"";
  for (const char c : program.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted)
    escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

std::vector<std::string> fieldsOf(const std::string& bytes) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(bytes);
  while (std::getline(in, field, '\0'))
    fields.push_back(field);
  return fields;
}

std::string printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const std::vector<std::string>& received = {}) {
  std::fprintf(stderr, "desktop launch: %s\n  path: \"%s\"\n", what.c_str(),
               printable(path.string()).c_str());
  for (const auto& argument : received)
    std::fprintf(stderr, "  received: \"%s\"\n", printable(argument).c_str());
  std::abort();
}

fs::path pathFrom(const std::uint8_t* data, std::size_t size) {
  fs::path path = setup->root / "packages";
  std::string component;
  auto flush = [&] {
    if (!component.empty() && component != "." && component != "..")
      path /= component;
    component.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '/')
      flush();
    else if (data[i] != 0)
      component += static_cast<char>(data[i]);
  }
  flush();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "desktop-launch-fuzz.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  setup = new Setup;
  setup->root = pattern;
  // A run that ends normally leaves nothing behind; one that found something keeps the folder.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(setup->root, ignored);
  });
  setup->record = setup->root / "record";
  const fs::path applications = setup->root / "data" / "applications";
  fs::create_directories(applications);
  const fs::path recorder = setup->root / "recorder";
  writeText(recorder, recorderScript(setup->record));
  fs::permissions(recorder, fs::perms::owner_all);
  // Every entry is written before the first launch.
  ::setenv("XDG_DATA_HOME", (setup->root / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (setup->root / "no-system-data").c_str(), 1);
  std::vector<std::string> identifiers;
  for (std::size_t i = 0; i < std::size(kFieldCodes); ++i) {
    identifiers.push_back("com.example.FuzzRecorder" + std::to_string(i));
    writeText(applications / (identifiers.back() + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + execProgram(recorder) +
                  " " + kFieldCodes[i] + "\n");
  }
  tessary::desktop::DesktopWorkspace workspace;
  for (const std::string& id : identifiers) {
    auto application = workspace.urlForApplication(id);
    if (!application || !application->has_value()) {
      std::fprintf(stderr, "desktop launch: the workspace does not find %s\n", id.c_str());
      std::abort();
    }
    setup->applications.push_back(**application);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const tessary::platform::URL& application = setup->applications[data[0] % std::size(kFieldCodes)];
  const fs::path path = pathFrom(data + 1, size - 1);
  // A name longer than the file system allows is no package path anyone can make.
  for (const auto& component : path)
    if (component.native().size() > 255)
      return 0;

  tessary::desktop::DesktopWorkspace workspace;
  auto done = std::make_shared<std::promise<std::optional<tessary::platform::Error>>>();
  workspace.open({tessary::platform::URL::fileURL(path)}, application,
                 tessary::platform::OpenConfiguration{},
                 [done](std::optional<tessary::platform::RunningApplication>,
                        std::optional<tessary::platform::Error> error) { done->set_value(error); });
  auto completion = done->get_future();
  if (completion.wait_for(kPatience) != std::future_status::ready)
    fail("the open request never completed", path);
  if (const auto error = completion.get())
    fail("the launch failed: " + error->description(), path);

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(setup->record)) {
    if (std::chrono::steady_clock::now() >= deadline)
      fail("the program was never started", path);
    std::this_thread::sleep_for(1ms);
  }
  std::ifstream in(setup->record, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  fs::remove(setup->record);

  const std::vector<std::string> received = fieldsOf(bytes.str());
  if (received.size() != 2 || received[0] != "1")
    fail("not exactly one argument", path, received);
  if (received[1] != path.native())
    fail("the argument is not the path", path, received);
  return 0;
}
