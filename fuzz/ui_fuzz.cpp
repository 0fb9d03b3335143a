// What the page (or anything else on this machine) sends to the local
// server: the request line's path with its query, and a JSON body. The
// path is decoded and split as the server does, matched against the route
// table, and the body read with the server's limits and decoded into each
// of the API's request records, the announced upload list among them.
//
// Input: "METHOD PATH?QUERY\n" then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "ui/http.h"
#include "ui/routes.h"
#if __has_include("ui/api_bodies.h")
#include "ui/api_bodies.h"
#define VERIMO_FUZZ_BODIES 1
#endif

using namespace verimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const size_t sp = line.find(' ');
  const std::string method(line.substr(0, sp));
  const std::string target(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));

  ui::Request req;
  req.method = method;
  const size_t q = target.find('?');
  req.path = httplib::detail::decode_url(target.substr(0, q), false);
  if (q != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(q + 1), params);
    for (const auto& [k, v] : params) req.query.emplace_back(k, v);
  }
  if (auto m = ui::MatchRoute(req.method, req.path)) {
    if (!m->route) __builtin_trap();
    req.path_values = m->values;
    for (const auto& [k, v] : m->values) {
      if (req.PathValue(k) != v && req.PathValue(k).empty()) __builtin_trap();
    }
  }
  (void)ui::AllowedMethods(req.path);
#ifdef VERIMO_FUZZ_BODIES
  (void)ui::ProofsOffset(req.Query("offset"));
  const long long limit = ui::ProofsLimit(req.Query("limit"));
  if (limit < 1 || limit > 500) __builtin_trap();
  (void)ui::ParseDecimal(req.Query("n"));
  (void)ui::ServerAddressAllowed(req.Query("server"));
  (void)ui::CleanDomain(req.Query("domain"));
#endif

  req.SetBody(std::string(body));
  auto j = ui::readBody(req);
  if (!j) return 0;
#ifdef VERIMO_FUZZ_BODIES
  (void)ui::DecodePick(*j);
  (void)ui::DecodeSeal(*j);
  if (auto nj = ui::DecodeNewJob(*j)) {
    for (const auto& f : nj->Files) (void)f.Path;
  }
  (void)ui::DecodePaths(*j);
  (void)ui::DecodeCert(*j);
  (void)ui::DecodePath(*j);
  (void)ui::DecodeAddWatch(*j);
  (void)ui::DecodeUpdateWatch(*j);
  if (auto s = ui::DecodeSettings(*j); s && s->Server) (void)ui::ServerAddressAllowed(*s->Server);
  if (auto id = ui::DecodeIdentity(*j)) (void)ui::CleanDomain(id->Domain);
  (void)ui::DecodeIntegration(*j);
  (void)ui::DecodeExport(*j);
  (void)ui::DecodeOpen(*j);
#endif
  return 0;
}
