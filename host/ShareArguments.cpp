#include "host/ShareArguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>

#include "host/BuildInfo.h"

namespace tessary::host {
namespace {

constexpr const char* kDescription =
    "Shares files with the Tessary document manager: copies them into a fresh package with an\n"
    "Info.json manifest and asks the desktop to open the package with the Tessary application.\n"
    "PDFs, images and saved mail messages (.eml, .emlx) become files of the package; a web link\n"
    "rides along with the one file of its item. Other attachments are ignored, with a warning.\n";

constexpr const char* kFooter =
    "An ATTACHMENT is a path to an existing, readable file or a URL (https://..., mailto:...).\n"
    "All attachments form one item, in order, until --item starts the next one.\n"
    "\n"
    "Without --note or --note-file, and with standard input and standard error on a terminal,\n"
    "a compose sheet asks for the note. Otherwise the package is posted without a note.\n"
    "\n"
    "Settings for this run only (anywhere before --; NO turns one off):\n"
    "  -Debug YES         debug mode: log every level, to the log file and standard error\n"
    "  -LogVerbose YES    log every level to the log file (normally up to progress)\n"
    "\n"
    "On success the package's path is the last line on standard output.\n"
    "\n"
    "Exit status:\n"
    "  0  the package was handed over to the Tessary application\n"
    "  1  not handed over: the application was not found or did not start (the package, when\n"
    "     it was made, stays in place and its path is printed)\n"
    "  2  usage error: a bad option, or an attachment that is missing or unreadable\n"
    "  3  cancelled in the compose sheet\n";

constexpr char kPlaceholder[] = "\x1etessary-argument-";

EarlyExit usageError(const std::string& message) {
  return EarlyExit{
      kExitUsage, {}, "tessary-share: " + message + "\nRun with --help for more information.\n"};
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CLI::App app(kDescription, "tessary-share");
  app.set_version_flag("--version", std::string("tessary-share ") + kTessaryVersion);
  app.footer(kFooter);
  app.positionals_at_end(false);

  std::vector<std::string> attachmentValues, titleValues;
  std::string note, noteFile;
  auto* item = app.add_flag("--item")
                   ->description("start a new item; the following attachments belong to it")
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* title = app.add_option("--title", titleValues, "title of the current item")
                    ->type_name("TEXT")
                    ->allow_extra_args(false)  // one value per --title, any number of them
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* noteOption =
      app.add_option("--note", note, "the note; posts without showing the compose sheet")
          ->type_name("TEXT");
  auto* noteFileOption =
      app.add_option("--note-file", noteFile, "read the note from PATH (- for standard input)")
          ->type_name("PATH");
  noteOption->excludes(noteFileOption);
  auto* attachment =
      app.add_option("ATTACHMENT", attachmentValues, "files and links to share")->type_name("");

  // CLI11 reads a positional such as "[a,b]" as the list "a", "b". A file may well have such a
  // name, so every argument that starts with "[" is hidden behind a placeholder while CLI11
  // parses, and so is every argument that could be mistaken for a placeholder.
  std::vector<std::string> hidden;
  std::vector<std::string> reversed;  // CLI11's vector overload wants the arguments backwards
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
    if (argument->starts_with('[') || argument->starts_with(kPlaceholder)) {
      reversed.push_back(kPlaceholder + std::to_string(hidden.size()));
      hidden.push_back(*argument);
    } else {
      reversed.push_back(*argument);
    }
  }
  auto restore = [&hidden](const std::string& value) {
    if (!value.starts_with(kPlaceholder))
      return value;
    return hidden.at(std::stoul(value.substr(std::string_view(kPlaceholder).size())));
  };
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion&) {
    return EarlyExit{0, std::string("tessary-share ") + kTessaryVersion + "\n", {}};
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    for (std::size_t i = hidden.size(); i-- > 0;) {
      const std::string placeholder = kPlaceholder + std::to_string(i);
      for (std::size_t at; (at = message.find(placeholder)) != std::string::npos;)
        message.replace(at, placeholder.size(), hidden[i]);
    }
    return usageError(message);
  }

  // The values of --item, --title and the attachments come back per option; their order on the
  // command line, which decides what belongs to which item, is in parse_order().
  ShareArguments parsed;
  parsed.items.emplace_back();
  std::map<const CLI::Option*, std::size_t> used;
  for (const CLI::Option* option : app.parse_order()) {
    const std::size_t index = used[option]++;
    if (option == item) {
      parsed.items.emplace_back();
    } else if (option == title) {
      auto& current = parsed.items.back();
      if (current.title) {
        return usageError("--title given twice for item " + std::to_string(parsed.items.size()));
      }
      current.title = restore(option->results().at(index));
    } else if (option == attachment) {
      parsed.items.back().attachments.push_back(restore(option->results().at(index)));
    }
  }
  for (std::size_t i = 0; i < parsed.items.size(); ++i) {
    if (parsed.items[i].attachments.empty()) {
      return usageError(parsed.items.size() == 1
                            ? std::string("nothing to share: give at least one ATTACHMENT")
                            : "item " + std::to_string(i + 1) + " has no attachments");
    }
  }
  if (noteOption->count() > 0)
    parsed.note = restore(note);
  if (noteFileOption->count() > 0)
    parsed.noteFile = restore(noteFile);
  return parsed;
}

}  // namespace tessary::host
