/*
 * Converts text between UTF-8 and UTF-16, words system errors, quotes command lines and reads
 * registry strings. The other helpers rest on the two conversions. Those and the registry read
 * call Win32 twice, first for the size and then for the data.
 */
#include "platform/windows/win.h"

#include <cwctype>
#include <vector>

namespace verimo::platform::win {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  // With an explicit length the count includes no terminating null, so `out` gets exactly `n`
  // units. A length of zero is an error to the API, hence the early return.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Reason(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text, which LocalFree must release. Inserts are ignored because no
  // arguments are supplied for placeholders such as %1.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) ::LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.' || w.back() == L' ')) w.pop_back();
  if (!w.empty()) w[0] = static_cast<wchar_t>(std::towlower(w[0]));
  return Narrow(w);
}

base::Error SysErr(std::string_view op, const std::string& path, DWORD code) {
  const bool absent = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return base::CodedErr(absent ? "ENOENT" : "", std::string(op) + " " + path + ": " + Reason(code));
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(L' ');
    std::wstring w = Wide(a);
    // An empty argument is quoted as well, or it would vanish from the child's list.
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += w;
      continue;
    }
    // Backslashes are literal except before a quote, where they double.
    out.push_back(L'"');
    size_t slashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // One backslash before a quote becomes three: two stand for the backslash and the third
      // escapes the quote.
      if (c == L'"') out.append(2 * slashes + 1, L'\\');
      else out.append(slashes, L'\\');
      slashes = 0;
      out.push_back(c);
    }
    out.append(2 * slashes, L'\\');
    out.push_back(L'"');
  }
  return out;
}

std::string RegString(const std::wstring& key, const std::wstring& name) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.empty() ? nullptr : name.c_str(), RRF_RT_REG_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS || size < sizeof(wchar_t))
    return {};
  std::wstring v(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.empty() ? nullptr : name.c_str(), RRF_RT_REG_SZ, nullptr,
                     v.data(), &size) != ERROR_SUCCESS)
    return {};
  // The size counts bytes with the terminator: "ab" gives 6, so three units, and the loop below
  // trims them to two.
  v.resize(size / sizeof(wchar_t));
  while (!v.empty() && v.back() == L'\0') v.pop_back();
  return Narrow(v);
}

}  // namespace verimo::platform::win
