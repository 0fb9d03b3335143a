// Request bodies and parameters decoded without a server, and a streamed
// body handed to a reader piece by piece.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/api_bodies.h"
#include "ui/api_stream.h"

namespace verimo::ui {
namespace {

using json = nlohmann::json;

// Request input is checked here at three levels: JSON bodies turned into structs, query texts
// turned into numbers or names, and a body streamed to a reader. The decoders are strict about
// types but take absent and null members alike, and return an error instead of throwing. Paging
// texts never fail and fall back to defaults. For streaming, a made-up source pushes pieces into a
// sink while the callback given to StreamBody pulls bytes at its own pace, and the callback's
// result becomes the result of the call.
TEST(Bodies, TypesAndAbsence) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", true},
           {"null", true},
           {R"({"paths":["a",null],"each":true,"unknown":[1,2]})", true},
           {R"({"paths":null,"label":null})", true},
           {R"({"paths":"a"})", false},
           {R"({"paths":[1]})", false},
           {R"({"each":"yes"})", false},
           {R"({"label":7})", false},
           {"[]", false},
           {"\"text\"", false},
       }) {
    auto b = DecodeSeal(json::parse(c.body));
    EXPECT_EQ(b.has_value(), c.ok) << c.body;
  }
  auto b = DecodeSeal(json::parse(R"({"paths":["a",null],"each":true,"label":" x "})"));
  ASSERT_TRUE(b);
  // A null inside the list keeps its place as an empty string, so the positions of the other paths
  // don't shift.
  EXPECT_EQ(b->Paths, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(b->Each);
  // The decoder leaves the spaces in place.
  EXPECT_EQ(b->Label, " x ");
  EXPECT_EQ(DecodeSeal(json::parse(R"({"each":"yes"})")).error().text(), "json: cannot unmarshal string into each");
}

// An optional tells "not sent" from "sent but empty or false". The settings need this: an empty
// language is a choice of its own, while an absent one must leave the stored value alone.
TEST(Bodies, OptionalMembersStayAbsent) {
  auto s = DecodeSettings(json::parse(R"({"lang":"","publishManifest":null})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Lang, std::optional<std::string>(""));
  EXPECT_FALSE(s->PublishManifest);
  EXPECT_FALSE(s->Server);
  EXPECT_FALSE(s->Mode);
  auto u = DecodeUpdateWatch(json::parse(R"({"paused":false,"patterns":"pdf"})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Paused, std::optional<bool>(false));
  EXPECT_FALSE(u->Recursive);
  EXPECT_EQ(u->Patterns, std::optional<std::string>("pdf"));
}

TEST(Bodies, UploadFiles) {
  auto j = DecodeNewJob(json::parse(R"({"kind":"seal","files":[{"path":"a/b.txt","size":12},{"path":"c"}]})"));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->Files.size(), 2u);
  EXPECT_EQ(j->Files[0].Path, "a/b.txt");
  EXPECT_EQ(j->Files[0].Size, 12);
  EXPECT_EQ(j->Files[1].Size, 0);
  // A fraction, a number as text, a value past the signed 64-bit range, an entry that isn't an
  // object, and an object in place of the list.
  for (const char* bad : {R"({"files":[{"size":1.5}]})", R"({"files":[{"size":"1"}]})",
                          R"({"files":[{"size":18446744073709551615}]})", R"({"files":[3]})", R"({"files":{}})"})
    EXPECT_FALSE(DecodeNewJob(json::parse(bad))) << bad;
}

TEST(Params, ProofListPaging) {
  struct Case {
    std::string text;
    long long offset, limit;
  };
  // The same text goes to both functions. 501 is a good offset but over the largest limit of 500,
  // so the limit becomes 100. "12x" is not read as 12, and a number too long to hold gives the
  // default, not the largest value.
  for (const Case& c : std::vector<Case>{{"", 0, 100},
                                         {"0", 0, 100},
                                         {"1", 1, 1},
                                         {"500", 500, 500},
                                         {"501", 501, 100},
                                         {"abc", 0, 100},
                                         {"-4", 0, 100},
                                         {"+7", 7, 7},
                                         {"12x", 0, 100},
                                         {"99999999999999999999999", 0, 100}}) {
    EXPECT_EQ(ProofsOffset(c.text), c.offset) << c.text;
    EXPECT_EQ(ProofsLimit(c.text), c.limit) << c.text;
  }
}

TEST(Params, Domain) {
  EXPECT_EQ(CleanDomain("  HTTPS://Example.ORG/ "), "example.org");
  EXPECT_EQ(CleanDomain("http://a.example"), "a.example");
  // Only one slash is taken off the end.
  EXPECT_EQ(CleanDomain("a.example//"), "a.example/");
}

// A request whose body arrives in the given pieces, or fails after them.
Request Streamed(std::vector<std::string> pieces, bool fail, std::vector<bool>* answers) {
  Request r;
  // The pieces are captured by value because the source runs after this function has returned.
  // `answers` stays a pointer, so the caller's vector must outlive the request.
  r.SetBodySource([pieces, fail, answers](const Request::BodySink& sink) -> base::Status {
    for (const auto& p : pieces) {
      bool more = sink(p);
      if (answers) answers->push_back(more);
      // A sink that wants no more ends the source without an error; the reader's own result then
      // tells why.
      if (!more) return {};
    }
    if (fail) return base::Fail("read request body: connection failed");
    return {};
  });
  return r;
}

TEST(StreamBody, ReaderSeesEveryPieceInOrder) {
  std::vector<std::string> pieces = {"abc", std::string(100000, 'x'), "", "end"};
  Request r = Streamed(pieces, false, nullptr);
  std::string got;
  auto st = StreamBody(r, [&](core::Reader& rd) -> base::Status {
    // Smaller than most pieces, so one piece is spread over many reads. The empty piece must not
    // come out as a read of 0, which means the end, or "end" would be lost.
    char buf[7];
    for (;;) {
      auto n = rd.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return {};
      got.append(buf, *n);
    }
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(got, "abc" + std::string(100000, 'x') + "end");
}

TEST(StreamBody, EarlyEndStopsTheBody) {
  std::vector<bool> answers;
  Request r = Streamed({"aaaa", "bbbb", "cccc"}, false, &answers);
  auto st = StreamBody(r, [&](core::Reader& rd) -> base::Status {
    char buf[4];
    (void)rd.Read(buf, 4);
    return base::Fail("bad index");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bad index");
  ASSERT_FALSE(answers.empty());
  EXPECT_FALSE(answers.back());
  // The first piece may be taken before the reader gives up, but the second is then refused, so
  // the third is never offered.
  EXPECT_LE(answers.size(), 2u);
}

TEST(StreamBody, BrokenBodyIsTheReadersError) {
  Request r = Streamed({"abc"}, true, nullptr);
  std::string err;
  auto st = StreamBody(r, [&](core::Reader& rd) -> base::Status {
    char buf[16];
    for (;;) {
      auto n = rd.Read(buf, sizeof buf);
      // The bytes that did arrive are read first; the failure then comes out of Read, and the
      // reader hands it on with its text unchanged.
      if (!n) return base::Fail(n.error());
      if (*n == 0) return {};
    }
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read request body: connection failed");
}

}  // namespace
}  // namespace verimo::ui
