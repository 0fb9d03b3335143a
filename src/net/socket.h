// The socket calls the network layer and its users need, the same on Linux
// and Windows. A socket is an int on both: Windows' socket handles are
// kernel handles, whose values fit in 32 bits. Errors are texts in the
// program's form ("connect: connection refused").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace verimo::net {

// Waits until `fd` can be read (or, with `write`, written) for at most
// `wait`: >0 ready, 0 time up, <0 failed. An interrupted wait goes on.
int WaitSocket(int fd, bool write, std::chrono::milliseconds wait);

// Sends or receives what can go at once; -1 with WouldBlock() or
// SocketError() telling why. Sending to a closed peer raises no signal.
ssize_t SendSome(int fd, const char* data, size_t n);
ssize_t RecvSome(int fd, char* buf, size_t n);
// The last call failed because the socket does not block and has to wait.
bool WouldBlock();
// The reason of the last failed socket call, lower-case start.
std::string SocketError();

void ShutdownSocket(int fd);  // both directions
void CloseSocket(int fd);
// Not inherited by programs started later.
void NoInherit(int fd);
void NoDelay(int fd);
void NonBlocking(int fd);
// A port whose last connections linger in TIME_WAIT can be listened on at
// once (never one another process listens on).
void ReuseAddress(int fd);
// The longest listen backlog the system allows.
int MaxBacklog();
// The number of descriptors (sockets) this process may open: on Linux its
// soft limit raised to the hard limit once, so that many connections can be
// served.
int RaiseDescriptorLimit();

// The two ends' addresses; left unchanged when unknown.
void PeerAddress(int fd, std::string& ip, int& port);
void LocalAddress(int fd, std::string& ip, int& port);

// A non-blocking connection attempt to 127.0.0.1:`port`: the socket, with
// *pending set while the connection is still under way; -1 on failure
// (SocketError() tells why).
int StartLoopbackConnect(int port, bool* pending);
// The result of a connection attempt that became writable: "" when it
// succeeded, else the reason.
std::string ConnectResult(int fd);

// A stop source requested when `server_stop` is or the client closes its
// end of connection `fd` (-1: none known, and only the server's stop is
// watched). Its watching thread ends before the object is gone, so the
// socket it looks at is still the request's own.
class DisconnectWatch {
 public:
  DisconnectWatch(std::stop_token server_stop, int fd);
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;
  std::stop_token Token() const { return src_.get_token(); }

 private:
  void Watch(int fd);

  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> on_server_stop_;
  intptr_t wake_ = -1;  // an eventfd, or an event on Windows
  std::thread thread_;
};

}  // namespace verimo::net
