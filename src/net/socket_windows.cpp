#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace verimo::net {
namespace {

SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Winsock must be started once per process before its first call.
void StartWinsock() {
  static const bool started = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

std::string Reason(int code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n > 0 && buf) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    s.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  }
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "socket error " + std::to_string(code);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

int WaitSocket(int fd, bool write, std::chrono::milliseconds wait) {
  WSAPOLLFD p{S(fd), static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0};
  int n = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<int64_t>(wait.count(), 0, INT_MAX)));
  // A peer that closed or reset counts as readable: the next read tells.
  return n;
}

ssize_t SendSome(int fd, const char* data, size_t n) {
  return ::send(S(fd), data, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}

ssize_t RecvSome(int fd, char* buf, size_t n) {
  return ::recv(S(fd), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}

bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
std::string SocketError() { return Reason(::WSAGetLastError()); }

void ShutdownSocket(int fd) { ::shutdown(S(fd), SD_BOTH); }
void CloseSocket(int fd) { ::closesocket(S(fd)); }
void NoInherit(int fd) { ::SetHandleInformation(reinterpret_cast<HANDLE>(S(fd)), HANDLE_FLAG_INHERIT, 0); }
void NoDelay(int fd) {
  BOOL one = TRUE;
  ::setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}
void NonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(S(fd), FIONBIO, &on);
}
// SO_REUSEADDR would let another program take a port this one listens on;
// Windows lets a port with connections in TIME_WAIT be listened on anyway,
// and the exclusive use keeps it ours.
void ReuseAddress(int fd) {
  BOOL one = TRUE;
  ::setsockopt(S(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

int MaxBacklog() { return SOMAXCONN; }

// Windows has no descriptor limit for sockets worth the name.
int RaiseDescriptorLimit() { return 4096 + 128; }

int StartLoopbackConnect(int port, bool* pending) {
  *pending = false;
  StartWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  const int fd = static_cast<int>(s);
  NonBlocking(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      int e = ::WSAGetLastError();
      ::closesocket(s);
      ::WSASetLastError(e);
      return -1;
    }
    *pending = true;
  }
  return fd;
}

std::string ConnectResult(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(S(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = ::WSAGetLastError();
  return err == 0 ? "" : Reason(err);
}

DisconnectWatch::DisconnectWatch(std::stop_token server_stop, int fd) {
  on_server_stop_.emplace(std::move(server_stop), [this] { src_.request_stop(); });
  if (fd < 0) return;
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) return;
  wake_ = reinterpret_cast<intptr_t>(ev);
  thread_ = std::thread([this, fd] { Watch(fd); });
}

DisconnectWatch::~DisconnectWatch() {
  if (thread_.joinable()) {
    ::SetEvent(reinterpret_cast<HANDLE>(wake_));
    thread_.join();
  }
  if (wake_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(wake_));
}

// Winsock tells no "the peer closed its end" apart from readable data: the
// socket is looked at a few times a second, and a readable socket whose
// peek finds nothing has been closed by the client. Bytes the client sent
// ahead are left where they are.
void DisconnectWatch::Watch(int fd) {
  for (;;) {
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(wake_), 200) != WAIT_TIMEOUT) return;
    WSAPOLLFD p{S(fd), POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, 0);
    if (n < 0 || (p.revents & POLLNVAL)) return;
    if (n == 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) {
      src_.request_stop();
      return;
    }
    char b;
    int r = ::recv(S(fd), &b, 1, MSG_PEEK);
    if (r == 0 || (r < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) {
      src_.request_stop();
      return;
    }
  }
}

}  // namespace verimo::net
