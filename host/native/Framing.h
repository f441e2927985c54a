#pragma once

// The framing of native messaging: every message is a 32-bit length in the machine's byte order,
// then that many bytes of UTF-8 JSON. The browser starts the host with the two ends of its pipes
// as standard input and output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::native {

// The longest request the host reads: 64 MiB, which Chromium also allows a message to the host.
// A request may carry a saved mail message, base64-encoded, so a mail of up to 48 MiB fits.
inline constexpr std::uint32_t kMaxRequestBytes = 64u << 20;
// The longest reply the host writes: Chromium refuses a message from the host of more than 1 MB.
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;

// Where framed messages come from. `read` answers the bytes it placed in `buffer` (at most
// `size`), 0 at the end of the input, or -1 with errno set.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long read(char* buffer, std::size_t size) = 0;
};

// A source over a descriptor; retries interrupted reads.
class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  long read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

// A source over bytes in memory, handed out `chunk` bytes at a time at most (short reads).
class BytesSource final : public ByteSource {
 public:
  // Keeps its own copy: a source made from a temporary string stays readable.
  explicit BytesSource(std::string bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? 1 : chunk) {}
  long read(char* buffer, std::size_t size) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t chunk_;
};

struct Frame {
  enum class Kind {
    message,    // `body` holds the message
    end,        // the input ended between two messages: the browser has let us go
    tooLong,    // the length prefix is more than the limit (`length`); nothing after it was read
    truncated,  // the input ended inside the prefix or the body
    readError,  // reading failed (`error` holds errno)
  };
  Kind kind = Kind::end;
  std::string body;
  std::uint32_t length = 0;
  int error = 0;
};

// Reads one message of at most `limit` bytes. After anything but `message` the stream cannot be
// trusted to be in step, so the caller stops reading.
[[nodiscard]] Frame readFrame(ByteSource& in, std::uint32_t limit = kMaxRequestBytes);

// `body` with its length prefix, ready to write.
[[nodiscard]] std::string frame(std::string_view body);

}  // namespace tessary::native
