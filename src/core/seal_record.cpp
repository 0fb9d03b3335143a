/*
 * Builds the byte-exact texts and digests of a seal, converts seals to and from JSON, and derives
 * MIME types, display categories and JSON string literals. The seal texts join their fields with
 * "|" in a fixed order, and the leaf forms return the SHA-256 of theirs. MimeOf and Category both
 * go through Extension and constant tables, and no state is kept between calls. A change to field
 * order, separators or escaping changes the digests computed from these texts.
 */
#include "core/seal_record.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <utf8proc.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/strings.h"
#include "core/fingerprint.h"

namespace verimo::core {

using base::Fail;
using base::Result;

namespace {

// Decimal, with a minus sign for negative values and no padding, so a number has one spelling in a
// signed or hashed text.
void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// Extension (lower case, dot included) to MIME type, sorted for binary search.
constexpr auto kMimeTable = [] {
  // The size must equal the number of rows: more rows do not compile, and fewer leave empty pairs
  // that sort to the front.
  std::array<std::pair<std::string_view, std::string_view>, 104> t{{
    {".pdf", "application/pdf"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},
    {".avif", "image/avif"},
    {".dng", "image/x-adobe-dng"},
    {".cr2", "image/x-canon-cr2"},
    {".nef", "image/x-nikon-nef"},
    {".arw", "image/x-sony-arw"},
    {".raw", "image/x-raw"},
    {".ico", "image/x-icon"},
    {".dcm", "application/dicom"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/opus"},
    {".wma", "audio/x-ms-wma"},
    {".aif", "audio/aiff"},
    {".aiff", "audio/aiff"},
    {".mid", "audio/midi"},
    {".flp", "application/octet-stream"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".wmv", "video/x-ms-wmv"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".m2ts", "video/mp2t"},
    {".mts", "video/mp2t"},
    {".ts", "video/mp2t"},
    {".3gp", "video/3gpp"},
    {".flv", "video/x-flv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".rtf", "application/rtf"},
    {".txt", "text/plain"},
    {".ps1", "text/plain"},
    {".bat", "text/plain"},
    {".log", "text/plain"},
    {".md", "text/markdown"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".csv", "text/csv"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".zip", "application/zip"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".go", "text/x-go"},
    {".py", "text/x-python"},
    {".java", "text/x-java"},
    {".c", "text/x-c"},
    {".h", "text/x-c"},
    {".cpp", "text/x-c++"},
    {".cs", "text/x-csharp"},
    {".php", "application/x-php"},
    {".sql", "application/sql"},
    {".sh", "application/x-sh"},
    {".eml", "message/rfc822"},
    {".msg", "application/vnd.ms-outlook"},
    {".ics", "text/calendar"},
    {".vcf", "text/vcard"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".msi", "application/x-msi"},
    {".apk", "application/vnd.android.package-archive"},
    {".iso", "application/x-iso9660-image"},
    {".epub", "application/epub+zip"},
    {".dwg", "image/vnd.dwg"},
    {".dxf", "image/vnd.dxf"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".indd", "application/x-indesign"},
    {".verimo", "application/vnd.verimo+json"},
  }};
  // Sorted during compilation, so a row can be added anywhere; the binary search in MimeOf depends
  // on this byte order.
  std::sort(t.begin(), t.end());
  return t;
}();

constexpr CategoryRule kMimeCategories[] = {
    {kPackageMime, "package"}, {"image/", "image"}, {"video/", "video"}, {"audio/", "audio"}, {"application/pdf", "pdf"},
};

// Searched from the start, so the rows need no sorting. Keys must be lower case, because Category
// lower-cases the extension before comparing.
constexpr CategoryRule kCategories[] = {
    {".c", "code"},          {".h", "code"},          {".cs", "code"},          {".go", "code"},
    {".js", "code"},         {".py", "code"},         {".sh", "code"},          {".ts", "code"},
    {".bat", "code"},        {".cpp", "code"},        {".css", "code"},         {".htm", "code"},
    {".mjs", "code"},        {".php", "code"},        {".ps1", "code"},         {".sql", "code"},
    {".xml", "code"},        {".html", "code"},       {".json", "code"},        {".java", "code"},
    {".7z", "archive"},      {".gz", "archive"},      {".xz", "archive"},       {".bz2", "archive"},
    {".rar", "archive"},     {".tar", "archive"},     {".tgz", "archive"},      {".zip", "archive"},
    {".md", "document"},     {".doc", "document"},    {".odt", "document"},     {".rtf", "document"},
    {".txt", "document"},    {".docx", "document"},   {".csv", "spreadsheet"},  {".ods", "spreadsheet"},
    {".xls", "spreadsheet"}, {".xlsx", "spreadsheet"}, {".odp", "presentation"}, {".ppt", "presentation"},
    {".pptx", "presentation"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Seal texts

std::string Submit::Message() const {
  // Empty fields keep their separators, so positions do not shift. Hash and chunk root "ab", kind
  // 2, time 1000, size 5 and type "text/plain" give "vrm1|ab|2|1000||5|text/plain|ab||".
  std::string m;
  // The first 64 bytes cover the tag, nine separators and three numbers at their longest (4 + 9 +
  // 11 + 20 + 20), the last 64 the hex digest of the label.
  m.reserve(64 + Hash.size() + Vfp.size() + Mime.size() + ChunkRoot.size() + Prev.size() + 64);
  m += kProto;
  m += '|';
  m += Hash;
  m += '|';
  AppendInt(m, Kind);
  m += '|';
  AppendInt(m, CapturedAt);
  m += '|';
  m += Vfp;
  m += '|';
  AppendInt(m, Size);
  m += '|';
  m += Mime;
  m += '|';
  m += ChunkRoot;
  m += '|';
  m += Prev;
  m += '|';
  // The label goes in as a digest, so a "|" typed in it cannot add a field. An empty label adds
  // nothing, rather than the digest of an empty text.
  if (!Label.empty()) m += SHA256Hex(Label);
  return m;
}

// Vfp, Mime and Label are not part of the leaf: changing one of them alters Message() but not this
// value. The device ID is an argument because the record does not hold it.
std::string Submit::Leaf(std::string_view deviceID) const {
  std::string t;
  t += kProto;
  t += '|';
  t += Hash;
  t += '|';
  t += deviceID;
  t += '|';
  AppendInt(t, Kind);
  t += '|';
  AppendInt(t, CapturedAt);
  t += '|';
  AppendInt(t, Size);
  t += '|';
  t += ChunkRoot;
  t += '|';
  t += Prev;
  return SHA256Hex(t);
}

// An empty vfp still leaves the final separator: hash "ab", kind 2 and time 1000 give
// "tf1|ab|2|1000|".
std::string MessageTf1(std::string_view hash, int kind, int64_t capturedAt, std::string_view vfp) {
  std::string m = "tf1|";
  m += hash;
  m += '|';
  AppendInt(m, kind);
  m += '|';
  AppendInt(m, capturedAt);
  m += '|';
  m += vfp;
  return m;
}

std::string LeafTf1(std::string_view hash, std::string_view deviceID, int kind, int64_t capturedAt) {
  std::string t = "tf1|";
  t += hash;
  t += '|';
  t += deviceID;
  t += '|';
  AppendInt(t, kind);
  t += '|';
  AppendInt(t, capturedAt);
  return SHA256Hex(t);
}

// ---------------------------------------------------------------------------
// JSON

void Submit::WriteJsonFields(base::JsonWriter& w) const {
  // Writes no braces, so the caller must have an object open, as WriteJson does. hash, kind,
  // capturedAt, size and chunkRoot are written even when empty or zero.
  w.Field("hash", Hash).Field("kind", Kind).Field("capturedAt", CapturedAt);
  w.OmitEmpty("vfp", Vfp);
  w.Field("size", Size);
  w.OmitEmpty("mime", Mime);
  w.Field("chunkRoot", ChunkRoot);
  w.OmitEmpty("prev", Prev);
  w.OmitEmpty("label", Label);
}

void Submit::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  WriteJsonFields(w);
  w.EndObject();
}

Result<Submit> SubmitFromJson(const nlohmann::json& j) {
  Submit s;
  base::JsonReader r(j, "Submit");
  r.RequireObject();
  r.Str("hash", s.Hash);
  r.Int("kind", s.Kind);
  r.Int("capturedAt", s.CapturedAt);
  r.Str("vfp", s.Vfp);
  r.Int("size", s.Size);
  r.Str("mime", s.Mime);
  r.Str("chunkRoot", s.ChunkRoot);
  r.Str("prev", s.Prev);
  r.Str("label", s.Label);
  // One check after all the reads covers every member, so a partly filled s is not returned.
  // Members that WriteJsonFields leaves out when empty come back as empty strings.
  if (!r.status()) return Fail(r.status().error());
  return s;
}

// ---------------------------------------------------------------------------
// MIME types and categories

namespace {

// Unicode white space as trimming understands it.
bool IsSpace(int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims Unicode white space and lower-cases with Unicode case mapping, so
// that a type typed with, say, a no-break space or a Kelvin sign reads the
// same as its plain ASCII spelling. Anything that stays outside ASCII is
// returned as is and then refused by the caller.
std::string TrimLowerUnicode(std::string_view s) {
  std::vector<int32_t> cps;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A malformed byte counts as one U+FFFD and the loop moves on by one byte, so it ends on any
    // input. That character is not ASCII, so NormMime falls back to kOctetStream.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    cps.push_back(cp);
    p += n;
    left -= n;
  }
  size_t b = 0, e = cps.size();
  while (b < e && IsSpace(cps[b])) ++b;
  while (e > b && IsSpace(cps[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    // Four bytes hold the longest UTF-8 form of a code point. A Kelvin sign (U+212A) becomes "k"
    // here, three bytes shrinking to one.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cps[i]), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string NormMime(std::string_view mime) {
  // Parameters go first, so a space before the semicolon is trimmed with the rest: "Text/HTML ;
  // charset=utf-8" becomes "text/html". Non-ASCII text in a parameter then has no effect either.
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  const bool ascii =
      std::all_of(mime.begin(), mime.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string m = ascii ? base::AsciiLower(base::TrimSpace(mime)) : TrimLowerUnicode(mime);
  if (m.empty() || m.size() > 100) return std::string(kOctetStream);
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '/' || c == '-';
    if (!ok) return std::string(kOctetStream);
  }
  return m;
}

std::string_view Extension(std::string_view name) {
  // Scans from the end and stops at a separator, so a dot in a folder name does not count: "a.b/c"
  // has no extension, "x.tar.gz" gives ".gz" and ".profile" is returned whole. The result points
  // into the caller's text and must not outlive it.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '.') return name.substr(i);
    if (c == '/' || c == '\\') break;
  }
  return {};
}

std::string MimeOf(std::string_view name) {
  std::string ext = base::AsciiLower(Extension(name));
  if (ext.empty()) return std::string(kOctetStream);
  auto it = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), std::string_view(ext),
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // lower_bound gives the first key not below ext, which need not be equal: ".jpe" lands on
  // ".jpeg". Hence the second test.
  if (it != kMimeTable.end() && it->first == ext) return std::string(it->second);
  return std::string(kOctetStream);
}

std::span<const CategoryRule> CategoryMimeRules() { return kMimeCategories; }
std::span<const CategoryRule> CategoryExtensions() { return kCategories; }

// The type is compared as given, without lower-casing, and wins over the name: "a.ts" is "video"
// with "video/mp2t" but "code" with "application/octet-stream".
std::string Category(std::string_view mime, std::string_view name) {
  for (const auto& r : kMimeCategories)
    if (r.match.ends_with('/') ? base::HasPrefix(mime, r.match) : mime == r.match) return std::string(r.category);
  std::string ext = base::AsciiLower(Extension(name));
  for (const auto& c : kCategories)
    if (c.match == ext) return std::string(c.category);
  return "other";
}

// ---------------------------------------------------------------------------
// JSString

void AppendJSString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the c < 32 test;
    // the cast keeps UTF-8 bytes out of it.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string JSString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSString(out, s);
  return out;
}

}  // namespace verimo::core
