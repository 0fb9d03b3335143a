// A batch's timestamps on the wire: the exact members written, and a reader
// that skips what it does not know instead of refusing the bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire/records.h"

namespace verimo::wire {
namespace {

// Goes through the batch's own writer, so the string comparisons below pin the exact bytes, member
// order included.
std::string Json(const Batch& b) {
  base::JsonWriter w;
  b.WriteJson(w);
  return w.str();
}

TEST(BatchTimestamps, WrittenWithTheMembersThatHaveAValue) {
  Batch b;
  b.ID = 7;
  const std::string plain = Json(b);
  EXPECT_EQ(plain.find("timestamps"), std::string::npos) << "a batch without evidence is written as before";

  Timestamp tsa{.Kind = "rfc3161", .URL = "https://tsa.example", .GenTime = 1767225600123, .Token = "MIIB"};
  // Height is left unset here, yet the expected text has "height":0 for this kind, while the empty
  // path is left out altogether.
  Timestamp ots{.Kind = "opentimestamps", .URL = "https://cal.example", .Status = "pending", .Ots = "8AEC"};
  Timestamp joined = ots;
  joined.Status = "bitcoin";
  joined.Height = 830000;
  joined.Path = {{std::string(64, 'a'), true}};
  b.Timestamps = {tsa, ots, joined};
  std::string got = Json(b);
  // Takes everything to the end of the text, so the expected string also closes the batch object:
  // timestamps must stay its last member.
  auto ts = got.substr(got.find("\"timestamps\""));
  EXPECT_EQ(ts,
            R"("timestamps":[)"
            R"({"kind":"rfc3161","url":"https://tsa.example","genTime":1767225600123,"token":"MIIB"},)"
            R"({"kind":"opentimestamps","url":"https://cal.example","status":"pending","height":0,"ots":"8AEC"},)"
            R"({"kind":"opentimestamps","url":"https://cal.example","status":"bitcoin","height":830000,"ots":"8AEC",)"
            R"("path":[{"s":")" + std::string(64, 'a') + R"(","r":true}]}]})");

  // Reading the text back must give an equal batch, so a member that is written but not read fails
  // here.
  auto back = BatchFromJson(nlohmann::json::parse(got));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
}

TEST(BatchTimestamps, ReadersSkipWhatTheyDoNotKnow) {
  // Of the eight entries only the first and last survive: an unknown member is ignored, but an
  // unknown kind, a wrongly typed member or a non-object drops that entry alone.
  auto j = nlohmann::json::parse(R"({"id": 1, "timestamps": [
      {"kind": "rfc3161", "url": "u", "genTime": 5, "token": "t", "future": {"x": 1}},
      {"kind": "roughtime", "url": "r"},
      {"kind": "rfc3161", "genTime": "soon"},
      {"kind": "opentimestamps", "path": "up"},
      {"kind": 3},
      "text",
      null,
      {"kind": "opentimestamps", "status": "pending", "ots": "o"}]})");
  auto b = BatchFromJson(j);
  ASSERT_TRUE(b) << b.error().text();
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(b->Timestamps.size(), 2u);
  EXPECT_EQ(b->Timestamps[0].Token, "t");
  EXPECT_EQ(b->Timestamps[1].Ots, "o");

  // An object in place of the list still yields a batch, just with no timestamps.
  auto notAList = BatchFromJson(nlohmann::json::parse(R"({"id": 1, "timestamps": {"kind": "rfc3161"}})"));
  ASSERT_TRUE(notAList);
  EXPECT_TRUE(notAList->Timestamps.empty());
}

}  // namespace
}  // namespace verimo::wire
