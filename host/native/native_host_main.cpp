// tessary-share-native-host: the native-messaging host of the browser and mail extensions. The
// browser starts it with its pipes as standard input and output (and, as arguments, who is
// calling, which the manifests' allow lists have already checked); every share runs tessary-share.

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "host/native/NativeHost.h"
#include "host/native/ShareRun.h"
#include "platform/Env.h"
#include "platform/WriteAll.h"

int main() {
  using namespace tessary;
  // A browser that has gone must not kill us half way through a reply or a share.
  ::signal(SIGPIPE, SIG_IGN);
  platform::Env& env = platform::Env::Default();

  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = native::findShareProgram(env, self);

  native::DescriptorSource in(STDIN_FILENO);
  const auto write = [](std::string_view bytes) {
    return platform::writeFully(STDOUT_FILENO, bytes).error == 0;
  };
  const auto share = [&](const native::ShareRequest& request) {
    if (!program)
      return native::errorReply("tessary-share is not installed beside this host");
    return native::carryOut(env, *program, request);
  };
  return native::serve(in, write, share, TESSARY_VERSION);
}
