#pragma once

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessary::platform {

// After a step of a post of `files` files that let go of a block or a few for each file: hands the
// pages of the heap that hold no live block back to the system. The allocator keeps freed pages
// for reuse, but the few large blocks a big post makes next (its slots, its log text, its
// manifest) cannot use pages strewn with small holes or left by another large block, and without
// this they count twice at the post's peak. A walk of the whole heap: a few milliseconds for
// 100,000 files. Below a thousand files the heap is small, and a trim would only have the next
// allocations grow it back, so it does nothing. Any thread.
inline void returnFreedPages(std::size_t files) {
#if defined(__GLIBC__)
  constexpr std::size_t kFewFiles = 1000;
  if (files >= kFewFiles)
    ::malloc_trim(0);
#else
  (void)files;
#endif
}

}  // namespace tessary::platform
