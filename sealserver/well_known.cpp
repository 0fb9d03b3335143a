/*
 * Checks domain names, builds URLs from a template and downloads short texts with libcurl.
 * FetchPublicText and FetchText both end in Fetch: the first resolves the host and refuses
 * non-public addresses, then has Fetch repeat the check on each socket, while the second connects
 * without an address check. HasLine searches a text for a whole line, and LoopbackURL examines a
 * URL by its text alone, without resolving anything.
 */
#include "sealserver/well_known.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace verimo::sealserver {

// The limits are those of DNS: 253 characters for the name, 63 for a label. Only ASCII letters,
// digits and inner hyphens pass, so an international name must come in its "xn--" form.
// "example.com" passes; "-a.com" fails on its leading hyphen.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  auto labels = base::Split(d, '.');
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // Top-level domains begin with a letter; anything else ("127.0.0.1",
  // "0x7f000001", "2130706433") is an address that URL parsers take as one.
  char first = labels.back().front();
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

std::string WellKnownURL(std::string_view templ, std::string_view domain) {
  std::string out(templ);
  // The 8 is the length of "{domain}". Each search starts again at the front, so a domain that
  // itself contained the placeholder would loop forever; names accepted by ValidDomain have no
  // braces.
  for (size_t at; (at = out.find("{domain}")) != std::string::npos;) out.replace(at, 8, domain);
  return out;
}

namespace {

constexpr size_t kMaxText = 64 * 1024;

bool PublicV4(const in_addr& a) {
  uint32_t v = ntohl(a.s_addr);
  // Compares the top `bits` bits, so bits must be 1 to 32. For 0x0A010203 and the block 0x0A000000
  // with 8 bits, both sides shift down to 0x0A and match. This needs host byte order, hence the
  // ntohl above.
  auto in = [&](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xC0000000, 24) ||
           v >= 0xE0000000);
}

bool PublicAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return PublicV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  // An IPv4 address can be written inside an IPv6 one; its last four bytes are judged by the IPv4
  // rules, as none of the IPv6 tests below would recognise a private one.
  if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
    in_addr v4;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return PublicV4(v4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a))
    return false;
  return (a.s6_addr[0] & 0xFE) != 0xFC;  // unique local fc00::/7
}

// The host of an http(s) URL ("" when there is none).
std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The colons of a bracketed IPv6 host are not a port separator: "[::1]:80" gives "::1".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find_first_of(":/?#")));
}

// Refuses, at the moment curl opens it, every connection to an address
// that is not public: a redirect or a name that resolves differently the
// second time cannot reach this machine or its network either.
curl_socket_t OpenPublicSocket(void*, curlsocktype purpose, curl_sockaddr* addr) {
  // CURL_SOCKET_BAD makes curl give up on this address. SOCK_CLOEXEC keeps the socket from being
  // inherited by a program the server starts.
  if (purpose != CURLSOCKTYPE_IPCXN || !PublicAddress(&addr->addr)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  // Returning less than was offered makes curl abort the transfer, so an oversized text fails as a
  // whole and is not cut short: 65000 bytes held plus 1000 new ones exceed 65536.
  if (body->size() + len > kMaxText) return 0;
  body->append(data, len);
  return len;
}

}  // namespace

base::Result<std::string> FetchPublicText(const std::string& url) {
  std::string host = HostOf(url);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return base::Fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  // One non-public address among the results refuses the host, since curl might pick any of them.
  // Checking here also gives a clear message; the socket callback would only show up as a failed
  // connection.
  bool public_only = true;
  for (addrinfo* a = list; a; a = a->ai_next)
    if (!PublicAddress(a->ai_addr)) public_only = false;
  ::freeaddrinfo(list);
  if (!public_only) return base::Fail(host + " resolves to a loopback, private or link-local address");
  return Fetch(url, true);
}

base::Result<std::string> FetchText(const std::string& url) { return Fetch(url, false); }

base::Result<std::string> Fetch(const std::string& url, bool public_only) {
  static std::once_flag once;
  // curl's global setup must happen once, before the first handle, even when several threads fetch
  // at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail("cannot create a request");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, redirects included, to 10 seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL may be plain http, but each redirect, three at most, has to lead to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "verimo-sealserver");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (public_only) curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenPublicSocket);
  CURLcode rc = curl_easy_perform(c);
  // curl does not fill errbuf for every failure, so the general text for the code stands in when
  // it is empty.
  if (rc != CURLE_OK) return base::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // This is the status of the last response after redirects. Other success codes such as 204 fail
  // too.
  if (status != 200) return base::Fail(base::Sprintf("HTTP %ld", status));
  return body;
}

// A line must match whole once trimmed, so `line` should come without outer blanks; being part of
// a longer line is not enough.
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
  // For "[::1]:80/x" the host becomes "::1" and rest ":80/x"; a bracket that is not closed is
  // refused.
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
  // After the host only a port, a path or the end is accepted, so "[::1]x" and a query directly
  // after the host are refused.
  if (!rest.empty() && rest[0] != ':' && rest[0] != '/') return false;
  if (host.find('@') != std::string_view::npos) return false;
  // The host is compared as text, so another spelling such as "LOCALHOST" does not count as
  // loopback.
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace verimo::sealserver
