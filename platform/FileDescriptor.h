#pragma once

#include <unistd.h>

#include <cerrno>

namespace tessary::platform {

// Owns one open file descriptor and closes it when it goes. Move-only; not for sharing between
// threads.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now and answers the errno of close(2), or 0. Some file systems (NFS) report failed
  // writes only here. EINTR counts as closed: Linux has released the descriptor by then.
  int close() {
    if (fd_ < 0)
      return 0;
    const int result = ::close(release());
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace tessary::platform
