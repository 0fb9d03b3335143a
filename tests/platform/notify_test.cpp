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
