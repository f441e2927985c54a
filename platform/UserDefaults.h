#pragma once

// Per-program settings in two layers: values given on the command line for this run, then the
// program's settings file.
//
// The settings file is
//   $XDG_CONFIG_HOME/<bundle identifier>/defaults.json
// (the program's name stands in for a bundle without identifier), holding one JSON object whose
// members are the settings, for example
//   {"Debug": true, "LogVerbose": false}
// Every member is a plain value (true, false, a number, a string or null). A missing or unreadable
// file counts as empty; so does a malformed one, one that is not an object, one larger than 1 MiB
// and one with a nested value, and of those the store says once on standard error that it
// ignores the file. The file is read afresh on every lookup, so an edit is seen by the next
// lookup.
//
// Command-line values (see applyArguments) are kept in memory for the life of the store and win
// over the file.

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Env.h"
#include "platform/Mutex.h"

namespace tessary::platform {

class UserDefaults {
 public:
  // A store whose file lies under the XDG configuration folder of `env`, named after the main
  // bundle at the time of each lookup.
  explicit UserDefaults(Env& env = Env::Default());
  // A store that reads `file` instead.
  UserDefaults(Env& env, Path file);

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The program's store. Never destroyed.
  static UserDefaults& standard();

  // The value of `key`: the command-line value when there is one, else the file's, else none.
  std::optional<nlohmann::json> objectForKey(std::string_view key) const;

  // The value of `key` as a Bool. True for JSON true, a non-zero number, or a string that is a
  // true word (YES, true, 1, any case); false for everything else, an absent key included.
  bool boolForKey(std::string_view key) const;

  // Sets `key` to `value` for this run, above the file, as a command-line value would.
  void setOverride(std::string_view key, bool value);
  void removeOverride(std::string_view key);

  // Takes the pairs "-Key VALUE" out of the program's arguments and keeps them as command-line
  // values, so that `-Debug YES` turns debug mode on for one run. Key is a letter of the upper
  // case followed by at least one letter, digit, "_" or "."; VALUE is YES, NO, true, false, 1 or
  // 0, in any case. Other arguments, and a pair whose value is no such word, stay as they are,
  // for the program's own parser; so do argv[0] and everything after "--". argc and argv are
  // compacted in place and argv[argc] stays a null pointer.
  void applyArguments(int& argc, char** argv);

  // Where the settings file of this store is at the moment; empty when there is no settings
  // folder (no usable home).
  Path settingsFile() const;

  // The settings held by `content`, a settings file's bytes, or why the file is to be ignored.
  static Expected<nlohmann::json> settingsIn(std::string_view content);

 private:
  void warnOnce(const Path& file, const Error& why) const;

  Env& env_;
  std::optional<Path> file_;
  mutable Mutex lock_;
  std::map<std::string, nlohmann::json, std::less<>> overrides_ GUARDED_BY(lock_);
  mutable std::atomic<bool> warned_{false};
};

}  // namespace tessary::platform
