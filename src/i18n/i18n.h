// Localisation: the translation table of the five user-interface languages,
// month names, and the date and size texts shown to people.
//
// The table is one JSON document compiled into the program; the page loads
// the very same bytes from /i18n.json, so the native side and the page can
// never disagree. The document is parsed once (Load at start-up, or on first
// use) and is read-only afterwards: every function here is pure and may be
// called from any thread.
//
// The language is always passed in by the caller as a code; each function
// normalises it with Norm first, so "de-CH", "FR_fr" or "" are all fine.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::i18n {

// ---- Languages -------------------------------------------------------------

// The supported codes, in the order the language selectors list them.
inline constexpr std::array<std::string_view, 5> Langs = {"en", "de", "it", "fr", "es"};

struct LangName {
  std::string_view code;
  std::string_view name;  // the language's own name for itself
};

// Code to native display name, in the order of Langs.
inline constexpr std::array<LangName, 5> LangNames = {{
    {"en", "English"},
    {"de", "Deutsch"},
    {"it", "Italiano"},
    {"fr", "Français"},
    {"es", "Español"},
}};

// A supported code for any language code: lower-cased, cut to its first two
// bytes when it is three or more bytes long ("de-CH" -> "de", "fr_FR" ->
// "fr"), and "en" for anything unsupported, including "". The result refers
// to static storage.
[[nodiscard]] std::string_view Norm(std::string_view code);

// ---- Month names -----------------------------------------------------------

using MonthNames = std::array<std::string_view, 12>;

// The twelve month names of a language (normalised first), January first.
// Italian, French and Spanish names are lower case.
[[nodiscard]] const MonthNames& Months(std::string_view lang);

// ---- Translation -----------------------------------------------------------

// The text of `key` in `lang`, falling back to English and then to the key
// itself, so a missing translation shows as the raw key rather than as
// nothing. `pairs` is a flat list name, value, name, value, ...: each
// "{name}" in the text is replaced by its value, pair by pair in order. A
// last unpaired element is ignored; placeholders without a pair stay as they
// are. Example: T("de", "job.files", {"n", "3"}).
[[nodiscard]] std::string T(std::string_view lang, std::string_view key,
                            std::initializer_list<std::string_view> pairs = {});
[[nodiscard]] std::string T(std::string_view lang, std::string_view key,
                            std::span<const std::string_view> pairs);
[[nodiscard]] std::string T(std::string_view lang, std::string_view key,
                            std::span<const std::string> pairs);

// ---- Dates and sizes -------------------------------------------------------

// The long date, 24-hour time and zone of a Unix time in milliseconds, shown
// in the process's local time zone (TZ, or the system's zone), e.g.
//   en  "March 5, 2026 14:03:09 (CET, UTC+01:00)"
//   de  "5. März 2026, 14:03:09 (CET, UTC+01:00)"
//   es  "5 de marzo de 2026, 14:03:09 (UTC)"
// The zone's short name comes from the system's time-zone data; a zone
// without a name (one whose abbreviation is a bare offset) shows only
// "UTC+05:30", and an offset of zero only "UTC". A test that changes TZ must
// call tzset() afterwards.
[[nodiscard]] std::string DateTime(std::string_view lang, int64_t unix_ms);

// A byte count for people in decimal units, as file managers show them:
// "0 B", "999 B", "1.5 kB", "1.0 MB", up to TB (larger values stay in TB).
// Always one decimal from 1000 bytes on; every language except English
// writes a decimal comma ("1,5 kB"), and French counts octets ("1,5 ko",
// "2,0 Mo"). Values below 1000, negative ones included, are the plain
// integer and the byte unit.
[[nodiscard]] std::string Size(std::string_view lang, int64_t bytes);

// ---- The document ----------------------------------------------------------

// The embedded translation document, byte for byte; served at /i18n.json.
[[nodiscard]] std::string_view TranslationsJson();

// Parses the embedded document. Call once at start-up before other threads
// start; an error ("i18n: " and the parser's text) must stop the program.
// If it was not called, the first use of T parses the document, and a
// document that does not parse then ends the process with code 1 after
// writing "Verimo: i18n: ..." to standard error.
[[nodiscard]] base::Status Load();

// A parsed translation document: language code to (key to text). The free
// functions above use the embedded one; a Catalog of another document serves
// checks and tests. Immutable once built.
class Catalog {
 public:
  // Parses a document: one object whose members are language codes, each an
  // object of texts. Errors begin with "i18n: ".
  [[nodiscard]] static base::Result<Catalog> Parse(std::string_view document);

  // As the free T, over this document.
  [[nodiscard]] std::string T(std::string_view lang, std::string_view key,
                              std::span<const std::string_view> pairs = {}) const;

  // The text of `key` in exactly `lang` (no fallback); null when absent.
  [[nodiscard]] const std::string* Find(std::string_view lang, std::string_view key) const;

 private:
  using Texts = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Texts, std::less<>> table_;
};

}  // namespace verimo::i18n
