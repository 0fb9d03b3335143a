// Letter case of names and labels by Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace verimo::core {

// Lower case code point by code point, so "Été" finds "été.jpg"; bytes that
// are not UTF-8 are kept as they are.
std::string LowerText(std::string_view s);

}  // namespace verimo::core
