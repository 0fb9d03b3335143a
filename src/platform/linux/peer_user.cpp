/*
 * Finds out which user account owns the other end of a connected TCP socket. PeerUser reads both
 * addresses of the socket, swaps them and asks the kernel over netlink for the socket that sees
 * the same connection from the far side; the tables in /proc/net are the second source.
 * PeerIsSameUser and ServerIsSameUser compare the owner with the effective user id, and the latter
 * can also go by who listens on the server's port. No state is kept between calls, and an owner
 * that stays unknown ends as false.
 */
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace verimo::platform {
namespace {

struct Ends {
  int family = 0;
  sockaddr_storage self{};
  sockaddr_storage peer{};
};

// Fills `e` and returns true only for a connected IPv4 or IPv6 stream socket; getpeername fails
// when there is no peer.
bool EndsOf(int fd, Ends& e) {
  socklen_t len = sizeof e.self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.self), &len) != 0) return false;
  // getsockname has overwritten `len` with the size it used (16 for IPv4), so it must be set again
  // before the next call.
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) return false;
  e.family = e.self.ss_family;
  if (e.family != e.peer.ss_family || (e.family != AF_INET && e.family != AF_INET6)) return false;
  int type = 0;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  return true;
}

// The port stays in network order, as the netlink request wants it; callers that print or scan for
// it convert with ntohs.
uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_port;
  return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// An IPv4 address fills only out[0], so callers pass a zeroed array.
void CopyAddr(const sockaddr_storage& a, __be32 out[4]) {
  if (a.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
}

// The kernel finds the one socket whose own end is the peer's address and
// whose remote end is ours: the socket at the other end of the connection.
std::optional<uid_t> ByDiag(const Ends& e) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  // Without this limit recv could block forever; after a second it fails and the result is
  // nullopt.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.nlh.nlmsg_seq = 1;
  req.r.sdiag_family = static_cast<uint8_t>(e.family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = PortOf(e.peer);
  req.r.id.idiag_dport = PortOf(e.self);
  CopyAddr(e.peer, req.r.id.idiag_src);
  CopyAddr(e.self, req.r.id.idiag_dst);
  // The wanted socket's cookie is not known here; this value in both words tells the kernel not to
  // compare it.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof req) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = ::recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // A refusal, such as no matching socket, arrives as NLMSG_ERROR and leaves `uid` empty, so
      // PeerUser goes on to /proc.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel's lookup can fall back to a listener on the same port, whose remote port is 0,
      // so both ports are compared.
      if (m->id.idiag_sport != req.r.id.idiag_sport || m->id.idiag_dport != req.r.id.idiag_dport) continue;
      // A socket no process holds any more (time-wait, orphaned) reports
      // user 0; it proves nothing about who connected.
      if (m->idiag_inode == 0) break;
      uid = m->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return uid;
}

bool Loopback4(__be32 a) { return a == htonl(INADDR_LOOPBACK) || a == htonl(INADDR_ANY); }

// Whether a listener bound to `id`'s local address takes connections to
// 127.0.0.1.
bool TakesLoopback4(int family, const inet_diag_sockid& id) {
  if (family == AF_INET) return Loopback4(id.idiag_src[0]);
  // "::" (a dual-stack listener) or "::ffff:127.0.0.1".
  const __be32* w = id.idiag_src;
  // Both accepted IPv6 forms start with 64 zero bits; the third word then tells "::" from a
  // v4-mapped address, whose last word is the IPv4 address.
  if (w[0] != 0 || w[1] != 0) return false;
  if (w[2] == 0 && w[3] == 0) return true;
  return w[2] == htonl(0xffff) && Loopback4(w[3]);
}

// The owner of every listening socket that takes connections to
// 127.0.0.1:port; nullopt when there is none, or the owners differ.
std::optional<uid_t> ListenersByDiag(uint16_t port_be, bool& answered) {
  // `answered` is set only after both dumps have run to their end, and never cleared, so the
  // caller passes it in as false. It separates a firm "no single owner" from a query that failed.
  std::optional<uid_t> owner;
  bool mixed = false;
  for (int family : {AF_INET, AF_INET6}) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump returns every matching socket, spread over as many datagrams as needed and closed by
    // NLMSG_DONE.
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nlh.nlmsg_seq = 2;
    req.r.sdiag_family = static_cast<uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof req) {
      ::close(nl);
      return std::nullopt;
    }
    bool done = false;
    while (!done) {
      alignas(nlmsghdr) char buf[32768];
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A break in the inner loop leaves only that loop, so the error is carried out in this flag.
      bool failed = false;
      unsigned len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          failed = true;
          break;
        }
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != port_be || !TakesLoopback4(family, m->id)) continue;
        // `mixed` stays set: owners 1000, 1001, 1001 still count as differing.
        if (owner && *owner != m->idiag_uid) mixed = true;
        owner = m->idiag_uid;
      }
      if (failed) break;
    }
    ::close(nl);
    // A partial list is not used, since an unread entry could belong to another user.
    if (!done) return std::nullopt;
  }
  answered = true;
  if (mixed) return std::nullopt;
  return owner;
}

// Answers the same question as ListenersByDiag from the text tables; `port` is in host order here.
std::optional<uid_t> ListenersByProc(uint16_t port) {
  std::optional<uid_t> owner;
  char want[8];
  // Port 8080 gives ":1F90". It is five characters for any port, which the cut of the address
  // below relies on.
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      char sl[16], loc[64], rem[64], st[8];
      unsigned long uid = 0;
      char queues[40], timer[40], retr[16];
      // The user id is the eighth column. Each width is one less than its array, leaving room for
      // the terminating null.
      if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues, timer, retr,
                      &uid) != 8)
        continue;
      std::string l = loc;
      // State 0A is 10 in hex, TCP_LISTEN.
      if (std::string(st) != "0A" || !l.ends_with(want)) continue;
      std::string addr = l.substr(0, l.size() - 5);
      bool loop = addr == "0100007F" || addr == "00000000" || addr == std::string(32, '0') ||
                  addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000";
      if (!loop) continue;
      if (owner && *owner != uid) return std::nullopt;
      owner = static_cast<uid_t>(uid);
    }
  }
  return owner;
}

std::string Hex32(__be32 raw) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(raw));
  return b;
}

// The address:port form /proc/net/tcp and tcp6 print: each 32-bit word of
// the address as the machine stores it, the port in host order.
std::string ProcForm(const sockaddr_storage& a, bool six) {
  __be32 w[4] = {};
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(ntohs(PortOf(a))));
  if (a.ss_family == AF_INET && !six) {
    CopyAddr(a, w);
    return Hex32(w[0]) + ":" + port;
  }
  if (a.ss_family == AF_INET) {  // as a v4-mapped address
    in6_addr m{};
    m.s6_addr[10] = m.s6_addr[11] = 0xff;
    std::memcpy(&m.s6_addr[12], &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    std::memcpy(w, &m, 16);
  } else {
    CopyAddr(a, w);
  }
  return Hex32(w[0]) + Hex32(w[1]) + Hex32(w[2]) + Hex32(w[3]) + ":" + port;
}

// Matches whole strings, so `local` and `remote` must come from ProcForm in the form that `file`
// uses.
std::optional<uid_t> ByProcFile(const char* file, const std::string& local, const std::string& remote) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu %lu %lu", sl, loc, rem, st, queues, timer,
                    retr, &uid, &timeout, &inode) != 10)
      continue;
    if (local != loc || remote != rem) continue;
    // As in ByDiag, a socket without an inode belongs to no process, and its user 0 must not be
    // taken for root.
    if (inode == 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> ByProc(const Ends& e) {
  if (e.family == AF_INET)
    if (auto u = ByProcFile("/proc/net/tcp", ProcForm(e.peer, false), ProcForm(e.self, false))) return u;
  return ByProcFile("/proc/net/tcp6", ProcForm(e.peer, true), ProcForm(e.self, true));
}

}  // namespace

std::optional<uid_t> PeerUser(int fd) {
  Ends e;
  if (!EndsOf(fd, e)) return std::nullopt;
  if (auto u = ByDiag(e)) return u;
  return ByProc(e);
}

bool PeerIsSameUser(int fd) {
  auto u = PeerUser(fd);
  return u && *u == ::geteuid();
}

// A server that has not accepted the connection yet has no inode on its end, so PeerUser finds no
// owner; the owner of the listening socket is asked for instead, for IPv4 only.
bool ServerIsSameUser(int fd) {
  if (auto u = PeerUser(fd)) return *u == ::geteuid();
  Ends e;
  if (!EndsOf(fd, e) || e.family != AF_INET) return false;
  bool answered = false;
  auto owner = ListenersByDiag(PortOf(e.peer), answered);
  // /proc is read only if netlink failed; a finished dump with no single owner stands.
  if (!answered) owner = ListenersByProc(ntohs(PortOf(e.peer)));
  return owner && *owner == ::geteuid();
}

}  // namespace verimo::platform
