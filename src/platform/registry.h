// The per-user registry: keys with named values, as the program's Windows
// entries know them, kept on Linux in one JSON file of this user
// ($XDG_CONFIG_HOME/verimo/registry.json, else ~/.config/verimo/registry.json).
//
// Only HKEY_CURRENT_USER is kept; reads under HKEY_LOCAL_MACHINE find nothing
// and writes there fail. Key paths use "\" between elements and, like value
// names, compare without regard to ASCII letter case; the spelling of the
// first creation is kept. The empty value name addresses a key's default
// value. Text values (REG_SZ) are JSON strings, numbers (REG_DWORD) JSON
// numbers.
//
// Every change is one read-modify-write of the file under an exclusive
// flock, written to a temporary file, forced to disk and renamed, so other
// processes see the old or the new hive and no change is lost between two
// writers. Readers take no lock. A hive that cannot be parsed is kept aside
// as registry.json.bad and the next change starts a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace verimo::platform {

enum class RegRoot { CurrentUser, LocalMachine };

// The hive file, "" when neither XDG_CONFIG_HOME nor a home folder is known.
std::string HivePath();

// An open key. Each call writes through at once; close() only ends the use.
class RegKey {
 public:
  // REG_SZ. Error "RegSetValueEx <name>: <reason>".
  base::Status setString(std::string_view name, std::string_view data);
  // REG_DWORD. Same error form.
  base::Status setDWORD(std::string_view name, uint32_t value);
  // Removes one value; an error when the key or the value does not exist.
  base::Status deleteValue(std::string_view name);
  void close() {}
  const std::string& path() const { return path_; }

 private:
  friend base::Result<RegKey> regCreate(RegRoot, std::string_view);
  friend base::Result<RegKey> regOpen(RegRoot, std::string_view);
  explicit RegKey(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Creates the key (and nothing else) unless it exists, and opens it.
// Error "RegCreateKeyEx <path>: <reason>".
[[nodiscard]] base::Result<RegKey> regCreate(RegRoot root, std::string_view path);
inline base::Result<RegKey> regCreate(std::string_view path) { return regCreate(RegRoot::CurrentUser, path); }
// Opens an existing key; an error when it does not exist.
[[nodiscard]] base::Result<RegKey> regOpen(RegRoot root, std::string_view path);

// Named text values, written in the order given.
using RegValues = std::vector<std::pair<std::string, std::string>>;
// Creates or opens the key under HKEY_CURRENT_USER and writes every value in
// one change. Error "RegSetValueEx <first name>: <reason>".
base::Status regSet(std::string_view path, const RegValues& values);

// Removes the key with its values and every key below it. A missing key is
// not an error; nothing is reported.
void regDeleteTree(std::string_view path);

// The key exists under HKEY_CURRENT_USER: it was created, or a key below it
// was (as on Windows, the keys on the way to a created key exist).
bool regExists(std::string_view path);

// One value as text. A missing key or value gives an error; an existing
// empty value gives "" and no error. A REG_DWORD reads as its decimal digits.
base::Result<std::string> regGetString(RegRoot root, std::string_view path, std::string_view name);

// Removes one value of a key under HKEY_CURRENT_USER; an error when the key
// or the value does not exist.
base::Status regDeleteValue(std::string_view path, std::string_view name);

// Removes the key when it holds no value and no key below it, so that a key
// the program created only for its own value does not outlive that value.
void regDeleteKeyIfEmpty(std::string_view path);

}  // namespace verimo::platform
