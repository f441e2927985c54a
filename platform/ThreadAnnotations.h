#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which lock guards which field, and which
// functions expect a lock to be held. The macros expand to nothing for other compilers, so the
// annotations cost nothing there and are checked by the clang build.

#if defined(__clang__)
#define TESSARY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESSARY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESSARY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSARY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESSARY_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TESSARY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TESSARY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TESSARY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TESSARY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSARY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TESSARY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TESSARY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TESSARY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSARY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSARY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESSARY_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TESSARY_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESSARY_THREAD_ANNOTATION(no_thread_safety_analysis)
