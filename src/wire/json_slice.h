// Byte-exact slices of a JSON text.
//
// Bundles are kept exactly as the seal server sent them, so the client needs
// the bytes of single values inside a larger answer: a member of the top
// object ("exact") or each element of an array member ("results"). These
// helpers walk the tokens without building a document; they expect text that
// a JSON parser has already accepted and give up (nullopt) on anything else.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace verimo::wire {

// The bytes of the value of member `key` of the top-level object in `json`,
// without surrounding white space. With duplicate keys the last one counts,
// as decoders do. nullopt when `json` is not an object, the member is absent
// or the text is malformed.
std::optional<std::string_view> MemberBytes(std::string_view json, std::string_view key);

// The bytes of each element of the array `json` (white space trimmed), in
// order. nullopt when `json` is not an array or is malformed.
std::optional<std::vector<std::string_view>> ElementBytes(std::string_view json);

}  // namespace verimo::wire
