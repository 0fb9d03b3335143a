/*
 * Finds which user owns the socket at the other end of a local TCP connection and compares that
 * user with this process's effective user. A connected descriptor is first turned into its two
 * addresses, which are then swapped to look up the peer's own socket, by a netlink query to the
 * kernel and, if that gives no owner, through the tables in /proc/net. When checking a server, the
 * owner of the listening sockets on its port serves as a last resort. An owner that cannot be
 * determined is nullopt, which the yes/no checks turn into false.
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
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/socket_table.h"

namespace verimo::platform {
namespace {

struct Ends {
  int family = 0;
  sockaddr_storage self{};
  sockaddr_storage peer{};
};

// Succeeds only for a connected IPv4 or IPv6 stream socket. On false, `e` may be partly filled and
// must not be used.
bool EndsOf(int fd, Ends& e) {
  socklen_t len = sizeof e.self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.self), &len) != 0) return false;
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) return false;
  e.family = e.self.ss_family;
  if (e.family != e.peer.ss_family || (e.family != AF_INET && e.family != AF_INET6)) return false;
  int type = 0;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  return true;
}

// The port stays in network byte order, as the netlink requests need it. Any family but AF_INET is
// read as IPv6, so the family must have been checked before.
uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_port;
  return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// An IPv4 address fills only out[0]; the other three words keep what the caller put there, which
// is zero in ByDiag's request.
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
  // Bounds each wait for a reply to one second, so a missing answer cannot block the caller for
  // good.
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
      // An error reply, such as for no matching socket, has another type and leaves `uid` empty,
      // so PeerUser goes on to ByProc.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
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
  // "::1" is refused: its third word is 0 and its last is not, so it matches neither form.
  if (w[0] != 0 || w[1] != 0) return false;
  if (w[2] == 0 && w[3] == 0) return true;
  return w[2] == htonl(0xffff) && Loopback4(w[3]);
}

// The owner of every listening socket that takes connections to
// 127.0.0.1:port; nullopt when there is none, or the owners differ.
std::optional<uid_t> ListenersByDiag(uint16_t port_be, bool& answered) {
  std::optional<uid_t> owner;
  bool mixed = false;
  // Both families are asked, as an IPv6 socket can also take IPv4 connections.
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
      // A timeout or error leaves `done` false, which discards the whole result below.
      if (n <= 0) break;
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
        // Once set, `mixed` stays set: owners 1000, 0, 1000 still end as nullopt.
        if (owner && *owner != m->idiag_uid) mixed = true;
        owner = m->idiag_uid;
      }
      if (failed) break;
    }
    ::close(nl);
    // A listing cut short might lack a listener of another user, so owners found so far are not
    // returned and `answered` stays false.
    if (!done) return std::nullopt;
  }
  answered = true;
  if (mixed) return std::nullopt;
  return owner;
}

socket_table::End EndOf(const sockaddr_storage& a) {
  socket_table::End e;
  e.v6 = a.ss_family == AF_INET6;
  // Here the port becomes a host-order number, while the address bytes below stay in network
  // order.
  e.port = ntohs(PortOf(a));
  if (e.v6) {
    std::memcpy(e.addr, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  } else {
    std::memcpy(e.addr, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
  }
  return e;
}

// A table that cannot be opened yields an empty string.
std::string ReadProcNet(const char* table) {
  std::ifstream in(std::string("/proc/net/") + table);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uid_t> ByProc(const Ends& e) { return socket_table::SocketOwner(EndOf(e.peer), EndOf(e.self), ReadProcNet); }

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

// A known peer owner decides at once, even when it is another user; listeners are consulted only
// when there is none.
bool ServerIsSameUser(int fd) {
  if (auto u = PeerUser(fd)) return *u == ::geteuid();
  Ends e;
  if (!EndsOf(fd, e) || e.family != AF_INET) return false;
  bool answered = false;
  auto owner = ListenersByDiag(PortOf(e.peer), answered);
  // /proc is read only if the netlink listing was incomplete. Differing owners count as an answer,
  // so they end in false here.
  if (!answered) owner = socket_table::LoopbackListenerOwner(ntohs(PortOf(e.peer)), ReadProcNet);
  return owner && *owner == ::geteuid();
}

}  // namespace verimo::platform
