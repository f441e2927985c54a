#pragma once

// An Env for tests of the log facility: a fixed clock and date, optional fixed stack lines and
// loaded image, captured standard output and error, and log files whose appends, syncs and
// closes are counted and whose appends can be made to fail. Everything else goes to the real
// system.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Env.h"

namespace tessary::log::testing {

class FakeLogEnv : public platform::EnvWrapper {
 public:
  // What happened to the files opened for appending, all of them together.
  struct FileCounts {
    std::atomic<int> appends{0};
    std::atomic<int> syncs{0};
    std::atomic<int> closes{0};
    std::atomic<bool> failAppends{false};
    // Also say "sync" on the real standard error at each sync, for a child process to show.
    std::atomic<bool> reportSyncs{false};
    // While set, an append waits until it is cleared: the writing thread is held inside its
    // write, as a slow disk holds it.
    std::atomic<bool> holdAppends{false};
  };

  FakeLogEnv() : EnvWrapper(platform::Env::Default()) {}

  // ---- Settings, made before the objects under test are created.
  // now() answers `clock` while `fixedClock` is true.
  std::atomic<bool> fixedClock{false};
  std::atomic<double> clock{0};
  std::optional<std::chrono::system_clock::time_point> date;
  std::optional<std::vector<std::string>> stack;
  std::optional<std::string> process;
  std::optional<platform::Path> home;
  std::map<std::string, std::optional<std::string>, std::less<>> variables;
  // imageContaining() answers this for every address while it is set.
  std::optional<std::optional<platform::LoadedImage>> image;
  // When not 0, standard error takes each text in pieces of this many bytes, with other threads
  // let in between, as a pipe does with a write larger than it takes at once.
  std::atomic<std::size_t> standardErrorPiece{0};

  FileCounts files;
  // moveItem() and removeItem() fail without touching anything while these are set.
  std::atomic<bool> failMoves{false};
  std::atomic<bool> failRemovals{false};

  std::string standardOutput() const {
    std::lock_guard guard(mutex_);
    return stdout_;
  }
  std::string standardError() const {
    std::lock_guard guard(mutex_);
    return stderr_;
  }
  void clearOutput() {
    std::lock_guard guard(mutex_);
    stdout_.clear();
    stderr_.clear();
  }

  double now() override { return fixedClock ? clock.load() : target().now(); }
  std::chrono::system_clock::time_point currentDate() override {
    return date ? *date : target().currentDate();
  }
  // The fixed lines, else the real stack as if this wrapper were not there: its own frame is
  // dropped. Real stacks are kept for inspection.
  std::vector<std::string> callStackSymbols() override {
    if (stack)
      return *stack;
    std::vector<std::string> lines = target().callStackSymbols();
    if (!lines.empty())
      lines.erase(lines.begin());
    std::lock_guard guard(mutex_);
    realStacks_.push_back(lines);
    return lines;
  }
  std::vector<std::vector<std::string>> realStacks() const {
    std::lock_guard guard(mutex_);
    return realStacks_;
  }
  platform::Path homeDirectory() override { return home ? *home : target().homeDirectory(); }
  std::string processName() override { return process ? *process : target().processName(); }
  std::optional<std::string> environmentVariable(std::string_view name) override {
    if (auto found = variables.find(name); found != variables.end())
      return found->second;
    return target().environmentVariable(name);
  }
  void writeToStandardOutput(std::string_view text) override {
    std::lock_guard guard(mutex_);
    stdout_ += text;
  }
  void writeToStandardError(std::string_view text) override {
    const std::size_t piece = standardErrorPiece.load();
    while (piece != 0 && text.size() > piece) {
      {
        std::lock_guard guard(mutex_);
        stderr_ += text.substr(0, piece);
      }
      text.remove_prefix(piece);
      std::this_thread::yield();
    }
    std::lock_guard guard(mutex_);
    stderr_ += text;
  }
  std::optional<platform::LoadedImage> imageContaining(const void* address) override {
    return image ? *image : target().imageContaining(address);
  }

  std::optional<platform::Error> moveItem(const platform::Path& from,
                                          const platform::Path& to) override {
    if (failMoves)
      return platform::Error::posix(16, "moving " + from.string());
    return target().moveItem(from, to);
  }
  std::optional<platform::Error> removeItem(const platform::Path& path) override {
    if (failRemovals)
      return platform::Error::posix(16, "removing " + path.string());
    return target().removeItem(path);
  }

  platform::Expected<std::unique_ptr<platform::WritableFile>> openForAppending(
      const platform::Path& path) override {
    return counted(target().openForAppending(path));
  }
  platform::Expected<std::unique_ptr<platform::WritableFile>> createPrivateFileForAppending(
      const platform::Path& path) override {
    return counted(target().createPrivateFileForAppending(path));
  }

 private:
  platform::Expected<std::unique_ptr<platform::WritableFile>> counted(
      platform::Expected<std::unique_ptr<platform::WritableFile>> opened) {
    if (!opened)
      return opened.error();
    return std::unique_ptr<platform::WritableFile>(
        std::make_unique<CountingFile>(std::move(opened).value(), files));
  }

  class CountingFile final : public platform::WritableFile {
   public:
    CountingFile(std::unique_ptr<platform::WritableFile> inner, FileCounts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    std::optional<platform::Error> append(std::string_view data) override {
      ++counts_.appends;
      counts_.appends.notify_all();
      while (counts_.holdAppends.load())
        counts_.holdAppends.wait(true);
      if (counts_.failAppends)
        return platform::Error::posix(28, "appending to the log file");
      return inner_->append(data);
    }
    std::optional<platform::Error> sync() override {
      ++counts_.syncs;
      if (counts_.reportSyncs)
        platform::Env::Default().writeToStandardError("sync\n");
      return inner_->sync();
    }
    void close() override {
      ++counts_.closes;
      inner_->close();
    }

   private:
    std::unique_ptr<platform::WritableFile> inner_;
    FileCounts& counts_;
  };

  mutable std::mutex mutex_;
  std::string stdout_, stderr_;
  std::vector<std::vector<std::string>> realStacks_;
};

}  // namespace tessary::log::testing
