// Product constants shared by the program, the seal-server client and the
// development seal server.
#pragma once

#include <string_view>

namespace verimo {

inline constexpr std::string_view kVersion = "3.0.0";
// No public seal service exists for this program: the default server is a
// reserved example address, and the run script points the program at the
// local development seal server instead.
inline constexpr std::string_view kDefaultServer = "https://seal.verimo.example";
#ifdef _WIN32
inline constexpr std::string_view kUserAgentName = "Verimo-Windows";
inline constexpr std::string_view kUserAgent = "Verimo-Windows/3.0.0";
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kExeName = "Verimo.exe";
inline constexpr std::string_view kSystemName = "Windows";
#else
inline constexpr std::string_view kUserAgentName = "Verimo-Linux";
inline constexpr std::string_view kUserAgent = "Verimo-Linux/3.0.0";
// The platform reported to the page and to the seal server.
inline constexpr std::string_view kPlatform = "linux";
// The executable's name, where texts name it.
inline constexpr std::string_view kExeName = "verimo";
// The operating system, where texts name it ("Verimo for Linux").
inline constexpr std::string_view kSystemName = "Linux";
#endif

}  // namespace verimo
