/*
 * Each function walks its text once and returns a copy quoted for one kind of reader. For an Exec
 * line two of them nest, ExecArg first and String on its result: a $ becomes \$ and then \\$.
 * Swapping them would give a different line.
 */
#include "platform/linux/desktop_file.h"

namespace verimo::platform::desktop_file {

std::string ExecArg(std::string_view arg, bool field_codes) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += field_codes ? "%%" : "%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string String(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ':
        // Only the first space needs this: two spaces and an a become "\s a".
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace verimo::platform::desktop_file
