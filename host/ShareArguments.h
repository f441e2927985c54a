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

// One shared item: its attachments as given on the command line (paths or URL text, bytes kept
// exactly) and its title.
struct ItemArguments {
  std::optional<std::string> title;
  std::vector<std::string> attachments;

  friend bool operator==(const ItemArguments&, const ItemArguments&) = default;
};

struct ShareArguments {
  std::vector<ItemArguments> items = {};
  // --note TEXT
  std::optional<std::string> note = {};
  // --note-file PATH; "-" is standard input.
  std::optional<std::string> noteFile = {};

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
