/*
 * Stands between a client and the real seal server and spoils some of the answers on the way.
 * Start binds a loopback socket and runs Accept on its own thread; Accept numbers the connections
 * and runs Serve for each on a detached thread. Serve reads one request, derives its fault from
 * that number and the options, passes the request on where the fault lets it, logs what the real
 * server did, and then sends, alters or drops the answer. Stop ends accepting first, then waits
 * for the connection threads.
 */
#include "sealserver/faults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>

#include "base/strings.h"

namespace verimo::sealserver {
namespace {

// PickFault draws from index 1 on, so kNone has to stay first. Moving or adding an entry changes
// which faults a given seed produces.
constexpr std::array<std::pair<Fault, std::string_view>, 8> kNames = {{
    {Fault::kNone, "none"},
    {Fault::kStatus500, "500"},
    {Fault::kHtml, "html"},
    {Fault::kTruncated, "truncated"},
    {Fault::kCount, "count"},
    {Fault::kItemErrors, "item-errors"},
    {Fault::kStall, "stall"},
    {Fault::kReset, "reset"},
}};

constexpr size_t kMaxHeader = 64u << 10;
constexpr size_t kMaxBody = 80u << 20;

// Scrambles the input so that neighbouring seeds and request numbers give unrelated draws. It
// keeps no state, which is what makes a run repeatable.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection the
    // client has closed into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Request {
  std::string method, path, contentType, body;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request with a Content-Length body (the program's client never
// sends another kind). False on a broken or oversized request.
bool ReadRequest(int fd, Request& req) {
  std::string buf;
  size_t end = std::string::npos;
  char chunk[16384];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeader) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  std::string rest = buf.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The path lies between the first and the last space. In "POST /api/verify/batch HTTP/1.1" these
  // are at 4 and 22, which gives 17 characters from 5 on; with fewer than two spaces the request
  // is refused.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  bool expect_continue = false;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") {
      char* stop = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &stop, 10);
      // A number too large for the type comes back as its greatest value and so fails the size
      // limit too.
      if (value.empty() || *stop != '\0' || v > kMaxBody) return false;
      length = static_cast<size_t>(v);
    } else if (name == "content-type") {
      req.contentType = value;
    } else if (name == "expect" && Lower(value) == "100-continue") {
      expect_continue = true;
    } else if (name == "transfer-encoding") {
      return false;
    }
  }
  // A client that asked for this may hold its body back until the interim answer arrives, so it
  // goes out before the body is read.
  if (expect_continue && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  req.body = std::move(rest);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - req.body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Drops bytes that came with the head but lie beyond the announced length; with no
  // Content-Length the body becomes empty.
  req.body.resize(length);
  return true;
}

struct Answer {
  int status = 0;
  std::string contentType = "application/json", body;
};

std::string Format(const Answer& a) {
  return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                       a.status, a.status < 400 ? "OK" : "Error", a.contentType.c_str(), a.body.size()) +
         a.body;
}

// Lingering switched on with a time of zero makes the next close send a reset and drop unsent
// data, instead of ending the connection in order. The caller still has to close the socket.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

std::string_view FaultName(Fault f) {
  for (const auto& [k, name] : kNames)
    if (k == f) return name;
  return "?";
}

base::Result<Fault> ParseFault(std::string_view name) {
  for (const auto& [k, n] : kNames)
    if (n == name) return k;
  return base::Fail("unknown fault " + base::QuoteText(name));
}

const char* const kFaultHelp = R"(
Fault injection, for tests only:
  --faults SEED         Put a fault-injecting front on the listening address
                        and run the real server behind it on another loopback
                        port. Each request then gets, by a script made from
                        SEED, either the real answer or one of these faults:
                        500 (JSON error), html (502 with an HTML page),
                        truncated (half the real answer), count (a batch
                        answer with one result too few), item-errors (some
                        results of a batch replaced by per-seal errors), stall
                        (no answer until --fault-stall has passed), reset (the
                        connection is reset). 500, html, stall and reset come
                        half the time after the real server has acted.
  --fault-rate N        Percentage of requests that get a fault (default 50).
  --fault-stall D       How long a stalled request waits (default 45s, past
                        the program's 40 s limit per request).
  --fault-script LIST   Comma-separated faults (none, 500, html, truncated,
                        count, item-errors, stall, reset) applied in turn
                        instead of the seeded choice.
  --fault-log PATH      Appends one JSON line per request: its number, route,
                        fault, whether it reached the real server, and the
                        seals of a batch that the real server took first.
)";

void FaultFlags::Register(base::FlagSet& flags) {
  flags.String("faults", &seed);
  flags.String("fault-rate", &rate);
  flags.Duration("fault-stall", &stall);
  flags.String("fault-script", &script);
  flags.String("fault-log", &log);
}

// Fields are filled as they are checked, so after an error `opt` may hold some new values. Empty
// script names are skipped: "reset,,none" gives two entries.
base::Status FaultFlags::Resolve(FaultOptions& opt) const {
  char* end = nullptr;
  unsigned long long v = std::strtoull(seed.c_str(), &end, 10);
  if (seed.empty() || *end != '\0') return base::Fail("--faults must be a number (the seed)");
  opt.seed = v;
  long p = std::strtol(rate.c_str(), &end, 10);
  if (rate.empty() || *end != '\0' || p < 0 || p > 100) return base::Fail("--fault-rate must be a number from 0 to 100");
  opt.percent = static_cast<int>(p);
  if (stall < 0) return base::Fail("--fault-stall must not be negative");
  opt.stall = stall;
  opt.script.clear();
  for (const auto& name : base::Split(script, ',')) {
    if (name.empty()) continue;
    auto f = ParseFault(name);
    if (!f) return base::Fail("--fault-script: " + f.error().message);
    opt.script.push_back(*f);
  }
  opt.log = log;
  return {};
}

Fault PickFault(const FaultOptions& opt, uint64_t n) {
  // Mixing n before joining it with the seed keeps seeds apart: with a plain XOR, seeds 0 and 1
  // would run through the same draws with each pair swapped.
  const uint64_t r = Mix(opt.seed ^ Mix(n));
  // One draw answers both questions. With percent 50, remainders 0 to 49 give a fault and 50 to 99
  // none; the higher bits then pick among the seven faults, so (r >> 8) % 7 == 2 takes kNames[3],
  // truncated.
  if (static_cast<int>(r % 100) >= opt.percent) return Fault::kNone;
  return kNames[1 + (r >> 8) % (kNames.size() - 1)].first;
}

base::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(const std::string& host, int port, int backend_port,
                                                             FaultOptions opt) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->opt_ = std::move(opt);
  p->backend_port_ = backend_port;
  const bool v6 = host == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("fault proxy: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return base::Fail(base::Sprintf("fault proxy: cannot listen on %s:%d", host.c_str(), port));
  }
  // With port 0 the system has picked the port, so it is asked back; getsockname needs the full
  // buffer size in len again.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  p->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  p->listen_fd_ = fd;
  // Started last, as Accept uses the listening socket at once. The raw pointer stays valid when
  // the unique_ptr is moved to the caller.
  p->accept_ = std::thread([self = p.get()] { self->Accept(); });
  return p;
}

FaultProxy::~FaultProxy() { Stop(); }

void FaultProxy::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // A stall holds mu_ between testing stopping_ and going to sleep. Taking the lock here keeps
    // the notification from falling into that gap, where it would be lost and the stall would last
    // its full time.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  // Accept must be done before its socket is closed and before the count is awaited; otherwise it
  // could poll a closed descriptor or add a connection after the count was seen at zero.
  if (accept_.joinable()) accept_.join();
  ::close(listen_fd_);
  std::unique_lock lk(mu_);
  done_.wait(lk, [this] { return active_ == 0; });
}

void FaultProxy::Accept() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The number goes to the connection before anything is read. One that sends no usable request
    // still uses up its number and its place in the script.
    const uint64_t n = next_++;
    {
      std::lock_guard lk(mu_);
      // Counted before the thread exists; counted inside it, Stop could see zero while a
      // connection was still about to be served.
      ++active_;
    }
    // Detached, so that a long run does not pile up finished threads; Stop
    // waits for the count to drop to zero instead.
    std::thread([this, fd, n] {
      Serve(fd, n);
      std::lock_guard lk(mu_);
      --active_;
      // Notified under the lock, since Stop can return only after getting it, and the proxy with
      // done_ may be destroyed right after that.
      done_.notify_all();
    }).detach();
  }
}

void FaultProxy::Log(const std::string& line) {
  if (opt_.log.empty()) return;
  std::lock_guard lk(mu_);
  std::ofstream(opt_.log, std::ios::app) << line << "\n";
}

void FaultProxy::Serve(int fd, uint64_t n) {
  Request req;
  if (!ReadRequest(fd, req)) {
    ::close(fd);
    return;
  }
  Fault fault = opt_.script.empty() ? PickFault(opt_, n) : opt_.script[n % opt_.script.size()];
  const bool submit = req.method == "POST" && req.path == "/api/submit/batch";
  const bool verify_batch = req.method == "POST" && req.path == "/api/verify/batch";
  if ((fault == Fault::kCount && !submit && !verify_batch) || (fault == Fault::kItemErrors && !submit))
    fault = Fault::kNone;
  // A second draw, apart from the one in PickFault, so whether a request is forwarded does not
  // hang on which fault it got. The seed counts here even when a script names the faults.
  const uint64_t r = Mix(opt_.seed + 7 * n + 1);
  // 500s, HTML pages and resets come before the real server sees the
  // request or after it has acted on it, half and half: the second kind
  // is what makes a client send a seal twice.
  bool forward = true;
  if (fault == Fault::kStatus500 || fault == Fault::kHtml || fault == Fault::kReset || fault == Fault::kStall)
    forward = (r & 1) != 0;

  nlohmann::json entry = {{"n", n}, {"method", req.method}, {"path", req.path}, {"fault", FaultName(fault)},
                          {"forwarded", forward}};
  Answer real;
  if (forward) {
    httplib::Client backend("127.0.0.1", backend_port_);
    backend.set_read_timeout(120, 0);
    backend.set_write_timeout(120, 0);
    httplib::Result res = req.method == "POST"
                              ? backend.Post(req.path, req.body, req.contentType.empty() ? "application/json" : req.contentType)
                              : backend.Get(req.path);
    if (!res) {
      entry["forwarded"] = false;
      real = {502, "text/plain", "backend unreachable"};
    } else {
      real.status = res->status;
      real.contentType = res->get_header_value("Content-Type");
      if (real.contentType.empty()) real.contentType = "application/json";
      real.body = res->body;
    }
    // Taken from the real answer before the fault spoils it, so the log knows about seals whose
    // answer the client never gets to see.
    if (submit && res) {
      nlohmann::json hashes = nlohmann::json::array(), fresh = nlohmann::json::array();
      auto in = nlohmann::json::parse(req.body, nullptr, false);
      auto out = nlohmann::json::parse(real.body, nullptr, false);
      if (in.is_object() && in.contains("items") && in["items"].is_array()) {
        const auto& items = in["items"];
        const nlohmann::json* results =
            out.is_object() && out.contains("results") && out["results"].is_array() ? &out["results"] : nullptr;
        // Items and results are matched by position. If three items go in and the second result is
        // marked duplicate, hashes gets all three and fresh the first and third.
        for (size_t i = 0; i < items.size(); ++i) {
          if (!items[i].is_object() || !items[i].contains("hash") || !items[i]["hash"].is_string()) continue;
          hashes.push_back(items[i]["hash"]);
          if (results && i < results->size() && (*results)[i].is_object() && (*results)[i].contains("hash") &&
              (*results)[i].value("duplicate", false) == false)
            fresh.push_back(items[i]["hash"]);
        }
      }
      entry["hashes"] = std::move(hashes);
      entry["fresh"] = std::move(fresh);
    }
  }
  // Written before the answer leaves, so whoever has the answer finds the request in the log
  // already.
  Log(entry.dump());

  Answer answer = real;
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kStatus500:
      answer = {500, "application/json", R"({"error":"server","message":"injected failure"})"};
      break;
    case Fault::kHtml:
      answer = {502, "text/html",
                "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
                "<body><h1>Bad Gateway</h1></body></html>\n"};
      break;
    case Fault::kTruncated:
      answer.body.resize(answer.body.size() / 2);
      break;
    case Fault::kCount: {
      // An array loses its last result, an object its first key. A body without results, such as
      // an error answer, keeps its content.
      auto j = nlohmann::json::parse(answer.body, nullptr, false);
      if (j.is_object() && j.contains("results")) {
        auto& results = j["results"];
        if (results.is_array() && !results.empty()) results.erase(results.size() - 1);
        else if (results.is_object() && !results.empty()) results.erase(results.begin());
        answer.body = j.dump();
      }
      break;
    }
    case Fault::kItemErrors: {
      auto j = nlohmann::json::parse(answer.body, nullptr, false);
      if (j.is_object() && j.contains("results") && j["results"].is_array()) {
        // Mostly codes the client retries; one in four ends the seal.
        static constexpr std::array<const char*, 4> kCodes = {"server", "rate_limit", "server", "bad_label"};
        uint64_t bits = r;
        for (auto& e : j["results"]) {
          // Each result gets a draw of its own. Bit 0 replaces it and the next two bits choose the
          // code: a draw ending in binary 111 gives kCodes[3], bad_label.
          bits = Mix(bits);
          if (bits & 1) e = {{"error", kCodes[(bits >> 1) % kCodes.size()]}, {"message", "injected item error"}};
        }
        answer.body = j.dump();
      }
      break;
    }
    case Fault::kStall: {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(opt_.stall / base::kMillisecond), [this] { return stopping_.load(); });
      ::close(fd);
      return;
    }
    case Fault::kReset:
      Reset(fd);
      ::close(fd);
      return;
  }
  SendAll(fd, Format(answer));
  ::shutdown(fd, SHUT_WR);
  // Drains what the client may still send so that closing does not turn
  // into a reset the fault did not ask for.
  char sink[512];
  pollfd pfd{fd, POLLIN, 0};
  // Ends when the client closes its side or stays silent for one second, so an idle client does
  // not hold up the thread, and with it Stop.
  while (::poll(&pfd, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace verimo::sealserver
