// The text of the kernel's TCP tables, read by both builds (Linux as a
// fallback, Windows under Wine). The fixture's addresses are printed as a
// little-endian machine prints them, which both builds run on.
#include "platform/socket_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace verimo::platform::socket_table {
namespace {

// Both tables begin with this title row, which a reader has to skip instead of parsing as a
// socket.
const char* kTitles = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// 127.0.0.1 ports 8000.. (0x1F40) for servers, 40000.. (0x9C40) for clients.
const std::map<std::string, std::string> kTables = {
    {"tcp", std::string(kTitles) +
                "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7001 1 "
                "0000000000000000 100 0 0 10 0\n"
                "   1: 0100007F:1F40 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 7002 1 "
                "0000000000000000 20 4 30 10 -1\n"
                "   2: 0100007F:9C40 0100007F:1F40 01 00000000:00000000 00:00000000 00000000     0        0 7003 1 "
                "0000000000000000 20 4 30 10 -1\n"
                "   3: 0100007F:9C41 0100007F:1F40 06 00000000:00000000 03:00001558 00000000     0        0 0 3 "
                "0000000057af3c5e\n"
                "   4: 0500000A:1F41 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7004 1 "
                "0000000000000000 100 0 0 10 0\n"
                "   5: 00000000:1F42 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7005 1 "
                "0000000000000000 100 0 0 10 0\n"},
    {"tcp6", std::string(kTitles) +
                 "   0: 00000000000000000000000000000000:1F42 00000000000000000000000000000000:0000 0A "
                 "00000000:00000000 00:00000000 00000000  1001        0 7006 1 0000000000000000 100 0 0 10 0\n"
                 "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F40 01 "
                 "00000000:00000000 00:00000000 00000000  1002        0 7007 1 0000000000000000 20 4 30 10 -1\n"
                 "   2: 00000000000000000000000001000000:1F43 00000000000000000000000001000000:9C43 01 "
                 "00000000:00000000 00:00000000 00000000  1003        0 7008 1 0000000000000000 20 4 30 10 -1\n"
                 "   3: 0000000000000000FFFF00000100007F:1F44 00000000000000000000000000000000:0000 0A "
                 "00000000:00000000 00:00000000 00000000  1000        0 7009 1 0000000000000000 100 0 0 10 0\n"},
};

// Stands in for reading the kernel's files. An unknown table name gives an empty text.
std::string Read(const char* name) {
  auto it = kTables.find(name);
  return it == kTables.end() ? "" : it->second;
}

// Sets the first four bytes in network order, and the port as a plain number: 8000 matches 1F40 in
// the fixture, and the address matches 0100007F.
End Loop4(uint16_t port) {
  End e;
  const uint8_t a[4] = {127, 0, 0, 1};
  std::memcpy(e.addr, a, 4);
  e.port = port;
  return e;
}

// The address ::1: just the last byte is set, so the others rely on End starting out zeroed. The
// fixture shows it as a final group of 01000000, because each 32-bit word is printed in
// little-endian order.
End Loop6(uint16_t port) {
  End e;
  e.v6 = true;
  e.addr[15] = 1;
  e.port = port;
  return e;
}

// Local and remote end must both match. For 8000 to 40000 the listening row 0 has the same local
// end but an empty remote one, so row 1 answers with 1000. Row 2 really belongs to user 0, whereas
// the time-wait row 3 also prints 0 but has inode 0 and must give no owner.
TEST(SocketTable, OwnerOfTheSocketWithBothEnds) {
  struct Case {
    const char* what;
    End local, remote;
    std::optional<uint32_t> owner;
  } cases[] = {
      {"the server's accepted socket", Loop4(8000), Loop4(40000), 1000},
      {"the client's socket", Loop4(40000), Loop4(8000), 0},
      {"a time-wait socket holds no process: not user 0", Loop4(40001), Loop4(8000), std::nullopt},
      {"an IPv4 connection of a dual-stack socket, in tcp6", Loop4(40002), Loop4(8000), 1002},
      {"IPv6 loopback", Loop6(8003), Loop6(40003), 1003},
      {"ends swapped do not match", Loop6(40003), Loop6(8003), std::nullopt},
      {"not listed", Loop4(40009), Loop4(8000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketOwner(c.local, c.remote, Read), c.owner) << c.what;
  // Empty tables must give no owner rather than user 0, which would name root.
  EXPECT_EQ(SocketOwner(Loop4(8000), Loop4(40000), [](const char*) { return std::string(); }), std::nullopt);
}

TEST(SocketTable, LoopbackListenersAgreeOrGiveNoAnswer) {
  struct Case {
    const char* what;
    uint16_t port;
    std::optional<uint32_t> owner;
  } cases[] = {
      {"bound to 127.0.0.1", 8000, 1000},
      {"bound to another address only", 8001, std::nullopt},
      {"any-address listeners of two users", 8002, std::nullopt},
      {"v4-mapped loopback in tcp6", 8004, 1000},
      {"nobody listens", 8005, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackListenerOwner(c.port, Read), c.owner) << c.what;
}

// The Uid row lists the real, effective, saved and file system ids in that order, so 1000 followed
// by 0 gives 0. Without that row there is no answer, and the similar Gid row must not be taken for
// it.
TEST(SocketTable, EffectiveUidOfAStatusFile) {
  EXPECT_EQ(EffectiveUid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"), 0u);
  EXPECT_EQ(EffectiveUid("Name:\tx\nGid:\t5\t5\t5\t5\n"), std::nullopt);
}

}  // namespace
}  // namespace verimo::platform::socket_table
