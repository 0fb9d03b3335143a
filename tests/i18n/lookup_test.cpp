// Language normalisation and translation lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace verimo::i18n {
namespace {

TEST(Norm, PicksASupportedLanguage) {
  // The first two letters decide, in either case: DE-ch and deu both give de. Anything too short
  // or not supported gives en.
  const std::pair<const char*, const char*> cases[] = {
      {"de", "de"}, {"DE-ch", "de"}, {"fr_FR", "fr"}, {"it", "it"}, {"ES", "es"}, {"en-GB", "en"},
      {"pt-BR", "en"}, {"", "en"}, {"d", "en"}, {"deu", "de"}, {"xx", "en"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Norm(in), want) << '"' << in << '"';
}

TEST(Languages, NamesAndMonths) {
  // Must stop on a mismatch, because the loop indexes LangNames by the size of Langs.
  ASSERT_EQ(LangNames.size(), Langs.size());
  for (std::size_t i = 0; i < Langs.size(); ++i) EXPECT_EQ(LangNames[i].code, Langs[i]);
  EXPECT_EQ(LangNames[3].name, "Français");
  // Month lists start at 0, so index 2 is March. Regional tags and unsupported languages are
  // resolved here as well.
  EXPECT_EQ(Months("de")[2], "März");
  EXPECT_EQ(Months("fr-CA")[7], "août");
  EXPECT_EQ(Months("es")[11], "diciembre");
  EXPECT_EQ(Months("pt")[0], "January");
}

TEST(T, EmbeddedTable) {
  struct Case {
    const char* lang;
    const char* key;
    // A flat list of name, value, name, value.
    std::vector<std::string_view> pairs;
    const char* want;
  };
  // With n, 3, x the pair n=3 is applied and x has no partner; with n alone there is no complete
  // pair, so the placeholder stays in the text.
  const Case cases[] = {
      {"de", "job.files", {"n", "3"}, "3 Dateien"},
      {"de-AT", "job.files", {"n", "3"}, "3 Dateien"},
      {"en", "job.files", {"n", "3", "x"}, "3 files"},      // last unpaired element ignored
      {"en", "job.files", {"m", "3"}, "{n} files"},        // placeholder without a pair stays
      {"en", "job.files", {"n"}, "{n} files"},
      {"en", "proofs.countOf", {"n", "1", "all", "2"}, "1 of 2 proofs"},
      {"pt", "nav.seal", {}, "Seal"},                      // unknown language: English
      {"fr", "nav.seal", {}, "Sceller"},
      {"de", "no.such.key", {}, "no.such.key"},            // unknown key: the key itself
      {"en", "", {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(T(c.lang, c.key, std::span<const std::string_view>(c.pairs)), c.want) << c.lang << " " << c.key;

  // The arguments may also be a plain braced list or, below, a vector of owning strings.
  EXPECT_EQ(T("it", "log.error", {"name", "a.txt", "msg", "boom"}), "Errore su a.txt: boom");
  const std::vector<std::string> owned = {"n", "12"};
  EXPECT_EQ(T("es", "cert.files", owned), "12 archivos");
}

TEST(T, FallsBackToEnglishThenToTheKey) {
  auto c = Catalog::Parse(R"({
    "en": {"only.en": "Hello {name}, {name}!", "both": "{a} and {b}"},
    "de": {"both": "{b} und {a}"}
  })");
  // Stops here on a parse error, since the lines below reach through c.
  ASSERT_TRUE(c) << c.error().text();
  // These languages take different ways to the same English text: de has a table without this key,
  // while it, fr and es have no table and zz is unknown. Both {name} places must be filled.
  for (const char* lang : {"en", "de", "it", "fr", "es", "zz"})
    EXPECT_EQ(c->T(lang, "only.en", std::vector<std::string_view>{"name", "Ann"}), "Hello Ann, Ann!") << lang;
  // Values are matched by name, not by position: the German text puts b first, giving 2 und 1.
  EXPECT_EQ(c->T("de", "both", std::vector<std::string_view>{"a", "1", "b", "2"}), "2 und 1");
  EXPECT_EQ(c->T("de", "missing"), "missing");
  // A value that itself looks like a placeholder is taken literally.
  EXPECT_EQ(c->T("en", "only.en", std::vector<std::string_view>{"name", "{name}"}), "Hello {name}, {name}!");
}

}  // namespace
}  // namespace verimo::i18n
