/*
 * Formats, quotes, compares, splits and hex-codes text, and reworks paths and URLs purely as text.
 * Text results are new strings, except that trimming returns a view into the caller's text, which
 * must outlive it. Path functions share two helpers, one bringing slashes into a single form and
 * one measuring the root. Making a path absolute, joining elements and taking the folder all lead
 * into the same cleaning step. No state is kept between calls, and only the absolute path asks the
 * system for anything, the current folder.
 */
#include "base/strings.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace verimo::base {

std::string VSprintf(const char* fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up `ap`, so a second pass over the arguments needs its own copy,
  // taken beforehand.
  va_copy(ap2, ap);
  char buf[256];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // `n` leaves out the terminating zero: 255 characters still fit the buffer, 256 need the second
  // pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.assign(buf, n);
  } else {
    // vsnprintf also writes a terminating zero, so the string is one byte longer until the final
    // resize.
    out.resize(n + 1);
    std::vsnprintf(out.data(), n + 1, fmt, ap2);
    out.resize(n);
  }
  va_end(ap2);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

std::string QuoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      // Keep valid multi-byte sequences; escape stray bytes as \xNN.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The lead byte gives the length and each following byte must look like 10xxxxxx. A sequence
      // cut off by the end of the text fails here: E2 82 comes out as \xe2\x82, one byte per
      // round.
      bool ok = n > 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Bytes outside A-Z stay as they are whatever the locale, so UTF-8 sequences survive.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first: with a longer `p` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // Empty fields are kept: "a,,b" gives three elements, and an empty text gives one empty
    // element.
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

namespace {

// The length of the part of `p` that names a root: "/" on Linux; on
// Windows also a drive ("C:/") and the double slash of a network path
// ("//server/share"), backslashes already turned into slashes.
size_t RootLength(std::string_view p) {
#ifdef _WIN32
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/') return 3;
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') return 2;
#endif
  return !p.empty() && p[0] == '/' ? 1 : 0;
}

// Windows takes either slash; inside the program paths have forward ones.
std::string Slashed(std::string_view p) {
  std::string s(p);
#ifdef _WIN32
  for (char& c : s)
    if (c == '\\') c = '/';
#endif
  return s;
}

}  // namespace

std::string CleanPath(std::string_view in) {
  if (in.empty()) return ".";
  const std::string slashed = Slashed(in);
  // `p` and the views in `parts` point into `slashed`, which therefore has to live until the
  // result is built.
  std::string_view p = slashed;
  const size_t root = RootLength(p);
  const bool rooted = root > 0;
  std::vector<std::string_view> parts;
  size_t i = root;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it, unless that is itself an unresolved "..". With
      // nothing left to remove it is kept in a relative path and dropped at a root: "a/../../b"
      // becomes "../b", "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out(p.substr(0, root));
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string AbsPath(std::string_view p) {
  if (RootLength(Slashed(p)) > 0) return CleanPath(p);
  // Given a null buffer, getcwd allocates the result itself, hence the release through free.
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return std::string(p);
  return CleanPath(std::string(cwd.get()) + "/" + std::string(p));
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto e : parts) {
    if (e.empty()) continue;
    // A leading slash in a later element does not restart the path: "a" and "/b" make "a//b",
    // cleaned to "a/b".
    if (!out.empty()) out.push_back('/');
    out.append(e);
  }
  return out.empty() ? std::string() : CleanPath(out);
}

std::string BaseName(std::string_view in) {
  if (in.empty()) return "";
  const std::string slashed = Slashed(in);
  std::string_view p = slashed;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path that is only a root has no last element and is returned whole.
  if (p.size() <= RootLength(p)) return std::string(p);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string DirName(std::string_view in) {
  const std::string slashed = Slashed(in);
  std::string_view p = slashed;
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not an empty text, which would clean
  // to ".".
  return CleanPath(p.substr(0, i + 1));
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* b = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Decoding goes into a local string, so `out` is untouched when a bad digit turns up halfway.
  std::string r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
    r.push_back(static_cast<char>(hi * 16 + lo));
  }
  out = std::move(r);
  return true;
}

std::string HostOf(std::string_view s) {
  if (size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  return std::string(s);
}

}  // namespace verimo::base
