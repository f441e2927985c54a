#pragma once

// The ways PosixEnv::copyFile moves bytes between two open regular files, from the cheapest to
// the one that always works. Private to the platform layer; declared here so that each way can
// be tried on its own.

#include <sys/stat.h>
#include <sys/types.h>

#include <limits>

namespace tessary::platform {
class CopyProgress;
}

namespace tessary::platform::filecopy {

enum class Outcome {
  copied,       // the range is in the destination, or all of the source that there was
  unsupported,  // this way cannot copy between these two files; the next way should be tried
  failed,       // a real error (a full disk, say); `error` holds the errno
};

struct StepResult {
  Outcome outcome;
  int error = 0;
};

// Whether an errno from FICLONE, copy_file_range(2) or sendfile(2) only says that the method is
// not available for this pair of files (another file system, no kernel support, a special file).
bool meansUnsupported(int errnum);

// Makes the empty destination share the whole source's extents (ioctl FICLONE). All or nothing;
// holes stay holes.
StepResult cloneFile(int from, int to);

// The ranged ways: each copies the bytes of `from` between `at` and `end` to the same offsets of
// `to`, and advances `at` past what it copied, so that on `unsupported` the next way goes on
// from there. A source that ends before `end` ends the copy there (copied, with `at` short of
// `end`). None of them uses or moves the source's file offset. Each piece that reaches `to` is
// reported to `progress` when it is not null.
//
// The kernel ways answer unsupported, too, when they report the end of the source before
// copying anything: some file systems cannot serve them and say so only that way, and read(2)
// then decides whether the source has really ended.

// copy_file_range(2): no copy through user space; on one file system it may share blocks.
StepResult copyFileRange(int from, int to, off_t& at, off_t end, CopyProgress* progress);
// sendfile(2): no copy through user space between two file systems, where copy_file_range
// refuses with EXDEV. Moves the destination's file offset.
StepResult sendFile(int from, int to, off_t& at, off_t end, CopyProgress* progress);
// pread(2) and write(2). Never unsupported. Moves the destination's file offset.
StepResult copyReadWrite(int from, int to, off_t& at, off_t end, CopyProgress* progress);

inline constexpr off_t kToTheEnd = std::numeric_limits<off_t>::max();

// The whole source, whose status is `source`: cloned when the file system can, else its data
// regions copied one by one by the ranged ways, each taking over where the one before gave up,
// with the holes between them left as holes. A size of 0 is not believed (procfs files claim
// it): such a source is read to its end.
StepResult copyContents(int from, int to, const struct stat& source, CopyProgress* progress);

}  // namespace tessary::platform::filecopy
