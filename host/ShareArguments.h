#pragma once

// The command line of tessary-share, turned into a plain description of the share request. No
// file is touched here: whether an attachment exists is checked later, when it is resolved.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary::host {

// Exit statuses of the program, as documented in --help and the README.
enum ExitStatus : int {
  kExitHandedOver = 0,
  kExitNotHandedOver = 1,
  kExitUsage = 2,
  kExitCancelled = 3,
};

// A file shared as an open descriptor of ours (--fd N), which a program that runs this one hands
// down: it proves that the caller could read the file, whatever its path says to us.
struct DescriptorArgument {
  int fd = -1;
  // --name NAME after it: the file's name in the package. None takes it from the path the system
  // shows for the descriptor.
  std::optional<std::string> name = std::nullopt;

  friend bool operator==(const DescriptorArgument&, const DescriptorArgument&) = default;
};

// One shared item: its attachments as given on the command line (paths or URL text, bytes kept
// exactly), the files of its --fd options after them, and its title.
struct ItemArguments {
  std::optional<std::string> title;
  std::vector<std::string> attachments;
  std::vector<DescriptorArgument> descriptors = {};

  friend bool operator==(const ItemArguments&, const ItemArguments&) = default;
};

// Which compose sheet asks for the note (--sheet).
enum class SheetChoice {
  // The terminal's when standard input and standard error are terminals, else the desktop's
  // when a display is reachable, else none.
  automatic,
  desktop,
  terminal,
  none,
};

// What to do with the file-manager entries instead of sharing.
enum class DesktopActionsRequest { none, install, remove };

struct ShareArguments {
  std::vector<ItemArguments> items = {};
  // --note TEXT
  std::optional<std::string> note = {};
  // --note-file PATH; "-" is standard input.
  std::optional<std::string> noteFile = {};
  SheetChoice sheet = SheetChoice::automatic;
  // --notify: a desktop notification of the outcome even with a terminal attached.
  bool notify = false;
  // --nautilus-selection: the one item's attachments come from the file manager's variables,
  // read when the request is made; `items` then holds one item with no attachments.
  bool nautilusSelection = false;
  DesktopActionsRequest desktopActions = DesktopActionsRequest::none;
  // --progress-fd N: how far the store has come, as "STORED TOTAL\n" in bytes, written to the
  // open descriptor N, for a program that runs this one as its child.
  std::optional<int> progressFd = {};

  friend bool operator==(const ShareArguments&, const ShareArguments&) = default;
};

// What to do instead of sharing: print `standardOutput` and `standardError` and exit with
// `status` (--help, --version, or a usage error).
struct EarlyExit {
  int status = kExitUsage;
  std::string standardOutput;
  std::string standardError;
};

using ParsedCommandLine = std::variant<ShareArguments, EarlyExit>;

// `arguments` excludes the program name. Settings pairs such as "-Debug YES" must already have
// been taken out.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace tessary::host
