/*
 * Checks the parts beneath the server without opening a socket: the reply writers, the JSON body
 * reader, range and conditional replies, and the one-time launch codes. The reply tests fill a
 * Request or Response by hand, call one function and compare status, body and headers exactly,
 * with the trailing newline included. Code expiry is driven by a fake clock, so no test sleeps.
 */
#include "ui/http.h"

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "ui/launch_codes.h"

namespace verimo::ui {
namespace {

TEST(Replies, ErrorBodiesEscapeMarkupButSuccessBodiesDoNot) {
  Response w;
  writeErr(w, 400, "local", "bad <b>name</b> & more");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"local\",\"message\":\"bad \\u003cb\\u003ename\\u003c/b\\u003e \\u0026 more\"}\n");
  EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Header("Cache-Control"), "");

  Response ok;
  base::JsonWriter v;
  v.BeginObject().Field("label", "<a> & <b>").EndObject();
  writeJSON(ok, v);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"label\":\"<a> & <b>\"}\n");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_EQ(ok.Header("content-type"), "application/json; charset=utf-8");
}

TEST(Replies, ApiErrMapsErrorsToStatusAndCode) {
  struct Case {
    const char* what;
    base::Error err;
    int status;
    std::string code, message;
  };
  // An error that carries a status keeps it, and wrapping leaves no trace in the reply: "a: " and
  // "b: " vanish and the inner code and message remain. Without a status the code decides, so
  // local gives 400 and offline 502. A message that begins with its own code loses that prefix, as
  // not_found does.
  const Case cases[] = {
      {"plain", base::Err("nothing to seal"), 400, "local", "nothing to seal"},
      {"transport", base::CodedErr("offline", "connection refused"), 502, "offline", "connection refused"},
      {"wrapped server error",
       base::Wrap("seal: ", base::CodedErr("bad_signature", "signature does not verify", 400)), 400,
       "bad_signature", "signature does not verify"},
      {"twice wrapped", base::Wrap("a: ", base::Wrap("b: ", base::CodedErr("rate_limit", "slow down", 429))), 429,
       "rate_limit", "slow down"},
      {"text form", base::CodedErr("not_found", "not_found: unknown seal", 404), 404, "not_found", "unknown seal"},
      {"server 5xx", base::CodedErr("server", "HTTP 502", 502), 502, "server", "HTTP 502"},
      {"request not built", base::CodedErr("local", "bad server address"), 400, "local", "bad server address"},
      {"canceled", platform::ErrCanceled(), 409, "canceled", "canceled"},
      {"canceled wrapped", base::Wrap("pick: ", platform::ErrCanceled()), 409, "canceled", "canceled"},
      {"unsafe link", platform::ErrUnsafeURL(), 400, "unsafe_url", "refusing to open a non-https URL"},
  };
  for (const auto& c : cases) {
    Response w;
    apiErr(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.what;
    base::JsonWriter v({.escape_html = true});
    v.BeginObject().Field("error", c.code).Field("message", c.message).EndObject();
    EXPECT_EQ(w.body, v.Line()) << c.what;
  }
}

// Builds a fresh Request for each body, because readBody succeeds only once per Request.
base::Result<nlohmann::json> Decode(std::string body) {
  Request r;
  r.SetBody(std::move(body));
  return readBody(r);
}

TEST(ReadBody, EmptyMalformedAndLimit) {
  auto empty = Decode("");
  ASSERT_TRUE(empty);
  // No body at all counts as an empty object, so a handler can look up fields without a special
  // case.
  EXPECT_EQ(*empty, nlohmann::json::object());
  EXPECT_TRUE(Decode(" \r\n"));

  // Decoding stops after the first JSON value, so the text behind the closing brace is ignored,
  // and an unknown field is no error.
  auto ok = Decode(R"({"paths":["/a"],"unknown":1} trailing)");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["paths"][0], "/a");

  for (const char* bad : {"{", "{\"a\":}", "nope", "\"unterminated"}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    // nlohmann::json starts its exception texts with a bracketed tag; that tag must not end up in
    // the message a user sees.
    EXPECT_EQ(r.error().message.find("[json"), std::string::npos) << r.error().message;
  }

  // One value of exactly the limit decodes; one byte more is cut off.
  std::string at_limit = "\"" + std::string(kMaxBodyBytes - 2, 'x') + "\"";
  ASSERT_EQ(at_limit.size(), kMaxBodyBytes);
  EXPECT_TRUE(Decode(at_limit));
  // The cut takes away the closing quote, which is why decoding fails.
  std::string over = "\"" + std::string(kMaxBodyBytes - 1, 'x') + "\"";
  EXPECT_FALSE(Decode(over));
}

TEST(ReadBody, OnlyOnce) {
  Request r;
  r.SetBody("{}");
  EXPECT_TRUE(readBody(r));
  EXPECT_FALSE(readBody(r));
}

TEST(ServeContent, RangesAndConditions) {
  struct Case {
    std::string range, if_range;
    int status;
    std::string body, content_range;
  };
  const std::string lm = "Mon, 13 Oct 2025 08:00:00 GMT";
  // Offsets run from 0 to 9. A suffix or an end past the content is clamped: -30 gives 0-9 and
  // 5-100 gives 5-9. A start at 10 lies outside and gives 416. Reversed, multiple, malformed and
  // non-byte ranges are ignored and answered in full, and If-Range keeps the range only when its
  // date matches Last-Modified.
  const Case cases[] = {
      {"", "", 200, "0123456789", ""},
      {"bytes=0-3", "", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", "", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", "", 416, "", "bytes */10"},
      {"bytes=3-1", "", 200, "0123456789", ""},
      {"bytes=0-1,3-4", "", 200, "0123456789", ""},
      {"items=0-1", "", 200, "0123456789", ""},
      {"bytes=x-1", "", 200, "0123456789", ""},
      {"bytes=0-3", lm, 206, "0123", "bytes 0-3/10"},
      {"bytes=0-3", "Tue, 14 Oct 2025 08:00:00 GMT", 200, "0123456789", ""},
  };
  const int64_t modified = 1'760'342'400'000;  // Mon, 13 Oct 2025 08:00:00 GMT
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    if (!c.range.empty()) r.headers.emplace_back("Range", c.range);
    if (!c.if_range.empty()) r.headers.emplace_back("If-Range", c.if_range);
    Response w;
    ServeContent(r, w, "image/jpeg", "0123456789", modified);
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(w.Header("Last-Modified"), lm);
  }

  struct Cond {
    std::string since;
    int status;
  };
  // A date equal to or later than the modification time gives 304; an earlier or unreadable one
  // gives the full content.
  const Cond conds[] = {{lm, 304}, {"Tue, 14 Oct 2025 08:00:00 GMT", 304}, {"Sun, 12 Oct 2025 08:00:00 GMT", 200},
                        {"yesterday", 200}};
  for (const auto& c : conds) {
    Request r;
    r.method = "GET";
    r.headers.emplace_back("If-Modified-Since", c.since);
    Response w;
    ServeContent(r, w, "image/jpeg", "0123456789", modified);
    EXPECT_EQ(w.status, c.status) << c.since;
    EXPECT_EQ(w.body.empty(), c.status == 304);
  }
}

TEST(LaunchCodes, SingleUseAndExpiry) {
  auto clock = std::make_shared<base::FakeClock>();
  LaunchCodes codes(clock);
  std::string a = codes.Issue(), b = codes.Issue(), c = codes.Issue();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(codes.Redeem(b));
  EXPECT_FALSE(codes.Redeem(b));
  EXPECT_FALSE(codes.Redeem(""));
  EXPECT_FALSE(codes.Redeem(a.substr(0, 31)));
  // One millisecond before the end a still redeems; the next one brings c to an age of exactly
  // kLifetimeMs, which already counts as expired.
  clock->Advance(LaunchCodes::kLifetimeMs - 1);
  EXPECT_TRUE(codes.Redeem(a));
  clock->Advance(1);
  EXPECT_FALSE(codes.Redeem(c));

  // Issuing more than can wait at once drops the oldest.
  std::string first = codes.Issue();
  // With first this makes kMaxPending + 1 codes, so first is pushed out although the clock has not
  // moved since it was issued.
  for (size_t i = 0; i < LaunchCodes::kMaxPending; ++i) codes.Issue();
  EXPECT_FALSE(codes.Redeem(first));
}

}  // namespace
}  // namespace verimo::ui
