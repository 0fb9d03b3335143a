#include "platform/peer_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/socket_table.h"
#include "platform/windows/win.h"

namespace verimo::platform {
namespace {

// The process that owns the TCP endpoint `local` (its connection to
// `remote`, or with `listening` also the listening socket on `local`), 0
// when none is found. Loopback connections appear in the IPv4 table.
DWORD OwnerOf(const sockaddr_in& local, const sockaddr_in& remote, bool listening) {
  ULONG size = 0;
  std::string buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; rc == ERROR_INSUFFICIENT_BUFFER && attempt < 4; ++attempt) {
    buf.resize(size);
    rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  DWORD listener = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    if (static_cast<USHORT>(r.dwLocalPort) != local.sin_port) continue;
    if (r.dwState == MIB_TCP_STATE_LISTEN) {
      if (r.dwLocalAddr == local.sin_addr.s_addr || r.dwLocalAddr == INADDR_ANY) listener = r.dwOwningPid;
      continue;
    }
    if (r.dwLocalAddr == local.sin_addr.s_addr && r.dwRemoteAddr == remote.sin_addr.s_addr &&
        static_cast<USHORT>(r.dwRemotePort) == remote.sin_port)
      return r.dwOwningPid;
  }
  return listening ? listener : 0;
}

// The user SID of a process's token, its bytes; "" when it cannot be read.
std::string UserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  win::Handle t(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

// ---- under Wine ----------------------------------------------------------------
// Wine's table names no owning process, but Wine itself gives the answer:
// every process of a prefix is a Linux process of one Linux account (Wine
// connects no process to the server of another account), and its sockets
// are sockets of the Linux host, made by the Wine server on the process's
// behalf. So the host's own tables say which Linux account holds the other
// end. Host files open through the "\\?\unix\" form, which does not depend
// on the prefix's drive letters; the Wine server opens them, so /proc/self
// is the server, which runs as the same account.
bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// A file of the Linux host, by its Unix path.
std::string HostFile(std::string unix_path) {
  for (auto& c : unix_path)
    if (c == '/') c = '\\';
  return ReadFile("\\\\?\\unix" + unix_path).value_or("");
}

socket_table::End EndOf(const sockaddr_storage& a) {
  socket_table::End e;
  e.v6 = a.ss_family == AF_INET6;
  if (e.v6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.addr, &in6.sin6_addr, 16);
    e.port = ::ntohs(in6.sin6_port);
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(e.addr, &in4.sin_addr, 4);
    e.port = ::ntohs(in4.sin_port);
  }
  return e;
}

bool HostOwnerIsUs(SOCKET s, bool server_side) {
  sockaddr_storage mine{}, theirs{};
  int len = sizeof mine;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  len = sizeof theirs;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return false;
  if (mine.ss_family != theirs.ss_family || (mine.ss_family != AF_INET && mine.ss_family != AF_INET6)) return false;
  const auto me = socket_table::EffectiveUid(HostFile("/proc/self/status"));
  if (!me) return false;
  // Each table is read once for the whole answer.
  std::string tables[2];
  bool read[2] = {false, false};
  const socket_table::ReadTable table = [&](const char* name) {
    const int i = std::string_view(name) == "tcp6";
    if (!read[i]) tables[i] = HostFile(std::string("/proc/net/") + name);
    read[i] = true;
    return tables[i];
  };
  const socket_table::End self = EndOf(mine), peer = EndOf(theirs);
  // Our own socket must be listed as ours: then the tables are those of the
  // network our sockets live in, and their user numbers those of our account.
  if (socket_table::SocketOwner(self, peer, table) != me) return false;
  if (auto other = socket_table::SocketOwner(peer, self, table)) return *other == *me;
  // A connection the server has not accepted yet is judged by its listener.
  if (server_side || peer.v6) return false;
  return socket_table::LoopbackListenerOwner(peer.port, table) == me;
}

// ---- on Windows ----------------------------------------------------------------
bool TokenOwnerIsUs(SOCKET s, bool server_side) {
  sockaddr_in mine{}, theirs{};
  int len = sizeof mine;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET) return false;
  len = sizeof theirs;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return false;
  // The other end's endpoint is the peer address seen from our side.
  const DWORD pid = OwnerOf(theirs, mine, !server_side);
  if (pid == 0) return false;
  if (pid == ::GetCurrentProcessId()) return true;
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  win::Handle other(p);
  const std::string a = UserOf(p), b = UserOf(::GetCurrentProcess());
  return !a.empty() && a == b;
}

bool OwnerIsUs(int fd, bool server_side) {
  const SOCKET s = static_cast<SOCKET>(fd);
  return UnderWine() ? HostOwnerIsUs(s, server_side) : TokenOwnerIsUs(s, server_side);
}

}  // namespace

// Windows accounts have SIDs, not numbers: the only answer this gives is
// whether the other end is this user (0) or cannot be placed.
std::optional<uint32_t> PeerUser(int fd) {
  if (OwnerIsUs(fd, true)) return 0;
  return std::nullopt;
}

bool PeerIsSameUser(int fd) { return OwnerIsUs(fd, true); }
bool ServerIsSameUser(int fd) { return OwnerIsUs(fd, false); }

}  // namespace verimo::platform
