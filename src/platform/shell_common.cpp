#include "platform/shell.h"

#include <optional>

#include "base/strings.h"

// The parts of the shell layer that do not depend on the operating system:
// its errors and the address checks.
namespace verimo::platform {
namespace {

// ---- URL parsing ---------------------------------------------------------------
// The address checks need to know whether a text "parses as a URL" and what
// its scheme, user information and host are. This follows the usual generic
// URL grammar as the common web libraries read it: fragment after the first
// "#", scheme before the first ":", query after the first "?", an authority
// after "//", the port all digits, and %-escapes that must be well formed
// (in host names only for bytes of multi-byte characters, or "%25").

struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;
  bool has_user = false;
  std::string host;  // unescaped, with the port
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped (besides bytes of 0x80 and above).
bool HostChar(unsigned char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the %-escapes of `s` and decodes them; host mode also checks the
// characters allowed in a host.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (host && c < 0x80 && !HostChar(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // Zone identifiers ("[fe80::1%25eth0]") are not accepted; no caller
    // could use such a host.
    if (host.substr(0, close).find('%') != std::string_view::npos) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, true);
}

std::optional<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = raw, frag;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (!Unescape(frag, false)) return std::nullopt;
  ParsedURL u;
  if (rest == "*") return u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!ValidUserinfo(user) || !Unescape(user, false)) return std::nullopt;
      u.has_user = true;
    }
    u.host = std::move(*host);
  }
  if (!Unescape(rest, false)) return std::nullopt;
  return u;
}

// The host without its port and without the brackets of an IPv6 literal.
std::string Hostname(std::string_view host) {
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------

const base::Error& ErrCanceled() {
  static const base::Error e = base::CodedErr("canceled", "canceled", 409);
  return e;
}

bool IsCanceled(const base::Error& e) { return e.Is("canceled"); }

const base::Error& ErrUnsafeURL() {
  static const base::Error e = base::CodedErr("unsafe_url", "refusing to open a non-https URL", 400);
  return e;
}

// ---- Address checks -------------------------------------------------------------

bool SafeExternalURL(std::string_view url) {
  if (url.size() > 2048) return false;
  if (url.find_first_of("\\\"<>`^{}| ") != std::string_view::npos) return false;
  auto u = ParseURL(url);  // also refuses control characters
  if (!u || u->scheme != "https") return false;
  if (u->host.empty() || u->has_user || !u->opaque.empty()) return false;
  std::string name = Hostname(u->host);
  return !name.empty() && name[0] != '.' && name.find('%') == std::string::npos;
}

bool IsLocalUI(std::string_view url) {
  if (url.find_first_of("\\\" ") != std::string_view::npos) return false;
  auto u = ParseURL(url);
  return u && u->scheme == "http" && !u->has_user && Hostname(u->host) == "127.0.0.1";
}

}  // namespace verimo::platform
