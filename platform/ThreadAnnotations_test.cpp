// Another library's annotation macros, defined before ours are included, as a header of theirs
// would: with -Werror a second definition of the same name would stop the build here.
#if defined(__clang__)
#define OTHER_LIBRARY_ANNOTATION(x) __attribute__((x))
#else
#define OTHER_LIBRARY_ANNOTATION(x)
#endif
#define GUARDED_BY(x) OTHER_LIBRARY_ANNOTATION(guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  OTHER_LIBRARY_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define REQUIRES(...) OTHER_LIBRARY_ANNOTATION(requires_capability(__VA_ARGS__))

#include <gtest/gtest.h>

#include "platform/Mutex.h"

namespace tessary::platform {
namespace {

// Their macros and ours annotate the same fields, and the analysis checks both.
struct Counter {
  void add() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    addLocked();
  }
  void addLocked() REQUIRES(mutex) { ++count; }
  int read() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return count;
  }
  Mutex mutex;
  int count GUARDED_BY(mutex) = 0;
};

TEST(ThreadAnnotationsTest, MixWithAnotherLibrarysMacros) {
  Counter counter;
  counter.add();
  EXPECT_EQ(counter.read(), 1);
}

}  // namespace
}  // namespace tessary::platform
