/*
 * Checks UUIDs in three ways: the fixed bits of random ones, parsing and printing of text, and
 * that no two draws repeat across a fork or between threads.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace tessary::platform {
namespace {

// The version is the high half of byte 6 and the variant the top two bits of byte 8: 0x42 >> 4 is
// 4, and 0xa4 >> 6 is 2, binary 10.
TEST(UuidTest, RandomHasVersion4AndVariant10) {
  for (int i = 0; i < 1000; ++i) {
    const Uuid::Bytes bytes = Uuid::random().bytes();
    EXPECT_EQ(bytes[6] >> 4, 4);
    EXPECT_EQ(bytes[8] >> 6, 2);
  }
}

TEST(UuidTest, CanonicalTextRoundTrips) {
  const auto uuid = Uuid::parse("123E4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->canonicalString(), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(uuid->bytes()[0], 0x12);
  EXPECT_EQ(uuid->bytes()[15], 0x00);
  // In order: empty, no hyphens, a last digit that is not hexadecimal, and an underscore where the
  // last hyphen belongs.
  for (const char* bad :
       {"", "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-42661417400g",
        "123e4567-e89b-42d3-a456_426614174000"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(UuidTest, ForkedChildDrawsOtherBytesThanItsParent) {
  (void)Uuid::random();  // the parent's buffer now holds bytes it has not handed out yet
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid::Bytes bytes = Uuid::random().bytes();
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child neither
    // runs further tests nor prints output twice.
    _exit(write(pipes[1], bytes.data(), bytes.size()) == 16 ? 0 : 1);
  }
  const Uuid::Bytes parent = Uuid::random().bytes();
  Uuid::Bytes fromChild{};
  ASSERT_EQ(read(pipes[0], fromChild.data(), fromChild.size()), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipes[0]);
  close(pipes[1]);
  EXPECT_NE(parent, fromChild);
}

TEST(UuidTest, ThreadsNeverShareBytes) {
  constexpr int kThreads = 8, kPerThread = 2000;
  // Sized before the threads start, so each one appends only to its own inner vector and needs no
  // lock.
  std::vector<std::vector<Uuid::Bytes>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        drawn[t].push_back(Uuid::random().bytes());
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<Uuid::Bytes> all;
  for (const auto& list : drawn)
    all.insert(list.begin(), list.end());
  // The set drops duplicates, so one repeated value among the 8 * 2000 = 16000 would make it
  // smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tessary::platform
