#include "platform/socket_table.h"

#include <cstdio>
#include <cstring>

namespace verimo::platform::socket_table {
namespace {

// Calls `line` for every line after the column titles.
template <typename F>
void EachRow(const std::string& text, F&& line) {
  size_t at = text.find('\n');
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t start = at + 1;
    at = text.find('\n', start);
    const std::string row = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!line(row)) return;
  }
}

std::string Hex32(uint32_t raw) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(raw));
  return b;
}

// The address:port form the tables print: each 32-bit word of the address
// as the machine stores it, the port in host order. An IPv4 end in tcp6 is
// the v4-mapped address.
std::string Form(const End& e, bool six) {
  uint8_t a[16] = {};
  if (!e.v6 && six) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], e.addr, 4);
  } else {
    std::memcpy(a, e.addr, 16);
  }
  uint32_t w[4];
  std::memcpy(w, a, 16);
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(e.port));
  if (!six) return Hex32(w[0]) + ":" + port;
  return Hex32(w[0]) + Hex32(w[1]) + Hex32(w[2]) + Hex32(w[3]) + ":" + port;
}

std::optional<uint32_t> OwnerInTable(const std::string& text, const std::string& local, const std::string& remote) {
  std::optional<uint32_t> owner;
  EachRow(text, [&](const std::string& line) {
    if (line.find(local) == std::string::npos) return true;  // most rows; sscanf is the slow part
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu %lu %lu", sl, loc, rem, st, queues, timer,
                    retr, &uid, &timeout, &inode) != 10)
      return true;
    if (local != loc || remote != rem) return true;
    if (inode != 0) owner = static_cast<uint32_t>(uid);
    return false;
  });
  return owner;
}

}  // namespace

std::optional<uint32_t> SocketOwner(const End& local, const End& remote, const ReadTable& read) {
  if (!local.v6 && !remote.v6)
    if (auto u = OwnerInTable(read("tcp"), Form(local, false), Form(remote, false))) return u;
  return OwnerInTable(read("tcp6"), Form(local, true), Form(remote, true));
}

std::optional<uint32_t> LoopbackListenerOwner(uint16_t port, const ReadTable& read) {
  std::optional<uint32_t> owner;
  bool mixed = false;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"tcp", "tcp6"}) {
    EachRow(read(table), [&](const std::string& line) {
      if (line.find(" 0A ") == std::string::npos) return true;
      char sl[16], loc[64], rem[64], st[8];
      unsigned long uid = 0;
      char queues[40], timer[40], retr[16];
      if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues, timer, retr,
                      &uid) != 8)
        return true;
      std::string l = loc;
      if (std::string(st) != "0A" || !l.ends_with(want)) return true;
      std::string addr = l.substr(0, l.size() - 5);
      bool loop = addr == "0100007F" || addr == "00000000" || addr == std::string(32, '0') ||
                  addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000";
      if (!loop) return true;
      if (owner && *owner != uid) mixed = true;
      owner = static_cast<uint32_t>(uid);
      return !mixed;
    });
    if (mixed) return std::nullopt;
  }
  return owner;
}

std::optional<uint32_t> EffectiveUid(std::string_view status) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string line(status.substr(at, end - at));
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uint32_t>(effective);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace verimo::platform::socket_table
