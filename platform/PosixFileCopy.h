#pragma once

// The ways PosixEnv::copyFile moves bytes between two open files, from the cheapest to the one
// that always works. Private to the platform layer; declared here so that each way can be tried
// on its own.

namespace platform::filecopy {

enum class Outcome {
  copied,       // everything up to the end of the source is in the destination
  unsupported,  // this way cannot copy between these two files; the next way should be tried
  failed,       // a real error (a full disk, say); `error` holds the errno
};

struct StepResult {
  Outcome outcome;
  int error = 0;
};

// Whether an errno from FICLONE or copy_file_range(2) only says that the method is not available
// for this pair of files (another file system, no kernel support, a special file).
bool meansUnsupported(int errnum);

// Makes the empty destination share the whole source's extents (ioctl FICLONE). All or nothing.
StepResult cloneFile(int from, int to);

// copy_file_range(2) from the current offsets to the end of the source. Answers unsupported when
// the kernel refuses, and also when it reports the end of the source before copying anything:
// procfs and similar files claim a size of zero, so only read(2) can tell whether they are empty.
// The file offsets then say where the next way has to go on.
StepResult copyFileRange(int from, int to);

// read(2) and write(2) from the current offsets to the end of the source. Never unsupported.
StepResult copyReadWrite(int from, int to);

// The three ways in the order above, each taking over where the one before gave up.
StepResult copyContents(int from, int to);

}  // namespace platform::filecopy
