// tessary-share's command line: parseCommandLine must answer every argument vector, never crash,
// throw or hang, and whatever it answers must come from the arguments as given. The input is the
// argument vector with a NUL byte after each argument (the last NUL may be missing).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/ShareArguments.h"

namespace {

using tessary::host::EarlyExit;
using tessary::host::ShareArguments;

std::vector<std::string> argumentsFrom(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty())
    arguments.push_back(std::move(current));
  return arguments;
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& arguments,
                       const std::string& value) {
  std::fprintf(stderr, "parseCommandLine: %s: \"%s\"\narguments:\n", what, value.c_str());
  for (const auto& argument : arguments)
    std::fprintf(stderr, "  \"%s\"\n", argument.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments = argumentsFrom(data, size);
  // Uncaught exceptions end the process, which the fuzzer reports.
  const tessary::host::ParsedCommandLine parsed = tessary::host::parseCommandLine(arguments);

  if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
    if (early->status != 0 && early->status != tessary::host::kExitUsage)
      fail("an early exit with a status other than 0 or 2", arguments, early->standardError);
    if (early->status == tessary::host::kExitUsage && early->standardError.empty())
      fail("a usage error without a message", arguments, "");
    return 0;
  }

  // A value is either a whole argument or what follows the "=" of an "--option=value" argument.
  const std::set<std::string> whole(arguments.begin(), arguments.end());
  std::set<std::string> values = whole;
  for (const auto& argument : arguments) {
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != argument.npos)
      values.insert(argument.substr(equals + 1));
  }
  const auto& shared = std::get<ShareArguments>(parsed);
  if (shared.items.empty())
    fail("no item", arguments, "");
  std::size_t attachments = 0;
  for (const auto& item : shared.items) {
    if (item.attachments.empty())
      fail("an item without attachments", arguments, "");
    for (const auto& attachment : item.attachments) {
      // An attachment is always a whole argument, never a part of one.
      if (!whole.contains(attachment))
        fail("an attachment that is not one of the arguments", arguments, attachment);
      ++attachments;
    }
    if (item.title && !values.contains(*item.title))
      fail("a title that is not one of the values given", arguments, *item.title);
  }
  if (attachments > arguments.size())
    fail("more attachments than arguments", arguments, "");
  if (shared.note && !values.contains(*shared.note))
    fail("a note that is not one of the values given", arguments, *shared.note);
  if (shared.noteFile && !values.contains(*shared.noteFile))
    fail("a note file that is not one of the values given", arguments, *shared.noteFile);
  if (shared.note && shared.noteFile)
    fail("both a note and a note file", arguments, "");
  // "--note=" carries its own, empty, value: the argument after it keeps its role.
  std::size_t noteOptions = 0;
  bool lastIsEmptyEquals = false;
  for (const auto& argument : arguments) {
    if (argument == "--")
      break;
    if (argument == "--note" || argument.starts_with("--note=")) {
      ++noteOptions;
      lastIsEmptyEquals = argument == "--note=";
    }
  }
  if (noteOptions == 1 && lastIsEmptyEquals && shared.note != std::optional<std::string>(""))
    fail("\"--note=\" took another argument for its value", arguments, shared.note.value_or(""));
  return 0;
}
