// Lenient readers for decoding records: a member that is present with the
// right type overwrites the field; absent, null or mistyped members leave the
// field as it was (so defaults survive).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace verimo::store::jsonread {

inline const nlohmann::json* Member(const nlohmann::json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

inline void Get(const nlohmann::json& j, const char* k, std::string& out) {
  if (auto* m = Member(j, k); m && m->is_string()) out = m->get_ref<const std::string&>();
}

inline void Get(const nlohmann::json& j, const char* k, bool& out) {
  if (auto* m = Member(j, k); m && m->is_boolean()) out = m->get<bool>();
}

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
inline void Get(const nlohmann::json& j, const char* k, I& out) {
  auto* m = Member(j, k);
  if (!m) return;
  if (m->is_number_unsigned()) out = static_cast<I>(m->get<uint64_t>());
  else if (m->is_number_integer()) out = static_cast<I>(m->get<int64_t>());
}

inline void Get(const nlohmann::json& j, const char* k, std::vector<std::string>& out) {
  auto* m = Member(j, k);
  if (!m || !m->is_array()) return;
  out.clear();
  for (const auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

}  // namespace verimo::store::jsonread
