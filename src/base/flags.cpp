/*
 * Turns argument lists into values written straight into variables the caller owns. Registration
 * stores a setter under the flag's name; it captures the target pointer, so targets must outlive
 * later calls of Parse. Parse walks the arguments once and runs each setter as it meets the flag,
 * so a failure leaves earlier flags applied and Rest() empty.
 */
#include "base/flags.h"

#include "base/strings.h"

namespace verimo::base {

bool ParseBoolValue(std::string_view s, bool* out) {
  // The comma expression stores the value, then returns true for "accepted"; a refused text leaves
  // *out untouched.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return *out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return *out = false, true;
  return false;
}

void FlagSet::Bool(std::string name, bool* target) {
  flags_[std::move(name)] = {true, [target](std::string_view v) { return ParseBoolValue(v, target); }};
}

void FlagSet::String(std::string name, std::string* target) {
  flags_[std::move(name)] = {false, [target](std::string_view v) { return *target = std::string(v), true; }};
}

void FlagSet::Strings(std::string name, std::vector<std::string>* target) {
  // Appends, so values already in the target stay in front.
  flags_[std::move(name)] = {false, [target](std::string_view v) { return target->emplace_back(v), true; }};
}

void FlagSet::Duration(std::string name, base::Duration* target) {
  flags_[std::move(name)] = {false, [target](std::string_view v) {
                               auto d = ParseDuration(v);
                               if (!d) return false;
                               *target = *d;
                               return true;
                             }};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and ends parsing like a plain argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=": "-o=a=b" gives "o" and "a=b", and "-o=" counts as an empty value
    // given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Fail(std::string(kErrHelp));
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        if (!f.set(value))
          return Fail("invalid boolean value " + QuoteText(value) + " for -" + std::string(name) + ": parse error");
      } else {
        // A boolean never takes the next argument: "-v false" sets true and leaves "false" for
        // Rest().
        f.set("true");
      }
      continue;
    }
    // The next argument is taken even when it starts with a dash.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + std::string(name));
    if (!f.set(value))
      return Fail("invalid value " + QuoteText(value) + " for flag -" + std::string(name) + ": parse error");
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

}  // namespace verimo::base
