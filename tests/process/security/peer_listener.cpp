// Listens on 127.0.0.1:PORT as a stranger would on a dead instance's port:
// prints "ready", then for every connection writes everything it received
// to standard output and answers with a forged instance reply (a ping with
// the program's version, and an "anchored" verdict for anything else).
//
//   peer_listener PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    std::puts("cannot listen");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::fwrite(got.data(), 1, got.size(), stdout);
    std::fflush(stdout);
    std::string body = got.find("/ipc/ping") != std::string::npos
                           ? R"({"version":"3.0.0"})"
                           : R"({"id":"forged","kind":"verify","state":"done","hashes":[],"proofs":[],)"
                             R"("result":{"kind":"file","verdict":"anchored","name":"forged","size":0,"hash":""}})";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}
