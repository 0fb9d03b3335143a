/*
 * Answers lookups on a request, fills in JSON and error replies, decodes JSON bodies and serves
 * content held in memory. A handler pulls its input through Request, whose body source runs at
 * most once, and the reply functions only change the Response they are given; sending it is the
 * caller's work. The error from readBody can go straight to apiErr, which picks the code, message
 * and status and ends in writeErr. ServeContent relies on its dates making a round trip: it sends
 * one as Last-Modified and reads it back from If-Modified-Since.
 */
#include "ui/http.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "base/json_limits.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace verimo::ui {
namespace {

// Linear search in stored order, so the first of several equal names wins. An absent name and one
// with an empty value both give "".
std::string First(const Fields& fields, std::string_view name, bool fold) {
  for (const auto& [k, v] : fields)
    if (fold ? base::EqualFoldAscii(k, name) : k == name) return v;
  return "";
}

// The order of both tables matters: tm_wday counts from Sunday as 0 and tm_mon from January as 0,
// and ParseHTTPDate uses the index in kMonths as tm_mon.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string HTTPDate(int64_t unix_s) {
  time_t t = static_cast<time_t>(unix_s);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the date form above; -1 when the text is not in it.
int64_t ParseHTTPDate(std::string_view s) {
  char wday[4] = {}, mon[4] = {};
  int day, year, h, m, sec;
  // sscanf needs a terminated string, which a string_view does not promise. An empty text converts
  // nothing and so gives -1.
  std::string text(s);
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wday, &day, mon, &year, &h, &m, &sec) != 7) return -1;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) month = i;
  if (month < 0) return -1;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return base::FromUtc(tm);
}

bool ParseUint(std::string_view s, uint64_t& out) {
  // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The message of a decoder error without the library's tag in brackets.
std::string DecoderText(const std::string& what) {
  std::string_view s = what;
  if (s.starts_with('[')) {
    if (size_t close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace

// ---- Request / Response ----------------------------------------------------------

std::string Request::Query(std::string_view name) const { return First(query, name, false); }

// Tells "?name=" from a query without the name, which Query answers alike.
bool Request::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
}

std::string Request::Header(std::string_view name) const { return First(headers, name, true); }

std::string Request::PathValue(std::string_view name) const { return First(path_values, name, false); }

base::Status Request::ReadBody(const BodySink& sink) {
  if (body_taken_) return base::Fail("request body already read");
  // Set before the source runs, so a read that fails or stops early also counts as the one allowed
  // read.
  body_taken_ = true;
  if (!body_) return {};
  return body_(sink);
}

void Request::SetBody(std::string body) {
  body_ = [b = std::move(body)](const BodySink& sink) -> base::Status {
    // The whole body is a single piece, so the sink's wish to stop changes nothing; an empty body
    // never reaches the sink.
    if (!b.empty()) sink(b);
    return {};
  };
}

std::stop_token Request::Done() {
  if (done_) return done_();
  // A default token has no stop state: it never reports a stop.
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removes every entry of that name in any letter case, so the one appended below is what Header
  // finds.
  std::erase_if(headers, [&](const auto& kv) { return base::EqualFoldAscii(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const { return First(headers, name, true); }

// ---- Replies ------------------------------------------------------------------------

void writeJSON(Response& w, std::string_view json) {
  w.status = 200;
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.body.assign(json);
  w.body.push_back('\n');
}

void writeJSON(Response& w, const base::JsonWriter& value) { writeJSON(w, value.str()); }

void writeErr(Response& w, int status, std::string_view code, std::string_view message) {
  base::JsonWriter v({.escape_html = true});
  v.BeginObject().Field("error", code).Field("message", message).EndObject();
  w.status = status;
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.body = v.Line();
}

void apiErr(Response& w, const base::Error& e) {
  // Wrapping carries the code upwards; the reply names the innermost coded
  // error, whose message is the one its source wrote.
  const base::Error* coded = nullptr;
  // Walks from the outermost error inwards and overwrites the match each time, so the last one
  // kept is the innermost.
  for (const base::Error* p = &e; p; p = p->cause.get())
    if (!p->code.empty()) coded = p;
  if (!coded) return writeErr(w, 400, "local", e.message);
  std::string_view msg = coded->message;
  // An error whose text is in the form "code: message" is answered with
  // the message alone.
  if (std::string prefix = coded->code + ": "; msg.starts_with(prefix)) msg.remove_prefix(prefix.size());
  int status = coded->status;
  // "local" means the request could not even be built: a local failure.
  if (status == 0) status = coded->code == "local" ? 400 : 502;
  writeErr(w, status, coded->code, msg);
}

base::Result<nlohmann::json> readBody(Request& r) {
  std::string buf;
  auto st = r.ReadBody([&](std::string_view piece) {
    // Cannot wrap below zero, because buf never grows past kMaxBodyBytes: an oversized piece is
    // cut to the room left and reading stops.
    size_t room = kMaxBodyBytes - buf.size();
    if (piece.size() > room) {
      buf.append(piece.substr(0, room));
      return false;
    }
    buf.append(piece);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (base::TrimSpace(buf).empty()) return nlohmann::json::object();
  // Checked on the raw text, before the decoder sees it.
  if (auto depth = base::CheckJsonLimits(buf); !depth) return std::unexpected(depth.error());
  std::istringstream in(std::move(buf));
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(DecoderText(e.what()));
  }
  return value;
}

void ServeContent(const Request& r, Response& w, std::string_view content_type, std::string data,
                  int64_t modified_ms) {
  const uint64_t size = data.size();
  std::string last_modified;
  if (modified_ms > 0) {
    last_modified = HTTPDate(modified_ms / 1000);
    w.SetHeader("Last-Modified", last_modified);
    int64_t since = ParseHTTPDate(r.Header("If-Modified-Since"));
    // The header carries whole seconds, so the milliseconds are dropped before comparing: content
    // changed at 5900 ms counts as second 5 and matches a date of second 5. A missing or
    // unreadable date is -1 and never gives a 304.
    if (since >= 0 && modified_ms / 1000 <= since && (r.method == "GET" || r.method == "HEAD")) {
      w.status = 304;
      w.body.clear();
      return;
    }
  }
  w.SetHeader("Accept-Ranges", "bytes");
  w.SetHeader("Content-Type", std::string(content_type));
  w.status = 200;
  std::string range = r.Header("Range");
  std::string if_range = r.Header("If-Range");
  // If-Range must equal the Last-Modified text sent here, character for character. Without a
  // modification time no If-Range can match, and the whole content is sent.
  bool use_range = !range.empty() && (if_range.empty() || (!last_modified.empty() && if_range == last_modified));
  if (use_range && range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string_view spec = base::TrimSpace(std::string_view(range).substr(6));
    size_t dash = spec.find('-');
    enum { kIgnore, kUnsatisfiable, kPart } outcome = kIgnore;
    uint64_t first = 0, last = 0;
    if (dash == 0) {  // "-n": the last n bytes
      uint64_t n;
      if (ParseUint(spec.substr(1), n) && n > 0) {
        outcome = size == 0 ? kUnsatisfiable : kPart;
        // With 10 bytes, "-3" gives 7 to 9, and "-50" is held to the size and gives 0 to 9.
        first = size - std::min(n, size);
        last = size - 1;
      }
    } else if (dash != std::string_view::npos && ParseUint(spec.substr(0, dash), first)) {
      std::string_view tail = spec.substr(dash + 1);
      // Stands for an open end, as in "4-", until it is cut to the last byte below.
      last = UINT64_MAX;
      if (tail.empty() || (ParseUint(tail, last) && last >= first)) {
        outcome = first >= size ? kUnsatisfiable : kPart;
        // With 10 bytes, "2-20" becomes 2 to 9. For empty content size - 1 wraps round, but first
        // >= size has then already chosen 416, which does not use last.
        last = std::min(last, size - 1);
      }
    }
    if (outcome == kUnsatisfiable) {
      w.status = 416;
      w.SetHeader("Content-Range", base::Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
      w.body.clear();
      return;
    }
    if (outcome == kPart) {
      w.status = 206;
      w.SetHeader("Content-Range", base::Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
                                                 static_cast<unsigned long long>(last),
                                                 static_cast<unsigned long long>(size)));
      // Both ends are inclusive, hence the + 1: 2 to 9 is 8 bytes.
      w.body = data.substr(first, last - first + 1);
      return;
    }
    // A malformed range is ignored: the whole content follows.
  }
  w.body = std::move(data);
}

}  // namespace verimo::ui
