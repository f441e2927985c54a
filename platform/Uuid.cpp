/*
 * Generates, parses and prints UUIDs, and supplies the random bytes behind them. Random requests
 * are served from a per-thread buffer, which avoids a system call for each UUID and needs no lock.
 * A counter raised in forked children tells a thread that its buffer was inherited and must be
 * refilled.
 */
#include "platform/Uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessary::platform {
namespace {

// Bumped in every forked child, so that a thread's buffer filled before the fork is thrown away
// instead of handing the child the same bytes as the parent.
std::atomic<unsigned> forkGeneration{0};

// Every pthread_atfork call adds another handler, so registration happens just once per process; a
// child inherits it.
void registerForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr,
                   [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  });
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until the whole range is filled. Other errors abort, so no caller receives a partly
// filled buffer.
void getrandomFully(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
}

struct RandomBuffer {
  static constexpr std::size_t kSize = 4096;
  std::uint8_t bytes[kSize];
  // Equal to kSize means nothing is left, so a new thread's first request triggers a refill.
  std::size_t used = kSize;
  unsigned generation = 0;
};

}  // namespace

void fillRandomBytes(std::uint8_t* out, std::size_t count) {
  thread_local RandomBuffer buffer;
  // Registration comes before any bytes are buffered, so a later fork cannot go uncounted.
  registerForkHandler();
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    buffer.used = RandomBuffer::kSize;
    buffer.generation = generation;
  }
  while (count > 0) {
    if (buffer.used == RandomBuffer::kSize) {
      getrandomFully(buffer.bytes, RandomBuffer::kSize);
      buffer.used = 0;
    }
    // A request may span refills: with 6 bytes left, a request for 16 takes those 6, refills, then
    // takes 10.
    const std::size_t take = std::min(count, RandomBuffer::kSize - buffer.used);
    std::memcpy(out, buffer.bytes + buffer.used, take);
    buffer.used += take;
    out += take;
    count -= take;
  }
}

Uuid Uuid::random() {
  Bytes bytes;
  fillRandomBytes(bytes.data(), bytes.size());
  // The masks keep the random low bits and force the fixed ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The exact length keeps the paired read of text[i + 1] in bounds. Since each group has an even
  // number of digits, no pair straddles a hyphen, and the 32 digits fill exactly 16 bytes.
  if (text.size() != 36)
    return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::canonicalString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These are byte indexes, matching text positions 8, 13, 18 and 23 in parse.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 0xf];
  }
  return text;
}

}  // namespace tessary::platform
