#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// A UUID: 16 bytes in the order of the canonical hyphenated text, first byte first.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A new random UUID of version 4 (RFC 9562): the version nibble is 4 and the variant bits are
  // 10; the other 122 bits come from the kernel's CSPRNG. Any thread. A forked child never
  // repeats bytes its parent has handed out or will hand out.
  static Uuid random();

  static Uuid fromBytes(const Bytes& bytes) { return Uuid(bytes); }

  // Parses the canonical form, for example 00112233-4455-6677-8899-aabbccddeeff, in either case.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }

  // The canonical lower-case hyphenated form.
  std::string canonicalString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

// Fills `out` with bytes from the kernel's CSPRNG, drawn from a per-thread buffer that one
// getrandom(2) call refills. Any thread. Aborts when the kernel has no random source, which no
// supported system lacks.
void fillRandomBytes(std::uint8_t* out, std::size_t count);

}  // namespace tessary::platform
