// A command-line flag parser that reports errors instead of exiting: flags
// named with one or two dashes, "-name=value" or "-name value" for
// non-boolean flags, explicit values for booleans, the last occurrence wins,
// "--" ends parsing, and errors name the flag and the value refused.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace verimo::base {

class FlagSet {
 public:
  void Bool(std::string name, bool* target);
  void String(std::string name, std::string* target);
  void Duration(std::string name, base::Duration* target);
  // A flag that may be given several times: each occurrence adds its value.
  void Strings(std::string name, std::vector<std::string>* target);

  // Parses `args` (without the program name). Stops at the first argument
  // that is not a flag or after "--"; Rest() holds what was not parsed.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest_; }

  // The error text for "-h" or "-help" when no such flag is defined.
  static constexpr std::string_view kErrHelp = "flag: help requested";

 private:
  struct Flag {
    bool is_bool = false;
    // Returns false when the value is rejected ("parse error").
    std::function<bool(std::string_view)> set;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// A boolean flag value: 1, t, T, true, TRUE, True and their false
// counterparts 0, f, F, false, FALSE, False.
bool ParseBoolValue(std::string_view s, bool* out);

}  // namespace verimo::base
