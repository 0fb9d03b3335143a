// Small text helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace verimo::base {

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// `s` in double quotes for an error text: backslash escapes for quotes,
// backslashes and control characters (\n, \t, \x01), \xNN for bytes that are
// not UTF-8; valid UTF-8 is kept as it is.
std::string QuoteText(std::string_view s);

std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

// Lexical path cleaning with "/" as separator: repeated separators, "." and
// resolvable ".." elements go; "" becomes ".".
std::string CleanPath(std::string_view p);
// `p` made absolute against the current folder and cleaned; unchanged when
// the current folder cannot be found.
std::string AbsPath(std::string_view p);
// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The last element of a path ("" for "", "/" for "/").
std::string BaseName(std::string_view p);
// Everything but the last element, cleaned.
std::string DirName(std::string_view p);

// Lower-case hex of `n` bytes, and the reverse (accepting upper case).
std::string HexEncode(const void* data, size_t n);
bool HexDecode(std::string_view hex, std::string& out);

// The host (and port) of a URL, without scheme, path or user name, for
// sentences: "https://u@a.example:8443/x" gives "a.example:8443".
std::string HostOf(std::string_view url);

}  // namespace verimo::base
