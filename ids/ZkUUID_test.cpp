/*
 * Checks the base-32 encoder against worked texts and lengths, then the identifiers built on it:
 * their bit pattern, their uniqueness across threads and across a fork, and the C function reached
 * through the dynamic loader. The encoder tests compare exact texts because their bytes are given;
 * the identifier tests can only check form and difference, since the bytes behind them are random.
 * No test leaves anything behind that another one reads.
 */
#include "ids/ZkUUID.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::ids {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string encodeUuid(const char* canonical) {
  return zkBase32(zkData(*platform::Uuid::parse(canonical)));
}

TEST(ZkBase32Test, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  // Bytes 01 02 split into 00000, 00100, 00001 and a last 0 filled up to 00000, so the values 0,
  // 4, 1, 0 read "0410". Sixteen bytes ff give 25 full characters and three bits left over, 11100
  // = 28, which is 'w'.
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xff}, "zw"},
      {{0x01, 0x02}, "0410"},
      {bytesOf("abc"), "c5h66"},
      {std::vector<std::uint8_t>(16, 0x00), std::string(26, '0')},
      {std::vector<std::uint8_t>(16, 0xff), std::string(25, 'z') + "w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zkBase32(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(encodeUuid("00112233-4455-6677-8899-aabbccddeeff"), "008j4cu4ank7f24tnaxwtqfezw");
  EXPECT_EQ(encodeUuid("123e4567-e89b-42d3-a456-426614174000"), "28z4atz8kd1d792p89k185u000");
}

TEST(ZkBase32Test, LengthIsCeilingOfEightFifths) {
  // Covers each tail of zero to four bytes, behind zero to seven whole groups of five.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_EQ(zkBase32(std::vector<std::uint8_t>(n, 0xa5)).size(), (8 * n + 4) / 5);
  }
}

// Each character carries five bits of the UUID. The version nibble 0100 sits at bits 48..51 and
// the variant 10 at bits 64..65, so characters 9, 10, 12 and 13 (from 0) can each take only some
// values, and the last character carries three bits followed by two zero bits.
// ZkId::fresh() writes its identifier in place, by the same encoding: both are checked.
TEST(ZkUUIDTest, EveryIdentifierHasTheShapeOfAVersion4Uuid) {
  const std::string_view alphabet = kZkAlphabet;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = i % 2 == 0 ? zkUUID() : ZkId::fresh().str();
    // Fatal, because value() below indexes up to position 25.
    ASSERT_EQ(id.size(), 26u);
    for (char c : id)
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << id;
    auto value = [&](std::size_t position) { return alphabet.find(id[position]); };
    EXPECT_EQ(value(9) & 0b00011, 0b00001u) << id;   // bits 45..49 end in "01" of "0100"
    EXPECT_EQ(value(10) & 0b11000, 0b00000u) << id;  // bits 50..54 start with "00" of "0100"
    EXPECT_EQ(value(12) & 0b00001, 0b00001u) << id;  // bits 60..64: bit 64 is the variant's 1
    EXPECT_EQ(value(13) & 0b10000, 0b00000u) << id;  // bits 65..69: bit 65 is the variant's 0
    EXPECT_EQ(value(25) & 0b00011, 0u) << id;        // zero fill of the last group
  }
}

TEST(ZkUUIDTest, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::mutex mutex;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Kept per thread and merged under the lock once, so that the generating calls overlap
      // instead of queueing for the mutex.
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i)
        mine.push_back(zkUUID());
      std::lock_guard lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// One call before the fork lets parent and child start from whatever random state that call left
// behind.
TEST(ZkUUIDTest, UniqueAcrossFork) {
  (void)zkUUID();
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 100; ++i)
      ids += zkUUID();
    // _exit() leaves without running the exit handlers and flushing the stdio buffers inherited
    // from the test program.
    _exit(write(pipes[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  std::set<std::string> parent;
  for (int i = 0; i < 100; ++i)
    parent.insert(zkUUID());
  std::string fromChild(2600, '\0');
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked for; 100 identifiers of 26 characters make the
  // 2600 awaited.
  while (got < fromChild.size()) {
    const ssize_t n = read(pipes[0], fromChild.data() + got, fromChild.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  waitpid(child, nullptr, 0);
  close(pipes[0]);
  close(pipes[1]);
  for (std::size_t i = 0; i < fromChild.size(); i += 26) {
    EXPECT_FALSE(parent.count(fromChild.substr(i, 26))) << "child repeated a parent identifier";
  }
}

TEST(ZkUUIDTest, CEntryPointIsFoundByName) {
  void* library = dlopen(ZKUUID_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Function = char* (*)(char*);
  auto function = reinterpret_cast<Function>(dlsym(library, "zkUUID"));
  ASSERT_NE(function, nullptr) << dlerror();
  char first[27], second[27];
  EXPECT_EQ(function(first), first);
  function(second);
  // Measured up to the NUL, so 26 also shows that the terminator went into the 27th byte.
  EXPECT_EQ(std::string_view(first).size(), 26u);
  EXPECT_NE(std::string_view(first), std::string_view(second));
  dlclose(library);
}

}  // namespace
}  // namespace tessary::ids
