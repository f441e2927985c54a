#pragma once

// The host's side of the desktop sheet: starts tessary-share-sheet as a child, hands it the
// request and waits for the user's answer; after a post it shows the store's progress and is told
// when it is over. The sheet is a program of its own so that tessary-share never loads GTK.
//
// Nothing here ever waits on the sheet without end once the user has answered: a helper that
// dies, closes its output or talks nonsense counts as a cancel, and one that outstays its
// welcome after the end is killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/sheet/SheetProtocol.h"

namespace tessary::sheet {

struct SheetAnswer {
  enum class Kind {
    posted,
    cancelled,
    // The sheet never appeared: it could not be started, there is no display (exit status 3),
    // or it ended before showing. The host may fall back to another sheet.
    unavailable,
  };
  Kind kind = Kind::unavailable;
  // Posted: what the user typed, byte for byte.
  std::string note;
  // Posted: the sheet's activation token for the application, when it got one.
  std::optional<std::string> activationToken;
  // Unavailable: why, in a sentence.
  std::string problem;
};

class DesktopSheetClient {
 public:
  // How long the helper may take to exit once it has been told the end, before it is killed.
  static constexpr std::chrono::milliseconds kExitPatience{5000};

  explicit DesktopSheetClient(std::filesystem::path program);
  // Ends the helper as finish() does.
  ~DesktopSheetClient();
  DesktopSheetClient(const DesktopSheetClient&) = delete;
  DesktopSheetClient& operator=(const DesktopSheetClient&) = delete;

  // Starts the helper with `request` and blocks until the user posts or cancels, or the helper
  // goes away. Called once.
  [[nodiscard]] SheetAnswer run(const SheetRequest& request);

  // After a post: `stored` of `total` bytes are in the package. Does nothing when the helper has
  // gone.
  void sendProgress(std::uint64_t stored, std::uint64_t total);

  // Tells the sheet the post is over, and waits (bounded) for it to exit. Safe to call more than
  // once, and after a cancel.
  void finish();

 private:
  // Sends `line`; false when the helper is no longer reading.
  bool send(const std::string& line) const;
  // The next line from the helper, without its newline; false at end of file or on an error.
  bool receiveLine(std::string& line);
  // Reaps the helper, killing it when it is still there after `patience`. Its exit status, or
  // 128 plus the signal that ended it.
  int reap(std::chrono::milliseconds patience);

  std::filesystem::path program_;
  // Our end of the socket that is the helper's standard input and output.
  int socket_ = -1;
  pid_t child_ = -1;
  std::string buffered_;
  int exitStatus_ = -1;
};

}  // namespace tessary::sheet
