// OpenTimestamps calendars as the seal server uses them: a batch root is
// submitted to each configured calendar (POST /digest with its 32 bytes),
// which answers with operations ending in its promise to have the result
// attested in Bitcoin (a pending attestation); later the calendar is asked
// for each pending commitment again (GET /timestamp/<hex>), and answers
// with the operations that lead to a Bitcoin block header once the
// calendar's transaction is in a block.
//
// Everything a calendar sends is outside input: it is read only through the
// bounded OpenTimestamps parser, and an answer that does not parse, exceeds
// a bound or attests nothing is refused (error code "refused"), never kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/opentimestamps.h"

namespace verimo::sealserver {

// The largest calendar answer read.
inline constexpr size_t kMaxCalendarAnswer = 64 * 1024;

// The error code of an answer that was received and refused.
inline constexpr std::string_view kRefused = "refused";

// A calendar's answer read as the timestamp of `msg`: parsed under the
// parser's bounds, the whole answer used, at least one attestation reached.
// Errors carry the code "refused" and say why.
base::Result<core::ots::Timestamp> ReadCalendarAnswer(std::string_view body, std::string_view msg);

class Calendar {
 public:
  // `url` is the calendar's base address (http or https).
  explicit Calendar(std::string url);
  const std::string& url() const { return url_; }

  // Submits a digest; the calendar's timestamp of it.
  base::Result<core::ots::Timestamp> Submit(std::string_view digest) const;
  // Asks for the upgrade of a pending commitment; none while the calendar
  // has nothing more to say about it.
  base::Result<std::optional<core::ots::Timestamp>> Upgrade(std::string_view commitment) const;

 private:
  std::string url_;
};

// Whether `url` can name a calendar: http or https with a host.
bool ValidCalendarURL(std::string_view url);

}  // namespace verimo::sealserver
