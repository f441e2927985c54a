#pragma once

// How the host has tessary-share carry out a share: as a child program, so that every rule of what
// is shared and how lives in one place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/native/Request.h"
#include "platform/Env.h"
#include "platform/Expected.h"

namespace tessary::native {

// The environment variable that names the tessary-share program to run instead of the one
// installed beside the host.
inline constexpr std::string_view kShareProgramVariable = "TESSARY_SHARE_PROGRAM";

// The program: $TESSARY_SHARE_PROGRAM when set and not empty (the tests name the build tree's so);
// else, for a host installed as <libexecdir>/tessary-share/tessary-share-native-host,
// <prefix>/bin/tessary-share when it is an executable file. None when there is no such program:
// never a path compiled in, which an installed copy would run whatever lay there.
[[nodiscard]] std::optional<std::filesystem::path> findShareProgram(
    platform::Env& env, const std::filesystem::path& host);

// tessary-share's arguments for `share` (the program's name first), where the file of the item is
// at `file` (the request's own, or where the host wrote its data). The desktop sheet asks for the
// note, as there is no terminal, unless the request brings a note.
[[nodiscard]] std::vector<std::string> shareArguments(const std::filesystem::path& program,
                                                      const ShareRequest& share,
                                                      const std::optional<std::string>& file);

struct ShareOutcome {
  int status = 0;                      // tessary-share's exit status
  std::optional<std::string> package;  // the last line of standard output, when it is a package
  std::string message;                 // standard error, without its last line break
};

// Runs `arguments` with our environment, in "/", with /dev/null as standard input and pipes for
// standard output and error, and no other descriptor of ours; waits for it to end. An error when
// it cannot be started or is ended by a signal.
[[nodiscard]] platform::Expected<ShareOutcome> runShare(const std::vector<std::string>& arguments);

// Carries out `share`: checks its file, or writes its data into a private folder of its own
// (removed again once tessary-share has copied it), and runs `program`. Answers the reply body.
[[nodiscard]] std::string carryOut(platform::Env& env, const std::filesystem::path& program,
                                   const ShareRequest& share);

}  // namespace tessary::native
