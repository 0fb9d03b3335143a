/*
 * Turns the JSON bodies of page requests into typed records, and interprets numbers and addresses
 * that arrive as text. Each decoder wraps the value in a reader, fills a record that starts with
 * its defaults, and hands both to Done, which returns either the record or the reader's error. The
 * error stays in the reader meanwhile, so decoders read member after member without checking in
 * between. The text functions at the end depend on their argument alone.
 */
#include "ui/api_bodies.h"

#include <limits>

#include "base/json_read.h"
#include "base/strings.h"

namespace verimo::ui {
namespace {

using json = nlohmann::json;

// The page's bodies: an error names only the member the page sent.
base::JsonReader Body(const json& j, std::string_view what) {
  return base::JsonReader(j, what, base::JsonReader::Wording::Member);
}

// Reads an array of file entries into `to`. The list is built in `out` and moved over only at the
// end, so an absent member or a bad entry leaves `to` as it was.
void ReadFiles(base::JsonReader& r, const char* k, std::vector<app::UploadFile>& to) {
  const json* v = r.Get(k);
  if (!v) return;
  if (!v->is_array()) return r.TypeError(k, *v, "");
  std::vector<app::UploadFile> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    app::UploadFile f;
    base::JsonReader er = Body(e, "files");
    er.Str("path", f.Path);
    er.Int("size", f.Size);
    // Each entry has its own reader, so its error must be passed to the outer one; otherwise Done
    // would not see it and the body would count as valid.
    if (!er.status()) return r.Fail(er.status().error());
    out.push_back(std::move(f));
  }
  to = std::move(out);
}

// The one place where a decoder's errors surface: a record filled only in part is dropped when the
// reader has failed.
template <class T>
base::Result<T> Done(const base::JsonReader& r, T value) {
  if (!r.status()) return base::Fail(r.status().error());
  return value;
}

}  // namespace

base::Result<PickBody> DecodePick(const json& j) {
  base::JsonReader f = Body(j, "pick");
  PickBody b;
  f.Str("kind", b.Kind);
  return Done(f, std::move(b));
}

base::Result<SealBody> DecodeSeal(const json& j) {
  base::JsonReader f = Body(j, "seal");
  SealBody b;
  f.StrList("paths", b.Paths);
  f.Str("mode", b.Mode);
  f.Bool("each", b.Each);
  f.Str("label", b.Label);
  f.Str("prev", b.Prev);
  return Done(f, std::move(b));
}

base::Result<NewJobBody> DecodeNewJob(const json& j) {
  base::JsonReader f = Body(j, "jobs");
  NewJobBody b;
  f.Str("kind", b.Kind);
  f.Str("mode", b.Mode);
  f.Str("label", b.Label);
  f.Str("prev", b.Prev);
  f.Str("proof", b.Proof);
  ReadFiles(f, "files", b.Files);
  return Done(f, std::move(b));
}

base::Result<PathsBody> DecodePaths(const json& j) {
  base::JsonReader f = Body(j, "verify");
  PathsBody b;
  f.StrList("paths", b.Paths);
  f.Str("proofJob", b.ProofJob);
  f.Str("proof", b.Proof);
  return Done(f, std::move(b));
}

base::Result<CertBody> DecodeCert(const json& j) {
  base::JsonReader f = Body(j, "cert");
  CertBody b;
  f.Bool("open", b.Open);
  return Done(f, std::move(b));
}

base::Result<PathBody> DecodePath(const json& j) {
  base::JsonReader f = Body(j, "version");
  PathBody b;
  f.Str("path", b.Path);
  return Done(f, std::move(b));
}

base::Result<AddWatchBody> DecodeAddWatch(const json& j) {
  base::JsonReader f = Body(j, "watch");
  AddWatchBody b;
  f.Str("path", b.Path);
  f.Bool("recursive", b.Recursive);
  f.Str("patterns", b.Patterns);
  f.Bool("versions", b.Versions);
  f.Bool("existing", b.Existing);
  return Done(f, std::move(b));
}

base::Result<UpdateWatchBody> DecodeUpdateWatch(const json& j) {
  base::JsonReader f = Body(j, "watch");
  UpdateWatchBody b;
  // Optional members keep "not sent" apart from false or empty text, so {"paused":false} sets
  // Paused to false and leaves the other three without a value.
  f.OptBool("paused", b.Paused);
  f.OptBool("recursive", b.Recursive);
  f.OptBool("versions", b.Versions);
  f.OptStr("patterns", b.Patterns);
  return Done(f, std::move(b));
}

base::Result<SettingsBody> DecodeSettings(const json& j) {
  base::JsonReader f = Body(j, "settings");
  SettingsBody b;
  f.OptStr("lang", b.Lang);
  f.OptStr("server", b.Server);
  f.OptBool("publishManifest", b.PublishManifest);
  f.OptStr("mode", b.Mode);
  f.OptBool("installHintDismissed", b.InstallHintDismissed);
  return Done(f, std::move(b));
}

base::Result<IdentityBody> DecodeIdentity(const json& j) {
  base::JsonReader f = Body(j, "identity");
  IdentityBody b;
  f.Str("name", b.Name);
  f.Str("domain", b.Domain);
  return Done(f, std::move(b));
}

base::Result<IntegrationBody> DecodeIntegration(const json& j) {
  base::JsonReader f = Body(j, "integration");
  IntegrationBody b;
  f.OptBool("contextMenu", b.ContextMenu);
  f.OptBool("verifyEntry", b.VerifyEntry);
  f.OptBool("autostart", b.Autostart);
  return Done(f, std::move(b));
}

base::Result<ExportBody> DecodeExport(const json& j) {
  base::JsonReader f = Body(j, "export");
  ExportBody b;
  f.Str("dir", b.Dir);
  f.Bool("choose", b.Choose);
  return Done(f, std::move(b));
}

base::Result<OpenBody> DecodeOpen(const json& j) {
  base::JsonReader f = Body(j, "open");
  OpenBody b;
  f.Str("what", b.What);
  f.Str("path", b.Path);
  return Done(f, std::move(b));
}

// ---- Query parameters and addresses ------------------------------------------------

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both empty text and a sign with nothing after it.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never exceeds INT64_MAX. With v = 922337203685477580, a next
    // digit 7 gives the limit 922337203685477580 and passes; 8 gives 922337203685477579 and is
    // refused. The same bound holds for negative numbers, so INT64_MIN itself is refused and the
    // negation below cannot overflow.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

long long ProofsOffset(std::string_view text) {
  auto v = ParseDecimal(text);
  // hJobProofs casts the result to size_t, where a negative offset would become a huge one; "-5"
  // therefore gives 0.
  return v && *v > 0 ? *v : 0;
}

long long ProofsLimit(std::string_view text) {
  auto v = ParseDecimal(text);
  // A value out of range falls back to the default, not to the nearest bound: "500" gives 500, but
  // "501" and "0" give 100.
  return v && *v >= 1 && *v <= 500 ? *v : 100;
}

bool ServerAddressAllowed(std::string_view url) {
  if (url.empty() || url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  // The authority ends at the first "/", "?" or "#", or with the text if there is none:
  // "localhost:8080/x" gives "localhost:8080".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host, port;
  if (authority.starts_with('[')) {
    // An IPv6 host contains colons itself, so the port is split off after the bracket:
    // "[::1]:8443" gives "[::1]" and ":8443".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    // Splitting at the first colon leaves anything odd in the port: "localhost:80@other" gives
    // ":80@other", which fails the digit check. Without a colon the whole authority is the host
    // and must match exactly.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (port.empty()) return true;
  // ":" and 1 to 5 digits; anything else (user information, a second host)
  // is not a port.
  if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string CleanDomain(std::string_view domain) {
  std::string d = base::AsciiLower(base::TrimSpace(domain));
  if (d.starts_with("https://")) d.erase(0, 8);
  if (d.starts_with("http://")) d.erase(0, 7);
  // Removes a single slash; a path after the domain stays.
  if (d.ends_with('/')) d.pop_back();
  return d;
}

}  // namespace verimo::ui
