/*
 * Checks the route table directly, with no server running: which route a method and path select,
 * which values are cut out of the path, and which access rule a route carries. One test feeds
 * requests to MatchRoute; the other walks kRoutes itself and then compares the method lists that
 * AllowedMethods builds.
 */
#include "ui/routes.h"

#include <gtest/gtest.h>

namespace verimo::ui {
namespace {

TEST(Routes, Match) {
  struct Case {
    std::string method, path;
    std::string name;  // "" when no route of that method takes the path
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::string h(64, 'a');
  const Case cases[] = {
      {"GET", "/api/state", "hState", {}},
      {"HEAD", "/api/state", "hState", {}},
      {"POST", "/api/state", "", {}},
      {"GET", "/api/state/", "", {}},
      {"GET", "/api/jobs/j12", "hJob", {{"id", "j12"}}},
      {"POST", "/api/jobs", "hNewJob", {}},
      {"GET", "/api/jobs/", "", {}},
      {"GET", "/api/proof/" + h, "hProof", {{"hash", h}}},
      {"GET", "/api/proof/" + h + "/cert.pdf", "hCertPDF", {{"hash", h}}},
      {"GET", "/api/proof/" + h + "/evidence.zip", "hEvidenceZip", {{"hash", h}}},
      {"GET", "/api/proof/" + h + "/thumb.jpg", "hThumb", {{"hash", h}}},
      {"GET", "/api/proof/" + h + "/other", "", {}},
      {"POST", "/api/proof/" + h + "/cert", "hProofAction", {{"hash", h}, {"action", "cert"}}},
      {"POST", "/api/watches", "hAddWatch", {}},
      {"POST", "/api/watches/w1", "hUpdateWatch", {{"id", "w1"}}},
      {"DELETE", "/api/watches/w1", "hDeleteWatch", {{"id", "w1"}}},
      {"DELETE", "/api/watches", "", {}},
      {"POST", "/api/identity/check", "hIdentityCheck", {}},
      {"GET", "/ipc/ping", "hPing", {}},
      {"POST", "/ipc/ping", "", {}},
      {"GET", "/i18n.json", "i18n", {}},
      {"PUT", "/api/settings", "", {}},
  };
  for (const auto& c : cases) {
    auto m = MatchRoute(c.method, c.path);
    if (c.name.empty()) {
      EXPECT_FALSE(m) << c.method << " " << c.path;
      continue;
    }
    // ASSERT rather than EXPECT, because the next two lines dereference m; a missing match ends
    // the test here.
    ASSERT_TRUE(m) << c.method << " " << c.path;
    EXPECT_EQ(m->route->name, c.name) << c.path;
    EXPECT_EQ(m->values, c.values) << c.path;
  }
}

TEST(Routes, EveryApiAndIpcRouteNeedsTheToken) {
  for (const auto& r : kRoutes) {
    bool token = r.access == Access::kToken;
    bool open_by_design = r.name == kI18nRoute || r.name == kFileTypesRoute || r.name == kSessionRoute;
    // The two flags must differ, so the check works both ways: a new route without the token fails
    // unless it is named above, and one of those three fails if it starts to need it.
    EXPECT_NE(token, open_by_design) << r.pattern;
  }
  // Compared as text, so the order counts too: GET and HEAD come first, then the other methods of
  // the path.
  EXPECT_EQ(AllowedMethods("/api/watches/x"), "GET, HEAD, POST, DELETE");
  EXPECT_EQ(AllowedMethods("/api/state"), "GET, HEAD");
}

}  // namespace
}  // namespace verimo::ui
