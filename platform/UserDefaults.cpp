#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>

#include "platform/Bundle.h"

namespace platform {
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

}  // namespace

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
  return xdgConfigHome(env_) / domain / "defaults.json";
}

std::optional<nlohmann::json> UserDefaults::objectForKey(std::string_view key) const {
  {
    std::lock_guard guard(lock_);
    if (auto found = overrides_.find(key); found != overrides_.end())
      return found->second;
  }
  auto content = env_.readFile(settingsFile());
  if (!content)
    return std::nullopt;
  const nlohmann::json settings =
      nlohmann::json::parse(*content, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object())
    return std::nullopt;
  const auto found = settings.find(key);
  if (found == settings.end())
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
  std::lock_guard guard(lock_);
  overrides_.insert_or_assign(std::string(key), nlohmann::json(value));
}

void UserDefaults::removeOverride(std::string_view key) {
  std::lock_guard guard(lock_);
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

}  // namespace platform
