#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/Env.h"

namespace tessary::platform {

// Removes the item-replacement directories left in `parent` by earlier posts: every entry named
// exactly as makeItemReplacementDirectory names them (TemporaryItems. and six letters or digits)
// that is a directory (not a symbolic link), owned by `owner`, empty, and unchanged since
// `unchangedSince` by its modification time. A running post is never in the way: it makes its
// package inside its directory at once, which both fills it and makes it young. Each is removed
// with rmdir alone, so a directory that gains an entry meanwhile stays. Failures only leave
// directories behind.
void removeLeftItemReplacementDirectories(const Path& parent, uid_t owner,
                                          std::chrono::system_clock::time_point unchangedSince);

// The real operating system. Its file methods live in PosixEnvFiles.cpp, the rest in
// PosixEnvProcess.cpp.
class PosixEnv final : public Env {
 public:
  Path temporaryDirectory() override;
  Expected<Path> makeItemReplacementDirectory() override;
  std::optional<Error> createDirectory(const Path& path, bool withIntermediates) override;
  std::optional<Error> copyFile(const Path& from, const Path& to) override;
  std::optional<Error> moveItem(const Path& from, const Path& to) override;
  std::optional<Error> removeItem(const Path& path) override;
  std::optional<Error> createEmptyFile(const Path& path) override;
  Expected<std::string> readFile(const Path& path) override;
  std::optional<Error> writeFile(const Path& path, std::string_view bytes) override;
  Expected<std::unique_ptr<WritableFile>> openForAppending(const Path& path) override;
  Expected<FileDescriptor> openRegularFile(const Path& path) override;
  Expected<std::uintmax_t> checkRegularFile(const Path& path) override;
  Expected<DescriptorInfo> inspectDescriptor(int fd) override;
  FileType fileType(const Path& path, bool followLinks) override;
  bool isExecutableFile(const Path& path) override;
  std::optional<Error> createPrivateDirectory(const Path& path) override;
  Expected<std::unique_ptr<WritableFile>> createPrivateFileForAppending(const Path& path) override;

  std::optional<std::string> environmentVariable(std::string_view name) override;
  Path homeDirectory() override;
  std::string processName() override;
  double now() override;
  std::chrono::system_clock::time_point currentDate() override;
  std::vector<std::string> callStackSymbols() override;
  std::optional<LoadedImage> imageContaining(const void* address) override;
  void writeToStandardOutput(std::string_view text) override;
  void writeToStandardError(std::string_view text) override;
  Expected<std::string> readStandardInput() override;
  bool isTerminal(int fd) override;
};

}  // namespace tessary::platform
