/*
 * Converts bytes to Base64 text and back, in the standard or the URL alphabet, with or without
 * padding. The form argument picks both the alphabet and the padding rule. Encoding indexes the
 * alphabet string, while decoding uses a reverse table built from that same string at compile
 * time, so the two directions stay in step.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace verimo::base {
namespace {

constexpr char kStdAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Form f) { return f == Base64Form::kURL || f == Base64Form::kRawURL; }
bool IsPadded(Base64Form f) { return f == Base64Form::kStd || f == Base64Form::kURL; }

// Inverts an alphabet: a symbol's entry is its position 0..63, and -1 marks every other byte,
// which the decoder refuses.
constexpr std::array<int8_t, 256> MakeTable(const char* alpha) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStdAlpha);
constexpr auto kURLTable = MakeTable(kURLAlpha);

}  // namespace

std::string Base64Encode(std::string_view data, Base64Form form) {
  const char* a = IsURL(form) ? kURLAlpha : kStdAlpha;
  const bool pad = IsPadded(form);
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Unpadded output may be shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up from sign-extending over their neighbours
  // in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    out.push_back(a[v >> 6 & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte needs two symbols, the second filled with zero bits: "M" (0x4D) gives 19 and
  // 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    out.push_back(a[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Builds the result aside, so `out` keeps its old content when false is returned. Empty text
// decodes to an empty string.
bool Base64Decode(std::string_view text, std::string& out, Base64Form form) {
  const auto& table = IsURL(form) ? kURLTable : kStdTable;
  const bool pad = IsPadded(form);
  // Collect the symbols, skipping line breaks; padding ends the data.
  std::string sym;
  sym.reserve(text.size());
  size_t pads = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!pad) return false;
      ++pads;
      continue;
    }
    if (pads > 0) return false;  // data after padding
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    sym.push_back(static_cast<char>(v));
  }
  size_t rem = sym.size() % 4;
  // A lone last symbol carries 6 bits, too few for a byte.
  if (rem == 1) return false;
  if (pad) {
    // A padded text is a whole number of quads with exactly the padding the
    // last one needs.
    if ((rem == 0 && pads != 0) || (rem != 0 && pads != 4 - rem)) return false;
  }
  std::string r;
  r.reserve(sym.size() / 4 * 3 + 2);
  size_t i = 0;
  auto s = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(sym[k])); };
  for (; i + 4 <= sym.size(); i += 4) {
    uint32_t v = s(i) << 18 | s(i + 1) << 12 | s(i + 2) << 6 | s(i + 3);
    // Each cast keeps just the low 8 bits of the shifted value.
    r.push_back(static_cast<char>(v >> 16));
    r.push_back(static_cast<char>(v >> 8));
    r.push_back(static_cast<char>(v));
  }
  // Two symbols hold one byte: 19 and 16 give v = 0x4D0000, hence 0x4D.
  if (rem == 2) {
    uint32_t v = s(i) << 18 | s(i + 1) << 12;
    r.push_back(static_cast<char>(v >> 16));
  } else if (rem == 3) {
    uint32_t v = s(i) << 18 | s(i + 1) << 12 | s(i + 2) << 6;
    r.push_back(static_cast<char>(v >> 16));
    r.push_back(static_cast<char>(v >> 8));
  }
  out = std::move(r);
  return true;
}

}  // namespace verimo::base
