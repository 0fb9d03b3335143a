/*
 * Submits digests to a calendar and later asks for their upgrades, reading each answer as a
 * timestamp. Submit and Upgrade share Request and Ask, and both pass the body to
 * ReadCalendarAnswer, so the same bounds hold for either. Callers can tell an answer that was
 * received and refused by its code "refused"; an unexpected HTTP status is a plain error without
 * it.
 */
#include "sealserver/calendars.h"

#include "base/strings.h"
#include "sealserver/outbound.h"

namespace verimo::sealserver {
namespace {

base::Error Refused(std::string reason) { return base::CodedErr(std::string(kRefused), std::move(reason)); }

// What a calendar answers over HTTP, read as a timestamp of `msg`.
// Sends a request to a calendar; an answer beyond the cap is refused like
// any other bad answer.
base::Result<OutboundAnswer> Ask(const OutboundRequest& req) {
  auto a = Send(req);
  if (!a && a.error().Is(kTooLarge)) return base::Fail(Refused(a.error().message));
  return a;
}

// Here 404 is a failure like any other status; Upgrade reads it as "not yet" and therefore calls
// Ask itself.
base::Result<core::ots::Timestamp> Exchange(const OutboundRequest& req, std::string_view msg) {
  auto a = Ask(req);
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(base::Sprintf("HTTP %ld", a->status));
  return ReadCalendarAnswer(a->body, msg);
}

OutboundRequest Request(std::string method, std::string url) {
  OutboundRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.maxBytes = kMaxCalendarAnswer;
  req.headers = {"Accept: application/vnd.opentimestamps.v1"};
  return req;
}

}  // namespace

base::Result<core::ots::Timestamp> ReadCalendarAnswer(std::string_view body, std::string_view msg) {
  if (body.empty()) return base::Fail(Refused("empty answer"));
  // Request already caps the download, but this function is public and may be given a body from
  // elsewhere.
  if (body.size() > kMaxCalendarAnswer) return base::Fail(Refused("answer too large"));
  auto t = core::ots::Parse(body, msg);
  if (!t) return base::Fail(Refused(t.error().message));
  // A tree may parse and still end in no attestation, which would leave nothing to ask about or
  // confirm.
  if (core::ots::Attestations(*t).empty()) return base::Fail(Refused("the answer attests nothing"));
  return t;
}

bool ValidCalendarURL(std::string_view url) {
  std::string_view rest;
  if (base::HasPrefix(url, "https://")) rest = url.substr(8);
  else if (base::HasPrefix(url, "http://")) rest = url.substr(7);
  else return false;
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // Paths are appended to the URL, and after a "?" or "#" they would no longer be part of its
  // path.
  return url.find_first_of("?#") == std::string_view::npos;
}

Calendar::Calendar(std::string url) : url_(std::move(url)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

base::Result<core::ots::Timestamp> Calendar::Submit(std::string_view digest) const {
  OutboundRequest req = Request("POST", url_ + "/digest");
  req.body = std::string(digest);
  req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return Exchange(req, digest);
}

base::Result<std::optional<core::ots::Timestamp>> Calendar::Upgrade(std::string_view commitment) const {
  OutboundRequest req = Request("GET", url_ + "/timestamp/" + base::HexEncode(commitment.data(), commitment.size()));
  auto a = Ask(req);
  if (!a) return base::Fail(a.error());
  // A calendar says "not yet" with 404.
  if (a->status == 404) return std::optional<core::ots::Timestamp>();
  if (a->status != 200) return base::Fail(base::Sprintf("HTTP %ld", a->status));
  auto t = ReadCalendarAnswer(a->body, commitment);
  if (!t) return base::Fail(t.error());
  return std::optional<core::ots::Timestamp>(std::move(*t));
}

}  // namespace verimo::sealserver
