#include "sealserver/well_known.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/strings.h"

namespace verimo::sealserver {

bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  for (const auto& label : base::Split(d, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string WellKnownURL(std::string_view templ, std::string_view domain) {
  std::string out(templ);
  for (size_t at; (at = out.find("{domain}")) != std::string::npos;) out.replace(at, 8, domain);
  return out;
}

namespace {

constexpr size_t kMaxText = 64 * 1024;

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > kMaxText) return 0;
  body->append(data, len);
  return len;
}

}  // namespace

base::Result<std::string> FetchText(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail("cannot create a request");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "verimo-sealserver");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return base::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail(base::Sprintf("HTTP %ld", status));
  return body;
}

bool HasLine(std::string_view text, std::string_view line) {
  for (const auto& l : base::Split(text, '\n'))
    if (base::TrimSpace(l) == line) return true;
  return false;
}

}  // namespace verimo::sealserver

namespace verimo::sealserver {

bool LoopbackURL(std::string_view url) {
  std::string_view rest;
  if (base::HasPrefix(url, "http://")) rest = url.substr(7);
  else if (base::HasPrefix(url, "https://")) rest = url.substr(8);
  else return false;
  std::string_view host;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    size_t end = rest.find_first_of(":/?#");
    host = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (!rest.empty() && rest[0] != ':' && rest[0] != '/') return false;
  if (host.find('@') != std::string_view::npos) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace verimo::sealserver
