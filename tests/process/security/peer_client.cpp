// Sends one HTTP request to 127.0.0.1:PORT and prints what came back: the
// whole reply, or "closed" when the server closed the connection without a
// byte. The security tests run it under another user ID.
//
//   peer_client PORT METHOD PATH [--header "Name: value"]... [--body TEXT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int port = std::atoi(argv[1]);
  std::string req = std::string(argv[2]) + " " + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                    "\r\nConnection: close\r\n";
  std::string body;
  bool has_body = false;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--header") req += std::string(argv[i + 1]) + "\r\n";
    if (flag == "--body") body = argv[i + 1], has_body = true;
  }
  if (has_body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::puts("refused");
    return 0;
  }
  // The server may close before the request is sent; what matters is what
  // comes back.
  (void)!::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  std::fputs(reply.empty() ? "closed\n" : reply.c_str(), stdout);
  return 0;
}
