// Quoting for the files the desktop reads: desktop entries (freedesktop
// Desktop Entry rules), shell scripts and shared-mime-info XML. Paths go into
// those files only through these functions, so a folder with spaces, quotes,
// dollars or backslashes keeps naming the same file.
#pragma once

#include <string>
#include <string_view>

namespace verimo::platform::desktop_file {

// One argument of an Exec key, always in double quotes: ", `, $ and \ get a
// backslash, and % is doubled so it cannot be read as a field code. The
// result still needs String() to become the key's value. Without
// `field_codes` the % stays single, for readers that split the line like a
// shell and know no "%%" (Nemo actions).
std::string ExecArg(std::string_view arg, bool field_codes = true);

// A value of type string or localestring: backslash, line breaks and tabs
// escaped, a leading space kept as \s.
std::string String(std::string_view s);

// A POSIX shell word in single quotes.
std::string ShellWord(std::string_view s);

// Text for XML character data or attribute values.
std::string Xml(std::string_view s);

}  // namespace verimo::platform::desktop_file
