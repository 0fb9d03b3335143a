// The embedded translation document: complete in every language, placeholders
// intact, fixed texts as given, and printable on the certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "i18n/i18n.h"

namespace verimo::i18n {
namespace {

using Json = nlohmann::ordered_json;

// Checks the translation document built into the program against the source tree, the language
// list Langs and a set of fixed wordings. Doc parses it on first use and keeps the result for the
// whole process; a malformed document makes the parser throw, which fails the test that asked. The
// JSON type is the ordered one, so the order of languages can be compared too. Helpers extract
// placeholders, decode and judge characters, and read the source lines for the key search.
const Json& Doc() {
  static const Json doc = Json::parse(TranslationsJson());
  return doc;
}

// A multiset ignores order, so a translation may move its placeholders, but it counts repeats:
// "{n} of {n}" gives two entries and does not match a text with one.
std::multiset<std::string> Placeholders(const std::string& text) {
  std::multiset<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t close = text.find('}', open);
    // An opening brace that is never closed ends the scan and adds nothing.
    if (close == std::string::npos) break;
    out.insert(text.substr(open, close - open + 1));
  }
  return out;
}

// Decodes UTF-8 into code points; false for malformed input.
bool CodePoints(const std::string& s, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // `n` is the number of continuation bytes the lead byte announces. It is -1 for a byte that
    // cannot start a character, such as a stray continuation byte.
    int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0 || i + n >= s.size()) return false;
    // Strips the length marker from the lead byte: the mask is 0x7F for ASCII, then 0x1F, 0x0F and
    // 0x07 for one to three continuation bytes. For é (C3 A9), C3 leaves 3, and 3 shifted by 6
    // bits with 0x29 added gives 0xE9.
    char32_t cp = c & (0x7F >> (n == 0 ? 0 : n + 1));
    for (int k = 1; k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(cp);
    i += n + 1;
  }
  return true;
}

// Whether the certificate's single-byte text encoding can show the code point.
bool Printable(char32_t cp) {
  // The characters Windows-1252 places at bytes 0x80 to 0x9F, listed by Unicode code point; the
  // euro sign 0x20AC, for example, is byte 0x80 there.
  static const std::set<char32_t> k1252 = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x017D, 0x2018,
                                           0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC,
                                           0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
  // ASCII from the space up and 0xA0 to 0xFF have the same value in Unicode and Windows-1252.
  // Control characters, line breaks included, are refused. The thin space and the narrow no-break
  // space are accepted although Windows-1252 lacks them.
  return (cp >= 0x20 && cp < 0x80) || (cp >= 0xA0 && cp <= 0xFF) || k1252.count(cp) ||
         cp == 0x2009 || cp == 0x202F;
}

// Every line of the program's sources (C++, the page's modules and markup).
std::vector<std::string> SourceLines() {
  std::vector<std::string> out;
  // Just the src folder is walked, so a key quoted in these tests does not count as used.
  for (const auto& e : std::filesystem::recursive_directory_iterator(VERIMO_SOURCE_DIR "/src")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".js" && ext != ".html")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

// Each key the sources ask for exists, and each key exists because the
// sources use it: as a quoted literal, through a prefix the code completes
// ("src." + source, `st.${status}`), or as the singular form of a used key
// ("job.files.one" beside "job.files").
TEST(TranslationDocument, EveryKeyUsedExistsAndEveryKeyIsUsed) {
  const Json& en = Doc().at("en");
  // `literals` is deliberately wide: it takes any quoted word of key characters, and serves only
  // to show that a key is used. `asked` holds real lookups, and each of those must exist, so a
  // quoted word that is no key does no harm.
  std::set<std::string> literals, prefixes;
  std::vector<std::pair<std::string, std::string>> asked;  // key, line
  static const std::regex literal(R"re(["'`]([A-Za-z][A-Za-z0-9_.\-]*)["'`])re");
  // Group 1 catches a quoted prefix followed by a plus sign, group 2 a template string that goes
  // on with a placeholder. One of the two matches, never both.
  static const std::regex prefix(R"re(["'`]([A-Za-z][A-Za-z0-9_\-]*\.)["'`]\s*\+|`([A-Za-z][A-Za-z0-9_\-]*\.)\$\{)re");
  // Three forms of lookup, one group each: T("a.b"), with or without a first argument; t('a.b');
  // and the attributes data-t="…" or data-t-title="…". The two calls need a dot in the key, while
  // the attribute takes whatever its quotes hold.
  static const std::regex lookup(
      R"re(\bT\(\s*(?:[A-Za-z_:.]+\s*,\s*)?"([a-z][A-Za-z0-9_]*\.[A-Za-z0-9_.]+)"|\bt\(\s*'([a-z][A-Za-z0-9_]*\.[A-Za-z0-9_.]+)'|data-t(?:-[a-z]+)?="([^"]+)")re");
  for (const std::string& line : SourceLines()) {
    for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end; ++m) literals.insert((*m)[1]);
    for (std::sregex_iterator m(line.begin(), line.end(), prefix), end; m != end; ++m)
      prefixes.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    for (std::sregex_iterator m(line.begin(), line.end(), lookup), end; m != end; ++m)
      for (int g = 1; g <= 3; ++g)
        if ((*m)[g].matched) asked.emplace_back((*m)[g].str(), line);
  }
  // Without this, a wrong source path would leave `asked` empty and the next loop would pass
  // without checking anything.
  ASSERT_GT(asked.size(), 100u) << "the sources were not found";
  for (const auto& [key, line] : asked) EXPECT_TRUE(en.contains(key)) << "no text for " << key << " in: " << line;

  // A prefix vouches for its whole family: once "st." is found, each key starting with it counts
  // as used.
  auto used = [&](const std::string& key) {
    if (literals.count(key)) return true;
    for (const auto& p : prefixes)
      if (key.starts_with(p)) return true;
    return false;
  };
  for (const auto& [key, _] : en.items()) {
    const bool singular = key.ends_with(".one") && used(key.substr(0, key.size() - 4));
    EXPECT_TRUE(used(key) || singular) << key << " is used nowhere";
  }
}

TEST(TranslationDocument, LoadsAndEqualsTheSourceFile) {
  ASSERT_TRUE(Load()) << Load().error().text();
  // Binary mode keeps line endings as they are, since the comparison is byte for byte. An edit to
  // the JSON that has not been built into the program fails here.
  std::ifstream in(VERIMO_SOURCE_DIR "/src/i18n/translations.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(TranslationsJson(), file.str());
}

TEST(TranslationDocument, EveryLanguageHasTheEnglishKeysAndPlaceholders) {
  const Json& doc = Doc();
  std::vector<std::string> langs;
  for (const auto& [lang, _] : doc.items()) langs.push_back(lang);
  // Vectors compare in order, so the document must list exactly the languages of Langs in the same
  // sequence.
  EXPECT_EQ(langs, (std::vector<std::string>(Langs.begin(), Langs.end())));

  const Json& en = doc.at("en");
  for (std::string_view lang : Langs) {
    const Json& texts = doc.at(std::string(lang));
    // The first pass finds extra, non-text and empty entries. The second, from the English side,
    // finds missing keys and changed placeholders, and may read each entry as a string because
    // this pass has checked its type.
    for (const auto& [key, text] : texts.items()) {
      EXPECT_TRUE(en.contains(key)) << lang << " has the extra key " << key;
      ASSERT_TRUE(text.is_string()) << lang << " " << key;
      EXPECT_FALSE(text.get<std::string>().empty()) << lang << " " << key;
    }
    for (const auto& [key, text] : en.items()) {
      ASSERT_TRUE(texts.contains(key)) << lang << " lacks " << key;
      EXPECT_EQ(Placeholders(texts.at(key).get<std::string>()), Placeholders(text.get<std::string>()))
          << lang << " " << key << ": " << texts.at(key).get<std::string>();
    }
  }
}

// Comparison is exact, accents and curly quotes included, so rewording one of these entries means
// changing the document and this table together.
TEST(TranslationDocument, FixedTexts) {
  struct Case {
    const char* lang;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"en", "app.tagline", "Proof of existence on Casper"},
      {"en", "menu.seal", "Seal with Verimo"},
      {"en", "v.pkg.b", "This file is listed in the sealed package “{name}”."},
      {"en", "set.wk", "Put this line into https://{domain}/.well-known/verimo.txt:"},
      {"de", "menu.seal", "Mit Verimo versiegeln"},
      {"de", "menu.verify", "Mit Verimo prüfen"},
      {"de", "menu.proofFile", "Verimo-Nachweis"},
      {"it", "menu.seal", "Sigilla con Verimo"},
      {"it", "menu.verify", "Verifica con Verimo"},
      {"it", "menu.proofFile", "File di prova Verimo"},
      {"fr", "menu.seal", "Sceller avec Verimo"},
      {"fr", "menu.verify", "Vérifier avec Verimo"},
      {"fr", "menu.proofFile", "Fichier de preuve Verimo"},
      {"es", "menu.seal", "Sellar con Verimo"},
      {"es", "menu.verify", "Verificar con Verimo"},
      {"es", "menu.proofFile", "Archivo de prueba Verimo"},
  };
  for (const auto& c : cases) EXPECT_EQ(Doc().at(c.lang).at(c.key), c.text) << c.lang << " " << c.key;
}

// A certificate's issue line names the program that drew it, never its
// maker: the seal's issuer is the seal server.
TEST(TranslationDocument, IssuerAndExampleDomainInEveryLanguage) {
  // The languages are written out here rather than taken from Langs, so a language added there is
  // covered by this test only once it is listed here too.
  for (const char* lang : {"en", "de", "it", "fr", "es"}) {
    std::string issued = Doc().at(lang).at("cert.issued");
    EXPECT_NE(issued.find("{date}"), std::string::npos) << lang;
    // The leading space makes the name a word of its own at the end of the line.
    EXPECT_TRUE(issued.ends_with(" Verimo")) << lang << ": " << issued;
    EXPECT_EQ(issued.find("Corvana"), std::string::npos) << lang << ": " << issued;
    std::string identity = Doc().at(lang).at("err.bad_identity");
    EXPECT_NE(identity.find("example.com"), std::string::npos) << lang << ": " << identity;
  }
}

// The certificate and the Explorer labels are drawn outside the page; a
// character their encoding lacks would come out as "?".
TEST(TranslationDocument, CertificateTextsAreSingleByteEncodable) {
  // Key prefixes that mark a text as drawn outside the page; texts of other families may use any
  // character.
  const std::string families[] = {"cert.", "cat.", "signer.", "menu.", "status."};
  for (std::string_view lang : Langs) {
    for (const auto& [key, text] : Doc().at(std::string(lang)).items()) {
      std::vector<char32_t> cps;
      // Runs before the family filter, so malformed UTF-8 is caught in every text, drawn or not.
      ASSERT_TRUE(CodePoints(text.get<std::string>(), cps)) << lang << " " << key;
      bool drawn = false;
      for (const auto& f : families) drawn = drawn || key.starts_with(f);
      if (!drawn) continue;
      for (char32_t cp : cps)
        EXPECT_TRUE(Printable(cp)) << lang << " " << key << " has U+" << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

TEST(TranslationDocument, BrokenDocumentsGiveParserErrors) {
  // From no JSON at all, through a wrong type at the root, language and text level, to a sound
  // document with something after it.
  const char* docs[] = {"", "{", "[]", R"({"en": 1})", R"({"en": {"a": 2}})", "{\"en\": {\"a\": \"x\"}} trailing"};
  for (const char* doc : docs) {
    auto c = Catalog::Parse(doc);
    ASSERT_FALSE(c) << doc;
    EXPECT_TRUE(c.error().text().starts_with("i18n: ")) << c.error().text();
    // "i18n: " is 6 characters long, so a longer text shows that a reason follows the prefix.
    EXPECT_GT(c.error().text().size(), 6u) << doc;
  }
}

}  // namespace
}  // namespace verimo::i18n
