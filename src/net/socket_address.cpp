// The two ends' addresses of a connection. The HTTP library's header brings
// each system's socket headers, so this is the same code for both.
#include <httplib.h>

#include "net/socket.h"

namespace verimo::net {
namespace {

void AddressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

void PeerAddress(int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(static_cast<socket_t>(fd), reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
}

void LocalAddress(int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(static_cast<socket_t>(fd), reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
}

}  // namespace verimo::net
