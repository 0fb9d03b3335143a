/*
 * Turns a list of files into one fixed text and its SHA-256, and reads such lists back from JSON.
 * BuildManifest filters, normalises and sorts the entries; Canonical then writes them in list
 * order, and Hash and WriteJson both start from that text. ParseManifest checks limits and syntax,
 * then goes through ManifestFromJson to DecodeManifest, which neither sorts nor normalises, so a
 * decoded list hashes in the order it came in.
 */
#include "core/manifest.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/seal_record.h"

namespace verimo::core {

using base::Fail;
using base::Result;

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Copies `s` to `out` as valid UTF-8: every byte that does not start a
// well-formed sequence (overlong forms, surrogates and values beyond U+10FFFF
// included) becomes U+FFFD on its own, and decoding goes on at the next byte.
void Sanitize(std::string_view s, std::string& out) {
  // U+FFFD in UTF-8. Three bytes replace one, so the output can outgrow the input and the reserve
  // below is only a starting size.
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check comes first, so a sequence cut off by the end of the text counts as malformed
  // instead of being read past the end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = at(i);
    size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (cont(i + 1)) n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The narrowed second byte rules out overlong forms after E0 and surrogates after ED. E2 82
      // 41 fails at the third byte, so E2 and 82 each become U+FFFD and 41 is kept as "A".
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi) && cont(i + 2)) n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 needs a second byte of 90 or more to exclude overlong forms, and F4 one of at most 8F
      // to stay within U+10FFFF.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) n = 4;
    }
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// Splits at either separator because BuildManifest calls it on paths that have not yet been
// through NormPath.
std::string_view RawBaseName(std::string_view p) {
  size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

}  // namespace

constexpr std::string_view kSystemFiles[] = {".DS_Store", "Thumbs.db", "desktop.ini"};

std::span<const std::string_view> SystemFileNames() { return kSystemFiles; }

bool IsSystemFile(std::string_view name) {
  return std::find(std::begin(kSystemFiles), std::end(kSystemFiles), name) != std::end(kSystemFiles);
}

// ---------------------------------------------------------------------------
// Names

std::string NFC(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  std::string valid;
  Sanitize(s, valid);
  utf8proc_uint8_t* dst = nullptr;
  // The input is sanitised first because utf8proc_map rejects malformed UTF-8. The length is
  // passed explicitly, and the result is a malloc'd buffer that is freed here after copying.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &dst,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    // Only an allocation failure is possible on valid input; keep the name
    // rather than lose it.
    return valid;
  }
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

std::string NormPath(std::string_view p) {
  std::string s = NFC(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Separators are unified first so that leading backslashes go too: "\a\b" becomes "/a/b", then
  // "a/b". A path of slashes alone ends up empty.
  size_t lead = s.find_first_not_of('/');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  return s;
}

// ---------------------------------------------------------------------------
// Manifest

Manifest BuildManifest(std::vector<ManifestFile> entries) {
  Manifest m;
  m.Files.reserve(entries.size());
  for (ManifestFile& e : entries) {
    if (IsSystemFile(RawBaseName(e.P))) continue;
    // Normalising has to come before the sort, since NFC can change the bytes that the order
    // depends on.
    m.Files.push_back({NormPath(e.P), base::AsciiLower(e.H), e.S});
  }
  // std::string compares bytes as unsigned values, which is UTF-8 byte order.
  std::stable_sort(m.Files.begin(), m.Files.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.P < b.P; });
  return m;
}

std::string Manifest::Canonical() const {
  std::string out;
  size_t guess = 32;
  for (const ManifestFile& f : Files) guess += f.P.size() + f.H.size() + 40;
  out.reserve(guess);
  out += "{\"v\":\"vrm1-pkg\",\"files\":[";
  bool first = true;
  for (const ManifestFile& f : Files) {
    if (!first) out += ',';
    first = false;
    out += "{\"p\":";
    AppendJSString(out, f.P);
    out += ",\"h\":";
    // Escaped like the path: a hash is hex and needs no escaping, but a
    // manifest read from a file or an answer may carry anything here, and
    // the text must stay one JSON object whatever it holds.
    std::string h = f.H;
    // Works on a copy, so f.H keeps its case. A file with path "a", hash "AB" and size 3 gives
    // {"p":"a","h":"ab","s":3}.
    for (char& c : h)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    AppendJSString(out, h);
    out += ",\"s\":";
    out += std::to_string(f.S);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string Manifest::Hash() const { return SHA256Hex(Canonical()); }

int64_t Manifest::TotalSize() const {
  int64_t total = 0;
  for (const ManifestFile& f : Files) total += f.S;
  return total;
}

void Manifest::WriteJson(base::JsonWriter& w) const { w.Raw(Canonical()); }

base::Status DecodeManifest(const nlohmann::json& j, Manifest& target) {
  Manifest m;
  // The default V is the accepted version; without clearing it, an object lacking "v" would pass
  // the version check at the end.
  m.V.clear();
  base::JsonReader r(j, "Manifest");
  r.RequireObject();
  r.Str("v", m.V);
  if (!r.status()) return r.status();
  if (const nlohmann::json* files = r.Get("files")) {
    if (!files->is_array()) return Fail(base::JsonTypeError(*files, "Manifest.files", "[]ManifestFile"));
    m.Files.reserve(files->size());
    for (const auto& e : *files) {
      ManifestFile f;
      if (!e.is_null() && !e.is_object()) return Fail(base::JsonTypeError(e, "Manifest.files", "ManifestFile"));
      base::JsonReader fr(e, "Manifest.files");
      fr.Str("p", f.P);
      fr.Str("h", f.H);
      fr.Int("s", f.S);
      if (!fr.status()) return fr.status();
      m.Files.push_back(std::move(f));
    }
  }
  if (m.V != kManifestVersion) return Fail("not an vrm1 manifest");
  target = std::move(m);
  return {};
}

Result<Manifest> ManifestFromJson(const nlohmann::json& j) {
  Manifest m;
  if (auto st = DecodeManifest(j, m); !st) return Fail(st.error());
  return m;
}

Result<Manifest> ParseManifest(std::string_view text) {
  // Limits are checked on the raw text, before the parser builds anything from it.
  if (auto st = base::CheckJsonLimits(text); !st) return Fail(st.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return ManifestFromJson(j);
}

}  // namespace verimo::core
