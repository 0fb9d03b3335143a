#include "base/base64.h"

namespace verimo::base {

std::string Base64Encode(std::string_view, Base64Form) { return {}; }
bool Base64Decode(std::string_view, std::string&, Base64Form) { return false; }

}  // namespace verimo::base
