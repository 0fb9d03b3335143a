#include "platform/notify.h"

#include <gtest/gtest.h>

namespace verimo::platform {
namespace {

using Kind = NotificationSignal::Kind;

// What `gdbus monitor --dest org.freedesktop.Notifications` prints, and
// what of it is taken as the service's answer.
TEST(ParseMonitorLine, Table) {
  const std::string head = "/org/freedesktop/Notifications: org.freedesktop.Notifications.";
  struct Case {
    std::string line;
    std::optional<Kind> kind;
    uint32_t id = 0;
    std::string key;
  } cases[] = {
      {head + "ActionInvoked (uint32 7, 'default')", Kind::kActionInvoked, 7, "default"},
      {head + "ActionInvoked (uint32 4294967295, 'default')", Kind::kActionInvoked, 4294967295u, "default"},
      {head + "ActionInvoked (uint32 3, \"it's\")", Kind::kActionInvoked, 3, "it's"},
      {head + "NotificationClosed (uint32 12, uint32 2)", Kind::kClosed, 12, ""},
      // The monitor's own remarks, other signals and other objects.
      {"Monitoring signals from all objects owned by org.freedesktop.Notifications", {}},
      {"The name org.freedesktop.Notifications is owned by :1.4", {}},
      {head + "ActivationToken (uint32 7, 'x11')", {}},
      {"/org/other: org.freedesktop.Notifications.ActionInvoked (uint32 7, 'default')", {}},
      // Anything malformed.
      {head + "ActionInvoked (uint32 4294967296, 'default')", {}},
      {head + "ActionInvoked (uint32 , 'default')", {}},
      {head + "ActionInvoked (uint32 7, 'default'", {}},
      {head + "ActionInvoked (uint32 7, default)", {}},
      {head + "NotificationClosed (uint32 12, uint32 2) trailing", {}},
      {head + "NotificationClosed (uint32 12)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMonitorLine(c.line);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.line;
    EXPECT_EQ(got->id, c.id) << c.line;
    EXPECT_EQ(got->key, c.key) << c.line;
  }
}

// What `dbus-monitor` prints: a header line and one line per argument. Only
// the notification interface's two signals, complete, are answers.
TEST(DbusMonitorParser, SignalsSpanLines) {
  const std::string sig =
      "signal time=1.5 sender=:1.3 -> destination=:1.99 serial=2 path=/org/freedesktop/Notifications; "
      "interface=org.freedesktop.Notifications; member=";
  DbusMonitorParser p;
  struct Step {
    std::string line;
    std::optional<Kind> kind;
    uint32_t id = 0;
    std::string key;
  } steps[] = {
      {"signal time=1.0 sender=org.freedesktop.DBus -> destination=:1.2 serial=2 path=/org/freedesktop/DBus; "
       "interface=org.freedesktop.DBus; member=NameAcquired",
       {}},
      {"   string \":1.2\"", {}},
      {sig + "ActionInvoked", {}},
      {"   uint32 7", {}},
      {"   string \"default\"", Kind::kActionInvoked, 7, "default"},
      {sig + "NotificationClosed", {}},
      {"   uint32 7", {}},
      {"   uint32 2", Kind::kClosed, 7, ""},
      // Another object, another signal, a header cut short by the next one.
      {"signal time=1 sender=:1.3 -> destination=(null destination) serial=3 path=/other; "
       "interface=org.freedesktop.Notifications; member=ActionInvoked",
       {}},
      {"   uint32 8", {}},
      {"   string \"default\"", {}},
      {sig + "ActivationToken", {}},
      {"   uint32 9", {}},
      {"   string \"x11\"", {}},
      {sig + "ActionInvoked", {}},
      {sig + "ActionInvoked", {}},
      {"   uint32 10", {}},
      {"   uint32 11", {}},
      {"   string \"default\"", {}},
  };
  for (const auto& s : steps) {
    auto got = p.Feed(s.line);
    ASSERT_EQ(got.has_value(), s.kind.has_value()) << s.line;
    if (!got) continue;
    EXPECT_EQ(got->kind, *s.kind) << s.line;
    EXPECT_EQ(got->id, s.id) << s.line;
    EXPECT_EQ(got->key, s.key) << s.line;
  }
  EXPECT_FALSE(p.Ready());
  p.Feed("signal time=1.0 sender=org.freedesktop.DBus -> destination=:1.2 serial=4 path=/org/freedesktop/DBus; "
         "interface=org.freedesktop.DBus; member=NameLost");
  EXPECT_TRUE(p.Ready());
}

// Titles, bodies and labels are typed string literals whatever they hold,
// so a file name cannot add actions or hints of its own.
TEST(NotifyCall, ActionsAreTypedLiterals) {
  auto argv = NotifyCall("gdbus", "Sealed: a\", \"b", "x <y> & z", {{"default", "Show \"proof\"], [\\"}});
  ASSERT_EQ(argv.size(), 19u);
  EXPECT_EQ(argv[14], "\"Sealed: a\\\", \\\"b\"");
  EXPECT_EQ(argv[15], "\"x &lt;y&gt; &amp; z\"");
  EXPECT_EQ(argv[16], "@as [\"default\", \"Show \\\"proof\\\"], [\\\\\"]");
  EXPECT_EQ(NotifyCall("gdbus", "t", "b")[16], "@as []");
}

}  // namespace
}  // namespace verimo::platform
