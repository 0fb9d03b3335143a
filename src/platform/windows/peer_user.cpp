#include "platform/peer_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>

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

bool OwnerIsUs(int fd, bool server_side) {
  sockaddr_in mine{}, theirs{};
  int len = sizeof mine;
  const SOCKET s = static_cast<SOCKET>(fd);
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
