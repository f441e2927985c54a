#pragma once

// A child program run from the main loop: started by posix_spawn with the descriptors it is
// handed and nothing else of ours, its standard output and error collected, a text written to
// its standard input, and its end reported once it has exited and both outputs have closed. The
// service runs each post this way; the main loop goes on answering calls meanwhile.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::service {

// What to run.
struct ChildLaunch {
  // A path, or a name looked up in PATH.
  std::string program = {};
  // The arguments after the program's own name.
  std::vector<std::string> arguments = {};
  // Descriptors handed down: ours, and the number the child gets it as (3 or more). Each of ours
  // and each of the child's numbers comes once; ours may have any numbers, among them the child's
  // numbers of the others.
  std::vector<std::pair<int, int>> fds = {};
  // Changes to our environment for the child: a name with a value is set to it, a name without
  // one is removed. Everything else is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
  // Written to the child's standard input, which is a pipe then, closed once it is all written;
  // however long, it arrives whole while the main loop runs. None: the child inherits ours.
  std::optional<std::string> input = {};
};

// How a child ended.
struct ChildOutcome {
  // All it wrote to its standard output and error, to their end.
  std::string output;
  std::string errors;
  // Its exit status; none when a signal ended it.
  std::optional<int> exitStatus;
};

// Called once, on the thread of the default main context, when the child has exited and both of
// its outputs have reached their end (a child that closes them early is still waited for, and a
// process it leaves behind with them open is waited for too). Every descriptor of the run is
// closed by then.
using ChildFinished = std::function<void(ChildOutcome)>;

// Starts `launch` and returns at once; `finished` follows from the default main context, which
// must be running on the calling thread. Takes `launch.fds`: they are closed here, whether the
// child got them or not, so that from the return on the child holds the only copies. The child
// gets its standard input (see ChildLaunch::input), pipes for its output and error, the handed
// descriptors, and no other descriptor of ours; its signals are at their defaults and none is
// blocked. Returns why the child could not be started (the program does not exist or cannot be
// run, no pipe could be made), and then never calls `finished`.
//
// Writing to a child that has stopped reading its input would raise SIGPIPE: the first call sets
// our process to ignore it, as GIO's sockets do, and such a child simply gets no more input.
[[nodiscard]] std::optional<std::string> startChild(ChildLaunch launch, ChildFinished finished);

}  // namespace tessary::service
