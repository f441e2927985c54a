#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/Bundle.h"

namespace tessary::platform {
namespace {

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The command-line and file words for a Bool.
std::optional<bool> boolWord(std::string_view text) {
  const std::string word = lowerCased(text);
  if (word == "yes" || word == "true" || word == "1")
    return true;
  if (word == "no" || word == "false" || word == "0")
    return false;
  return std::nullopt;
}

bool isKey(std::string_view text) {
  if (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[0])))
    return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// Settings are plain values; anything nested is refused before it is parsed, so that a file of a
// million brackets costs neither the parser's stack nor that of the copies made of its values.
constexpr int kMaxDepth = 1;
// A few plain values take a few hundred bytes. The file is read and parsed afresh at every lookup,
// so one grown huge by mistake (a log written into it) would cost every run seconds per lookup.
constexpr std::size_t kMaxBytes = 1 << 20;

// The depth of the deepest array or object in `text`, read as JSON as far as strings go: brackets
// inside strings do not count. Stops counting past `limit`.
int nesting(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Expected<nlohmann::json> UserDefaults::settingsIn(std::string_view content) {
  auto refused = [](std::string reason) {
    return Error{std::string(kPosixErrorDomain), EINVAL, std::move(reason)};
  };
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return nlohmann::json::object();
  if (content.size() > kMaxBytes)
    return refused("it is larger than 1 MiB, far more than a few settings need");
  if (nesting(content, kMaxDepth) > kMaxDepth)
    return refused("a setting holds an array or an object; each must be a plain value");
  nlohmann::json settings =
      nlohmann::json::parse(content, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded())
    return refused("it is not valid JSON");
  if (!settings.is_object())
    return refused("it is not a JSON object");
  return settings;
}

void UserDefaults::warnOnce(const Path& file, const Error& why) const {
  if (warned_.exchange(true))
    return;
  env_.writeToStandardError(env_.processName() + ": ignoring the settings file \"" + file.string() +
                            "\": " + why.message + "\n");
}

UserDefaults::UserDefaults(Env& env) : env_(env) {}

UserDefaults::UserDefaults(Env& env, Path file) : env_(env), file_(std::move(file)) {}

UserDefaults& UserDefaults::standard() {
  static auto* defaults = new UserDefaults(Env::Default());
  return *defaults;
}

Path UserDefaults::settingsFile() const {
  if (file_)
    return *file_;
  const auto bundle = mainBundle();
  const std::string domain = bundle->bundleIdentifier && !bundle->bundleIdentifier->empty()
                                 ? *bundle->bundleIdentifier
                                 : env_.processName();
  // Without a usable home there is no settings folder; an empty one would name a file in the
  // current directory.
  const Path folder = xdgConfigHome(env_);
  if (folder.empty())
    return {};
  return folder / domain / "defaults.json";
}

std::optional<nlohmann::json> UserDefaults::objectForKey(std::string_view key) const {
  {
    MutexLock guard(lock_);
    if (auto found = overrides_.find(key); found != overrides_.end())
      return found->second;
  }
  const Path file = settingsFile();
  if (file.empty())
    return std::nullopt;
  auto content = env_.readFile(file);
  if (!content)
    return std::nullopt;
  const auto settings = settingsIn(*content);
  if (!settings) {
    warnOnce(file, settings.error());
    return std::nullopt;
  }
  const auto found = settings->find(key);
  if (found == settings->end())
    return std::nullopt;
  return *found;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  if (!value)
    return false;
  if (value->is_boolean())
    return value->get<bool>();
  if (value->is_number())
    return value->get<double>() != 0.0;
  if (value->is_string())
    return boolWord(value->get_ref<const std::string&>()).value_or(false);
  return false;
}

void UserDefaults::setOverride(std::string_view key, bool value) {
  MutexLock guard(lock_);
  overrides_.insert_or_assign(std::string(key), nlohmann::json(value));
}

void UserDefaults::removeOverride(std::string_view key) {
  MutexLock guard(lock_);
  if (auto found = overrides_.find(key); found != overrides_.end())
    overrides_.erase(found);
}

void UserDefaults::applyArguments(int& argc, char** argv) {
  if (argc <= 0 || argv == nullptr)
    return;
  int kept = 1;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!optionsEnded && argument == "--")
      optionsEnded = true;
    if (!optionsEnded && i + 1 < argc && argument.size() > 1 && argument[0] == '-' &&
        isKey(argument.substr(1))) {
      if (const auto value = boolWord(argv[i + 1])) {
        setOverride(argument.substr(1), *value);
        ++i;
        continue;
      }
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

}  // namespace tessary::platform
