// What a route handler of the UI server works with: the request, the reply
// it fills in, and the reply helpers every handler uses. Handlers never see
// the HTTP library; tests can build a Request by hand and call a handler.
//
//   void hQueueRetry(ui::Request& r, ui::Response& w) {
//     auto body = ui::readBody(r);
//     if (!body) return ui::apiErr(w, body.error());
//     base::JsonWriter v;
//     v.BeginObject().Field("online", true).Field("queue", 0).EndObject();
//     ui::writeJSON(w, v);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace verimo::ui {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  // Receives the body piece by piece; returning false stops reading.
  using BodySink = std::function<bool(std::string_view piece)>;
  using BodySource = std::function<base::Status(const BodySink&)>;

  std::string method;  // "GET", "HEAD", "POST", "DELETE", ...
  std::string path;    // decoded, without the query
  Fields query;        // decoded, in the order sent
  Fields headers;
  Fields path_values;  // the route pattern's "{name}" segments

  // The first value, or "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Header names compare without regard to case.
  std::string Header(std::string_view name) const;
  std::string PathValue(std::string_view name) const;

  // Streams the body to `sink`, once per request. A sink that stops early
  // is not an error; a connection that fails while the body arrives is.
  base::Status ReadBody(const BodySink& sink);

  // Requested to stop when the client has closed its connection or the
  // server is shutting down. Long waits (a job to its end) watch it.
  std::stop_token Done();

  // Set up by the server, or by a test.
  void SetBody(std::string body);
  void SetBodySource(BodySource source) { body_ = std::move(source); }
  void SetDoneSource(std::function<std::stop_token()> source) { done_ = std::move(source); }
  // True once ReadBody has been called.
  bool BodyTaken() const { return body_taken_; }

 private:
  BodySource body_;
  bool body_taken_ = false;
  std::function<std::stop_token()> done_;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;

  // Replaces any earlier value of that header.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// ---- Replies ---------------------------------------------------------------------

// Bodies of up to this size are decoded; more is cut off.
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Success: the JSON value and a line end, status 200, Content-Type
// "application/json; charset=utf-8", Cache-Control "no-store". `<`, `>` and
// `&` stay as they are.
void writeJSON(Response& w, std::string_view json);
void writeJSON(Response& w, const base::JsonWriter& value);

// Error: {"error": code, "message": message} and a line end with `<`, `>`
// and `&` escaped, the given status, Content-Type JSON, no Cache-Control.
void writeErr(Response& w, int status, std::string_view code, std::string_view message);

// Maps an error to its reply. An error that carries a machine code (a
// seal-server error, also when wrapped; the dialog's "canceled"; the refused
// link's "unsafe_url") is answered with that code, the innermost coded
// error's own message and its status, or 502 when it has none (no answer
// from the server). Every other error is 400 "local" with its text.
void apiErr(Response& w, const base::Error& e);

// Decodes one JSON value from the body, reading at most kMaxBodyBytes. An
// empty body gives an empty object; a malformed body, or one cut off at the
// limit, gives the decoder's error. Anything after the first value is
// ignored.
base::Result<nlohmann::json> readBody(Request& r);

// Serves `data` as a file would be served: Last-Modified (when
// `modified_ms` > 0) with If-Modified-Since answered 304, and one byte range
// ("Range: bytes=a-b", "a-", "-n") answered 206, or 416 when it lies beyond
// the end. Several ranges, or a stale If-Range, get the whole content.
void ServeContent(const Request& r, Response& w, std::string_view content_type, std::string data,
                  int64_t modified_ms);

}  // namespace verimo::ui
