/*
 * Turns the argument list into a ShareArguments, or into an EarlyExit for help, the version or a
 * usage error. The arguments first pass through HiddenValues, so that CLI11 does not split or
 * misread values, and each text taken from CLI11 afterwards is restored through the same object.
 * CLI11 then checks single options, and a walk over its parse order assigns titles, attachments
 * and descriptors to items. The rules that span several options are tested last, once all items
 * are known.
 */
#include "host/ShareArguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>

#include "host/BuildInfo.h"

namespace tessary::host {
namespace {

constexpr const char* kDescription =
    "Shares files with the Tessary document manager: copies them into a fresh package with an\n"
    "Info.json manifest and asks the desktop to open the package with the Tessary application.\n"
    "PDFs, images and saved mail messages (.eml, .emlx) become files of the package; a web link\n"
    "rides along with the one file of its item. Other attachments are ignored, with a warning.\n";

// Repeats rules that the code holds elsewhere, such as the values of ExitStatus and what
// --nautilus-selection excludes, so a change to those needs a change here. The lines are broken by
// hand.
constexpr const char* kFooter =
    "An ATTACHMENT is a path to an existing, readable file or a URL (https://..., mailto:...).\n"
    "All attachments form one item, in order, until --item starts the next one.\n"
    "\n"
    "--fd N adds the file open on descriptor N (inherited from the program that runs this one)\n"
    "to the current item, after its ATTACHMENTs; it must be a regular file opened for reading.\n"
    "The file is read through the descriptor, so it may have been moved or deleted since it was\n"
    "opened. --name NAME after it gives the file's name, otherwise taken from the descriptor.\n"
    "\n"
    "With --nautilus-selection the attachments are the files GNOME Files passes to a script\n"
    "(NAUTILUS_SCRIPT_SELECTED_URIS, else NAUTILUS_SCRIPT_SELECTED_FILE_PATHS), as one item;\n"
    "no ATTACHMENT or --item may be given beside it.\n"
    "\n"
    "Without --note or --note-file a compose sheet asks for the note (--sheet=auto): on the\n"
    "terminal when standard input and standard error are one (Ctrl-D posts), else in a window\n"
    "when a display is reachable (Ctrl+Enter posts, Escape cancels). Otherwise the package is\n"
    "posted without a note. When no attachment becomes a file and there is no note, nothing is\n"
    "made. Without a terminal on standard error, or with --notify, a desktop notification tells\n"
    "how the post ended.\n"
    "\n"
    "Settings for this run only (anywhere before --; NO turns one off):\n"
    "  -Debug YES         debug mode: log every level, to the log file and standard error\n"
    "  -LogVerbose YES    log every level to the log file (normally up to progress)\n"
    "\n"
    "On success the package's path is the last line on standard output.\n"
    "\n"
    "Exit status:\n"
    "  0  the package was handed over to the Tessary application\n"
    "  1  not handed over, or not completely: the application was not found or did not start,\n"
    "     or a file or the manifest could not be stored (the package, when it was made, stays\n"
    "     in place and its path is printed)\n"
    "  2  usage error: a bad option, an attachment that is missing or unreadable, nothing\n"
    "     to share, or a --sheet that cannot be shown (no display, no terminal)\n"
    "  3  cancelled in the compose sheet\n";

// CLI11 reads a value such as "[a,b]" as the list "a", "b". A file may well have such a name, so
// while CLI11 parses, every such value stands behind a placeholder: the separator character, the
// value's number, and the separator again. Any argument that holds the separator itself is hidden
// too, so that every separator CLI11 hands back belongs to a placeholder.
constexpr char kSeparator = '\x1e';

// A placeholder's number is an index into values_, which only grows, so numbers already given out
// stay valid. Hiding and restoring must use the same object. As the first value, "[a,b].pdf" is
// stored at index 0 and CLI11 sees the digit 0 between two separators.
class HiddenValues {
 public:
  // The argument as CLI11 is to see it. The value of "--option=value" is hidden on its own, so
  // that CLI11 still sees the option. An empty one is hidden too: CLI11 takes "--note=" for an
  // option without its value and gives it the next argument instead.
  std::string hide(const std::string& argument) {
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      // When no separator is found, find returns npos, the greatest value, and the test holds. A
      // separator before the equals sign fails it, and the whole argument is then hidden below, as
      // hiding the value alone would leave that separator visible.
      if (equals != std::string::npos && argument.find(kSeparator) >= equals) {
        const std::string_view value = std::string_view(argument).substr(equals + 1);
        // "--title=[x]" keeps "--title=" and has "[x]" replaced, while "--title=x" passes
        // unchanged.
        if (value.empty() || needsHiding(value))
          return argument.substr(0, equals + 1) + placeholder(std::string(value));
        return argument;
      }
    }
    // Reached by plain attachments, by options without an equals sign and by values that stand as
    // arguments of their own: in "--title [x]" the second argument is hidden here.
    return needsHiding(argument) ? placeholder(argument) : argument;
  }

  // `text` with every placeholder replaced by what it stands for.
  std::string restore(std::string_view text) const {
    std::string out;
    while (!text.empty()) {
      const std::size_t open = text.find(kSeparator);
      // With no opening separator the search for a closing one is skipped, and close becomes npos
      // as well. One test then covers both cases, and the remaining text is copied as it is.
      const std::size_t close =
          open == std::string_view::npos ? open : text.find(kSeparator, open + 1);
      if (close == std::string_view::npos) {
        out += text;
        break;
      }
      out += text.substr(0, open);
      const std::string_view number = text.substr(open + 1, close - open - 1);
      std::size_t index = 0;
      // from_chars works on a range and needs no terminating null, which a part of a larger string
      // lacks. It stops at the first character that is no digit, so end must be compared too: "1x"
      // would otherwise count as 1.
      const auto [end, error] =
          std::from_chars(number.data(), number.data() + number.size(), index);
      if (error == std::errc() && end == number.data() + number.size() && !number.empty() &&
          index < values_.size()) {
        // The stored value goes straight to the output and is not searched again, so separators
        // that belong to the user's own text survive.
        out += values_[index];
      } else {
        // A pair that encloses no known number is copied along with its separators.
        out += text.substr(open, close - open + 1);
      }
      text.remove_prefix(close + 1);
    }
    return out;
  }

 private:
  static bool needsHiding(std::string_view value) {
    return value.starts_with('[') || value.find(kSeparator) != std::string_view::npos;
  }
  std::string placeholder(std::string value) {
    // Stored first, so the new value's number is the size less one: the first gets 0, the second
    // 1.
    values_.push_back(std::move(value));
    return kSeparator + std::to_string(values_.size() - 1) + kSeparator;
  }

  std::vector<std::string> values_;
};

// Leaves standard output empty, so that a caller reading the package's path from there finds none.
EarlyExit usageError(const std::string& message) {
  return EarlyExit{
      kExitUsage, {}, "tessary-share: " + message + "\nRun with --help for more information.\n"};
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CLI::App app(kDescription, "tessary-share");
  app.set_version_flag("--version", std::string("tessary-share ") + kTessaryVersion);
  app.footer(kFooter);
  // Attachments may stand between options, which the assignment to items by position depends on.
  app.positionals_at_end(false);

  // CLI11 keeps references to these variables, so they must live until parsing is done.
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
  // Giving both makes CLI11 throw a ParseError, which ends as a usage error below, so at most one
  // source of the note gets past parsing.
  noteOption->excludes(noteFileOption);
  // Keeps "auto" when the option is absent, and the check refuses other words than the four
  // listed.
  std::string sheetValue = "auto";
  app.add_option("--sheet", sheetValue, "which compose sheet asks for the note")
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "desktop", "terminal", "none"}));
  auto* notifyOption =
      app.add_flag("--notify")
          ->description("show a desktop notification of the outcome, also on a terminal");
  auto* nautilusOption =
      app.add_flag("--nautilus-selection")
          ->description("take the attachments from the selection of GNOME Files");
  auto* installOption =
      app.add_flag("--install-desktop-actions")
          ->description("install the file-manager entries for this user, and exit");
  auto* removeOption = app.add_flag("--remove-desktop-actions")
                           ->description("remove this user's file-manager entries, and exit");
  // The -1 stands for no descriptor and cannot be given, since the check refuses negative numbers.
  int progressFd = -1;
  auto* progressOption =
      app.add_option("--progress-fd", progressFd,
                     "write the store's progress to descriptor N, a line per change")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  std::vector<int> fdValues;
  std::vector<std::string> nameValues;
  // With extra arguments allowed, "--fd 3 4" would take both numbers; as it is, 4 becomes an
  // attachment.
  auto* fdOption = app.add_option("--fd", fdValues, "share the file open on descriptor N")
                       ->type_name("N")
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                       ->check(CLI::NonNegativeNumber);
  auto* nameOption = app.add_option("--name", nameValues, "the name of the file of the last --fd")
                         ->type_name("NAME")
                         ->allow_extra_args(false)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* attachment =
      app.add_option("ATTACHMENT", attachmentValues, "files and links to share")->type_name("");

  HiddenValues hidden;
  std::vector<std::string> reversed;  // CLI11's vector overload wants the arguments backwards
  // Hiding runs from the last argument to the first, so later arguments get lower numbers. This
  // does no harm, as restore goes by the number and not by position.
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument)
    reversed.push_back(hidden.hide(*argument));
  auto restore = [&hidden](const std::string& value) { return hidden.restore(value); };
  // The order of the handlers matters: CLI11 derives its help and version exceptions from
  // ParseError, so a ParseError handler placed first would turn --help into a usage error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion&) {
    return EarlyExit{0, std::string("tessary-share ") + kTessaryVersion + "\n", {}};
  } catch (const CLI::ParseError& error) {
    // CLI11 may quote the value it refused, which can be a placeholder: for "--sheet=[x]" the user
    // must read "[x]".
    return usageError(hidden.restore(error.what()));
  }

  // The values of --item, --title and the attachments come back per option; their order on the
  // command line, which decides what belongs to which item, is in parse_order().
  ShareArguments parsed;
  // The first item exists before any --item, so that leading attachments have a place. An --item
  // at the very start therefore leaves item 1 empty, which the check further down refuses.
  parsed.items.emplace_back();
  std::map<const CLI::Option*, std::size_t> used;
  for (const CLI::Option* option : app.parse_order()) {
    // Counts how often each option has come up, which gives the position of its value among that
    // option's results. For "a --title T b" the walk uses attachment 0, title 0 and attachment 1.
    // This holds because each occurrence brings one value.
    const std::size_t index = used[option]++;
    if (option == item) {
      parsed.items.emplace_back();
    } else if (option == title) {
      auto& current = parsed.items.back();
      // Tested by whether a title is set, not by its text, so a second --title is refused even
      // after an empty one.
      if (current.title) {
        return usageError("--title given twice for item " + std::to_string(parsed.items.size()));
      }
      current.title = restore(option->results().at(index));
    } else if (option == attachment) {
      parsed.items.back().attachments.push_back(restore(option->results().at(index)));
    } else if (option == fdOption) {
      // Taken from the converted numbers, which need no restoring, unlike the texts.
      parsed.items.back().descriptors.push_back({.fd = fdValues.at(index)});
    } else if (option == nameOption) {
      // Looks at the current item alone, so a --name right after --item cannot name a descriptor
      // of the item before.
      auto& descriptors = parsed.items.back().descriptors;
      if (descriptors.empty())
        return usageError("--name must follow the --fd it names");
      if (descriptors.back().name)
        return usageError("--name given twice for --fd " + std::to_string(descriptors.back().fd));
      descriptors.back().name = restore(option->results().at(index));
      // "--name=" arrives here as an empty text, because hide kept CLI11 from taking the next
      // argument for it.
      if (descriptors.back().name->empty())
        return usageError("--name needs a NAME");
    }
  }
  if (installOption->count() > 0 || removeOption->count() > 0) {
    const char* name =
        installOption->count() > 0 ? "--install-desktop-actions" : "--remove-desktop-actions";
    // Walks over what was given instead of listing forbidden options, so an option added later is
    // refused without a change here.
    for (const CLI::Option* option : app.parse_order()) {
      if (option != installOption && option != removeOption)
        return usageError(std::string(name) + " takes no other options or attachments");
    }
    // The loop above lets both of these through, so the pair needs its own test. After it, exactly
    // one was given.
    if (installOption->count() > 0 && removeOption->count() > 0)
      return usageError(
          "--install-desktop-actions and --remove-desktop-actions exclude each other");
    parsed.desktopActions =
        installOption->count() > 0 ? DesktopActionsRequest::install : DesktopActionsRequest::remove;
    // Removes the item created before the walk, so that the request carries nothing to share.
    parsed.items = {};
    return parsed;
  }
  // The last case stands for "auto" alone, since CLI11 has refused unknown words. A new mode must
  // be added both here and in the option's check.
  parsed.sheet = sheetValue == "desktop"    ? SheetChoice::desktop
                 : sheetValue == "terminal" ? SheetChoice::terminal
                 : sheetValue == "none"     ? SheetChoice::none
                                            : SheetChoice::automatic;
  parsed.notify = notifyOption->count() > 0;
  if (progressOption->count() > 0)
    parsed.progressFd = progressFd;
  if (nautilusOption->count() > 0) {
    // The file manager's selection is the whole share: attachments beside it would be a second
    // selection nobody can see in the file manager.
    if (parsed.items.size() > 1 || !parsed.items.front().attachments.empty() ||
        !parsed.items.front().descriptors.empty())
      return usageError("--nautilus-selection takes no ATTACHMENT and no --item");
    parsed.nautilusSelection = true;
  }
  // Skipped for a file manager's selection, whose one item is empty on purpose. An item with
  // descriptors alone is accepted.
  for (std::size_t i = 0; i < parsed.items.size() && !parsed.nautilusSelection; ++i) {
    if (parsed.items[i].attachments.empty() && parsed.items[i].descriptors.empty()) {
      // With one item the user gave nothing at all; with more, the message names the first empty
      // one, counted from 1: an empty second item gives "item 2 has no attachments".
      return usageError(parsed.items.size() == 1
                            ? std::string("nothing to share: give at least one ATTACHMENT")
                            : "item " + std::to_string(i + 1) + " has no attachments");
    }
  }
  // Goes by the count, not the text: "--note=" sets an empty note, which differs from no note,
  // where a compose sheet may ask for one.
  if (noteOption->count() > 0)
    parsed.note = restore(note);
  if (noteFileOption->count() > 0) {
    parsed.noteFile = restore(noteFile);
    // An empty path is refused here, as it names neither a file nor standard input.
    if (parsed.noteFile->empty())
      return usageError("--note-file needs a PATH (- for standard input)");
  }
  return parsed;
}

}  // namespace tessary::host
