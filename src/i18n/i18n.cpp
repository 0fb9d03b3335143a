/*
 * Looks up interface texts in an embedded JSON document and writes dates and byte counts the way
 * each of five languages does. The document is parsed once, on first need, into a static that
 * holds either the catalog or the parse error. Load hands that error to its caller, while the free
 * T functions print it and exit. Lookups and formatters pass the caller's code through Norm first;
 * Catalog::Find alone takes it exactly as given.
 */
#include "i18n/i18n.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/embedded.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace verimo::i18n {

// Defined in the source generated from translations.json at build time.
extern const base::EmbeddedFile kTranslationFiles[];

namespace {

// Rows stand in the order of Langs (en, de, it, fr, es), because LangIndex uses a code's position
// there as the row number. Reordering only one of the two would show months in the wrong language.
constexpr std::array<MonthNames, 5> kMonths = {{
    {"January", "February", "March", "April", "May", "June", "July", "August", "September",
     "October", "November", "December"},
    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September",
     "Oktober", "November", "Dezember"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
     "ottobre", "novembre", "dicembre"},
    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
     "octobre", "novembre", "décembre"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
     "octubre", "noviembre", "diciembre"},
}};

// Position of a code in Langs; the code must already be normalised.
std::size_t LangIndex(std::string_view lang) {
  for (std::size_t i = 0; i < Langs.size(); ++i)
    if (Langs[i] == lang) return i;
  // Row 0 is English, the same fallback Norm uses.
  return 0;
}

// The embedded catalog, or why it could not be parsed.
struct Loaded {
  Catalog catalog;
  // Stays at its default, success, unless parsing fails.
  base::Status status;
};

// The static's initialiser runs once even when several threads arrive together; the others wait
// for it. A failure is kept as well, so a later call reports the same error without parsing again.
const Loaded& TheCatalog() {
  static const Loaded loaded = [] {
    Loaded l;
    auto parsed = Catalog::Parse(TranslationsJson());
    if (parsed)
      l.catalog = std::move(*parsed);
    else
      l.status = std::unexpected(parsed.error());
    return l;
  }();
  return loaded;
}

// The catalog for lookups. A document that does not parse is a broken build;
// it ends the process in the program's usual way for errors that stop it.
const Catalog& Embedded() {
  const Loaded& l = TheCatalog();
  if (!l.status) {
    std::fprintf(stderr, "Verimo: %s\n", l.status.error().text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return l.catalog;
}

// Replaces every "{name}" by `value`; inserted text is not searched again.
void ReplaceAll(std::string& text, std::string_view name, std::string_view value) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle.append("{").append(name).append("}");
  std::string out;
  std::size_t from = 0;
  // The result is built in a separate string and `from` only moves forward through the original,
  // so a value that contains its own placeholder cannot loop forever.
  for (std::size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size())
    out.append(text, from, at - from).append(value);
  // Each match moves `from` past at least the two braces, so zero means nothing was found and the
  // text can stay as it is.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

base::Result<Catalog> Catalog::Parse(std::string_view document) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    // The parser throws; callers of this function only ever see an error result.
    return base::Fail(std::string("i18n: ") + e.what());
  }
  if (!doc.is_object()) return base::Fail("i18n: the document is not an object of languages");
  Catalog c;
  for (const auto& [lang, texts] : doc.items()) {
    if (!texts.is_object())
      return base::Fail("i18n: language " + base::QuoteText(lang) + " is not an object of texts");
    Texts& out = c.table_[lang];
    for (const auto& [key, text] : texts.items()) {
      if (!text.is_string())
        return base::Fail("i18n: " + base::QuoteText(lang + "." + key) + " is not a text");
      out[key] = text.get<std::string>();
    }
  }
  return c;
}

// The pointer refers into the catalog's own map, so it is good only as long as the catalog lives.
const std::string* Catalog::Find(std::string_view lang, std::string_view key) const {
  auto l = table_.find(lang);
  if (l == table_.end()) return nullptr;
  auto t = l->second.find(key);
  return t == l->second.end() ? nullptr : &t->second;
}

std::string Catalog::T(std::string_view lang, std::string_view key,
                       std::span<const std::string_view> pairs) const {
  const std::string* text = Find(Norm(lang), key);
  if (text == nullptr) text = Find("en", key);
  std::string out = text != nullptr ? *text : std::string(key);
  // Pairs are applied one after another to the whole text, so a value containing "{b}" is itself
  // filled in if a later pair is named b. The order of pairs can therefore matter.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) ReplaceAll(out, pairs[i], pairs[i + 1]);
  return out;
}

std::string_view TranslationsJson() {
  return base::EmbeddedData(kTranslationFiles, "translations.json");
}

base::Status Load() { return TheCatalog().status; }

std::string_view Norm(std::string_view code) {
  std::string c = base::AsciiLower(code);
  if (c.size() >= 3) c.resize(2);
  // Returns the entry of Langs rather than `c`, which is a local string: a view of it would dangle
  // after the return.
  for (std::string_view l : Langs)
    if (l == c) return l;
  return Langs[0];
}

const MonthNames& Months(std::string_view lang) { return kMonths[LangIndex(Norm(lang))]; }

std::string T(std::string_view lang, std::string_view key, std::initializer_list<std::string_view> pairs) {
  return Embedded().T(lang, key, std::span<const std::string_view>(pairs.begin(), pairs.size()));
}

std::string T(std::string_view lang, std::string_view key, std::span<const std::string_view> pairs) {
  return Embedded().T(lang, key, pairs);
}

std::string T(std::string_view lang, std::string_view key, std::span<const std::string> pairs) {
  // The views borrow the caller's strings, which outlive this call.
  std::vector<std::string_view> views(pairs.begin(), pairs.end());
  return Embedded().T(lang, key, views);
}

std::string DateTime(std::string_view lang, int64_t unix_ms) {
  std::string_view code = Norm(lang);
  int64_t secs = unix_ms / 1000;
  // Division truncates towards zero: -1500 ms gives -1 with remainder -500, and the step down
  // makes it -2, the second that contains the moment.
  if (unix_ms % 1000 < 0) --secs;  // round towards the earlier second
  const base::LocalTime local = base::ToLocalTime(secs);
  const std::tm& t = local.tm;

  // A zone without a name reports its offset as the abbreviation ("+0530").
  std::string_view name = local.zone;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) name = {};
  long off = local.offset_seconds / 60;
  // The sign is taken before the offset is made positive, so hours and minutes both print without
  // one: -12600 seconds is -210 minutes, shown as "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string zone = "UTC";
  if (off != 0) zone += base::Sprintf("%c%02ld:%02ld", sign, off / 60, off % 60);
  // A zone named UTC is left out here, or the text would read "UTC, UTC".
  if (!name.empty() && name != "UTC") zone = std::string(name) + ", " + zone;

  std::string month(kMonths[LangIndex(code)][static_cast<std::size_t>(t.tm_mon) % 12]);
  long long year = static_cast<long long>(t.tm_year) + 1900;
  std::string clock = base::Sprintf("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  if (code == "de")
    return base::Sprintf("%d. %s %lld, %s (%s)", t.tm_mday, month.c_str(), year, clock.c_str(), zone.c_str());
  if (code == "en")
    return base::Sprintf("%s %d, %lld %s (%s)", month.c_str(), t.tm_mday, year, clock.c_str(), zone.c_str());
  if (code == "es")
    return base::Sprintf("%d de %s de %lld, %s (%s)", t.tm_mday, month.c_str(), year, clock.c_str(), zone.c_str());
  // Italian and French share this form.
  return base::Sprintf("%d %s %lld, %s (%s)", t.tm_mday, month.c_str(), year, clock.c_str(), zone.c_str());
}

std::string Size(std::string_view lang, int64_t bytes) {
  // Decimal units, as file managers count; French writes octets.
  static constexpr std::array<const char*, 5> kUnits = {"B", "kB", "MB", "GB", "TB"};
  static constexpr std::array<const char*, 5> kOctets = {"o", "ko", "Mo", "Go", "To"};
  const std::string_view code = Norm(lang);
  const auto& units = code == "fr" ? kOctets : kUnits;
  if (bytes < 1000) return std::to_string(bytes) + " " + units[0];
  double v = static_cast<double>(bytes) / 1000;
  std::size_t unit = 1;
  // Stops at the last unit, so very large counts stay in TB with more digits.
  while (v >= 1000 && unit + 1 < units.size()) {
    v /= 1000;
    ++unit;
  }
  // Counts tenths, rounded half up: 1260 bytes is 1.26 kB, 12.6 + 0.5 cuts to 13, shown as "1.3
  // kB".
  auto d = static_cast<int64_t>(v * 10 + 0.5);
  // 999,960 bytes round to 1000.0 kB: that is 1.0 MB.
  if (d >= 10000 && unit + 1 < units.size()) {
    // Works from the unrounded `v`: 999.96 / 1000 * 10 + 0.5 is about 10.5, cut to 10 tenths.
    d = static_cast<int64_t>(v / 1000 * 10 + 0.5);
    ++unit;
  }
  // Whole and tenth are joined as integers, so the decimal sign depends only on `code` and not on
  // the process's C locale.
  std::string text = std::to_string(d / 10) + (code == "en" ? "." : ",") + std::to_string(d % 10);
  return text + " " + units[unit];
}

}  // namespace verimo::i18n
