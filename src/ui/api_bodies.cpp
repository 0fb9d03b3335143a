#include "ui/api_bodies.h"

#include <limits>

#include "base/strings.h"

namespace verimo::ui {
namespace {

using json = nlohmann::json;

base::Error TypeErr(const json& v, std::string_view member) {
  return base::Err("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(member));
}

// Reads members of one object; the first type error is kept and every later
// read does nothing.
class Fields {
 public:
  Fields(const json& j, std::string_view what) : j_(j) {
    if (!j.is_null() && !j.is_object()) err_ = TypeErr(j, what);
  }
  const json* Find(const char* k) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(k);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(const char* k, std::string& to) {
    if (const json* v = Find(k)) {
      if (v->is_string()) to = v->get<std::string>();
      else Fail(*v, k);
    }
  }
  void Text(const char* k, std::optional<std::string>& to) {
    std::string s;
    if (const json* v = Find(k)) {
      Text(k, s);
      if (!err_) to = std::move(s);
      (void)v;
    }
  }
  void Flag(const char* k, bool& to) {
    if (const json* v = Find(k)) {
      if (v->is_boolean()) to = v->get<bool>();
      else Fail(*v, k);
    }
  }
  void Flag(const char* k, std::optional<bool>& to) {
    if (const json* v = Find(k)) {
      if (v->is_boolean()) to = v->get<bool>();
      else Fail(*v, k);
    }
  }
  void TextList(const char* k, std::vector<std::string>& to) {
    const json* v = Find(k);
    if (!v) return;
    if (!v->is_array()) return Fail(*v, k);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      // A null element decodes as "", as a null member does.
      if (e.is_null()) out.emplace_back();
      else if (e.is_string()) out.push_back(e.get<std::string>());
      else return Fail(e, k);
    }
    to = std::move(out);
  }
  void Files(const char* k, std::vector<app::UploadFile>& to) {
    const json* v = Find(k);
    if (!v) return;
    if (!v->is_array()) return Fail(*v, k);
    std::vector<app::UploadFile> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      app::UploadFile f;
      Fields ef(e, "files");
      ef.Text("path", f.Path);
      if (const json* s = ef.Find("size")) {
        if (s->is_number_integer() &&
            (s->is_number_unsigned() ? s->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : true))
          f.Size = s->get<int64_t>();
        else ef.Fail(*s, "size");
      }
      if (ef.err_) {
        err_ = ef.err_;
        return;
      }
      out.push_back(std::move(f));
    }
    to = std::move(out);
  }
  void Fail(const json& v, std::string_view member) {
    if (!err_) err_ = TypeErr(v, member);
  }
  template <class T>
  base::Result<T> Done(T value) {
    if (err_) return base::Fail(*err_);
    return value;
  }

 private:
  const json& j_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<PickBody> DecodePick(const json& j) {
  Fields f(j, "pick");
  PickBody b;
  f.Text("kind", b.Kind);
  return f.Done(std::move(b));
}

base::Result<SealBody> DecodeSeal(const json& j) {
  Fields f(j, "seal");
  SealBody b;
  f.TextList("paths", b.Paths);
  f.Text("mode", b.Mode);
  f.Flag("each", b.Each);
  f.Text("label", b.Label);
  f.Text("prev", b.Prev);
  return f.Done(std::move(b));
}

base::Result<NewJobBody> DecodeNewJob(const json& j) {
  Fields f(j, "jobs");
  NewJobBody b;
  f.Text("kind", b.Kind);
  f.Text("mode", b.Mode);
  f.Text("label", b.Label);
  f.Text("prev", b.Prev);
  f.Files("files", b.Files);
  return f.Done(std::move(b));
}

base::Result<PathsBody> DecodePaths(const json& j) {
  Fields f(j, "verify");
  PathsBody b;
  f.TextList("paths", b.Paths);
  f.Text("proofJob", b.ProofJob);
  return f.Done(std::move(b));
}

base::Result<CertBody> DecodeCert(const json& j) {
  Fields f(j, "cert");
  CertBody b;
  f.Flag("open", b.Open);
  return f.Done(std::move(b));
}

base::Result<PathBody> DecodePath(const json& j) {
  Fields f(j, "version");
  PathBody b;
  f.Text("path", b.Path);
  return f.Done(std::move(b));
}

base::Result<AddWatchBody> DecodeAddWatch(const json& j) {
  Fields f(j, "watch");
  AddWatchBody b;
  f.Text("path", b.Path);
  f.Flag("recursive", b.Recursive);
  f.Text("patterns", b.Patterns);
  f.Flag("versions", b.Versions);
  f.Flag("existing", b.Existing);
  return f.Done(std::move(b));
}

base::Result<UpdateWatchBody> DecodeUpdateWatch(const json& j) {
  Fields f(j, "watch");
  UpdateWatchBody b;
  f.Flag("paused", b.Paused);
  f.Flag("recursive", b.Recursive);
  f.Flag("versions", b.Versions);
  f.Text("patterns", b.Patterns);
  return f.Done(std::move(b));
}

base::Result<SettingsBody> DecodeSettings(const json& j) {
  Fields f(j, "settings");
  SettingsBody b;
  f.Text("lang", b.Lang);
  f.Text("server", b.Server);
  f.Flag("publishManifest", b.PublishManifest);
  f.Text("mode", b.Mode);
  f.Flag("installHintDismissed", b.InstallHintDismissed);
  return f.Done(std::move(b));
}

base::Result<IdentityBody> DecodeIdentity(const json& j) {
  Fields f(j, "identity");
  IdentityBody b;
  f.Text("name", b.Name);
  f.Text("domain", b.Domain);
  return f.Done(std::move(b));
}

base::Result<IntegrationBody> DecodeIntegration(const json& j) {
  Fields f(j, "integration");
  IntegrationBody b;
  f.Flag("contextMenu", b.ContextMenu);
  f.Flag("verifyEntry", b.VerifyEntry);
  f.Flag("autostart", b.Autostart);
  return f.Done(std::move(b));
}

base::Result<ExportBody> DecodeExport(const json& j) {
  Fields f(j, "export");
  ExportBody b;
  f.Text("dir", b.Dir);
  f.Flag("choose", b.Choose);
  return f.Done(std::move(b));
}

base::Result<OpenBody> DecodeOpen(const json& j) {
  Fields f(j, "open");
  OpenBody b;
  f.Text("what", b.What);
  f.Text("path", b.Path);
  return f.Done(std::move(b));
}

// ---- Query parameters and addresses ------------------------------------------------

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

long long ProofsOffset(std::string_view text) {
  auto v = ParseDecimal(text);
  return v && *v > 0 ? *v : 0;
}

long long ProofsLimit(std::string_view text) {
  auto v = ParseDecimal(text);
  return v && *v >= 1 && *v <= 500 ? *v : 100;
}

bool ServerAddressAllowed(std::string_view url) {
  if (url.empty() || url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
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
  if (d.ends_with('/')) d.pop_back();
  return d;
}

}  // namespace verimo::ui
