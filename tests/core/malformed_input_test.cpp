// Random and mutated input against every decoder of the library: nothing
// may crash or throw, and results must keep their invariants.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "core/bundle_check.h"
#include "core/device_key.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"

namespace verimo::core {
namespace {

// Valid UTF-8 in the sense of the standard (no surrogates, no overlongs).
bool ValidUtf8(std::string_view s) {
  // The loop has no step of its own: i moves on by a whole character at the end, so it lands on a
  // lead byte each time.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0xC0 and 0xC1 could begin nothing but overlong forms and bytes above 0xF4 would pass
    // U+10FFFF, so both get length 0, as does a continuation byte in lead position.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // The length test must come before the loop below, which reads s[i + k] without a bound of its
    // own.
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Some bad forms have an acceptable lead byte and show up only in the decoded value: E0 80 80
    // gives 0, below 0x800, and ED A0 80 gives 0xD800, a surrogate.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Bytes drawn mostly from pieces that exercise normalisation: ASCII,
// combining marks, Hangul jamo and syllables, precomposed letters, and
// stray or truncated UTF-8.
std::string RandomText(std::mt19937& rng) {
  static const std::string pieces[] = {
      "a",        "e",        "/",        "\\",           "\xcc\x81", "\xcc\xa3", "\xcc\x87",
      "\xc3\xa9", "\xe1\x84\x80", "\xe1\x85\xa1", "\xe1\x86\xa8", "\xea\xb0\x80", "\xe0\xa5\x98",
      "\xff",     "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf0\x9f\x98\x80", "\"", "\x01",
  };
  std::string s;
  // Zero to eleven pieces, so the empty string occurs too.
  int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// The fixed seed repeats the same inputs on each run, so the index printed on failure identifies
// the text.
TEST(MalformedInput, NFCIsStableAndAlwaysValid) {
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string in = RandomText(rng);
    std::string once = NFC(in);
    ASSERT_TRUE(ValidUtf8(once)) << i;
    ASSERT_EQ(NFC(once), once) << i;
    // JSString of any name is a JSON string that reads back (when valid
    // UTF-8) to the same text.
    auto parsed = nlohmann::json::parse(JSString(once), nullptr, false);
    // With exceptions switched off, parse reports failure as a discarded value, which must be
    // ruled out before get reads it.
    ASSERT_FALSE(parsed.is_discarded()) << i;
    ASSERT_EQ(parsed.get<std::string>(), once);
  }
}

TEST(MalformedInput, DecodersNeverThrow) {
  std::mt19937 rng(7);
  // One object carries members for several decoders, so a single mutated text can be handed to
  // each of them.
  const std::string seed =
      R"({"v":"vrm1-pkg","files":[{"p":"a","h":"00","s":1}],"hash":"x","kind":2,"size":1,"proof":[{"s":"ab","r":true}],)"
      R"("publicKey":{"kty":"EC","x":"AA","y":"BB"},"capturedAt":5})";
  const char alphabet[] = "{}[]\":,0123456789-.eEtrufalsn \\/x";
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Four edits remove at most 32 characters, far fewer than the seed has, so the size is never
      // zero here.
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        // sizeof counts the closing NUL of the array, hence the minus one.
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // at lies inside the text, so erase cannot throw, and it clips a count that runs past the
        // end.
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    (void)ParseManifest(text);
    auto j = nlohmann::json::parse(text, nullptr, false);
    // A text that is no longer JSON has tested ParseManifest alone; the decoders below need a
    // parsed value.
    if (j.is_discarded()) continue;
    (void)ManifestFromJson(j);
    (void)SubmitFromJson(j);
    (void)JWKFromJson(j);
    (void)PathStepsFromJson(j);
    // CheckBundle may give any verdict on a mutated bundle; the test asks just that it returns.
    if (auto b = BundleFieldsFromJson(j)) (void)CheckBundle(*b);
  }
}

TEST(MalformedInput, HexBase64AndSignatures) {
  std::mt19937 rng(9);
  auto key = NewKey();
  ASSERT_TRUE(key);
  for (int i = 0; i < 500; ++i) {
    std::string junk(rng() % 100, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    std::string out;
    (void)base::Base64Decode(junk, out, base::Base64Form::kStd);
    (void)base::Base64Decode(junk, out, base::Base64Form::kRawURL);
    EXPECT_FALSE(MerkleRoot({junk}));
    // There are no steps to fold, yet failure is expected, so the starting hash itself has to be
    // checked.
    EXPECT_FALSE(FoldPath(junk, {}));
    JWK j{.X = junk, .Y = junk};
    // A device ID is ruled out just for coordinates under 40 bytes; for longer junk this line
    // passes whatever the result.
    EXPECT_FALSE(DeviceIDFromJWK(j) && junk.size() < 40);
    // Encoding the junk gives well-formed Base64 around meaningless bytes, tried here with a real
    // key and next with a junk key.
    EXPECT_FALSE(VerifySignature(key->JWK(), "m", base::Base64Encode(junk)));
    EXPECT_FALSE(VerifySignature(j, "m", base::Base64Encode(junk)));
    (void)NormMime(junk);
    (void)MimeOf(junk);
    (void)NFC(junk);
  }
}

}  // namespace
}  // namespace verimo::core
