// The seal server's log: one line per event on standard error, as
// key=value pairs (logfmt) that log collectors read without a pattern:
//
//   time=2026-01-05T10:00:00.123Z level=info msg="batch closed" batch=12 seals=500
//
// Values with spaces, quotes or control characters are quoted and escaped,
// so a request's text can never start a line of its own. Off until
// EnableLog is called (the tests' servers stay quiet). Logging never waits
// for the output: lines that cannot be written in time are dropped and
// their count is logged.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace verimo::sealserver {

void EnableLog(std::FILE* out);
// Waits until the lines logged so far are written, at most `limit`.
void FlushLog(std::chrono::milliseconds limit);
bool LogEnabled();

using LogField = std::pair<std::string_view, std::string>;
void Log(std::string_view level, std::string_view msg, std::initializer_list<LogField> fields = {});

}  // namespace verimo::sealserver
