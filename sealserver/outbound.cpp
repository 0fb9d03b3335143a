/*
 * Performs one HTTP request per call with a fresh libcurl handle and gathers the answer in memory.
 * Send sets the limits and gives libcurl a Sink, which OnWrite fills piece by piece during
 * curl_easy_perform. Once the pieces would exceed the allowed size OnWrite stops the transfer, and
 * Send tells that case from other failures by the sink's flag.
 */
#include "sealserver/outbound.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/strings.h"

namespace verimo::sealserver {
namespace {

struct Sink {
  std::string body;
  size_t max = 0;
  bool over = false;
};

// Returning fewer bytes than were offered makes libcurl abort. With max 100 and 90 bytes held, a
// piece of 10 still fits and one of 11 sets over.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > sink->max) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

base::Result<OutboundAnswer> Send(const OutboundRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail("cannot create a request");
  CURL* c = h.get();
  Sink sink;
  sink.max = req.maxBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl does not copy the header list, so it has to live until the transfer is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(req.timeoutMs, 5000L));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "verimo-sealserver");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!req.userPassword.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, req.userPassword.c_str());
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // Looked at before rc, since the aborted write also shows up there as a plain curl error.
  if (sink.over) return base::Fail(base::CodedErr(std::string(kTooLarge), base::Sprintf("answer longer than %zu bytes", req.maxBytes)));
  if (rc != CURLE_OK) return base::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  OutboundAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(sink.body);
  return a;
}

}  // namespace verimo::sealserver
