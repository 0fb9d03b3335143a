// Console mode: seal or verify, print the outcome, end with a code scripts
// can test. A running window-mode instance does the work when there is one,
// so only one process ever writes the data folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/evidence_kit.h"
#include "app/verify.h"
#include "core/manifest.h"
#include "store/proof.h"
#include "wire/records.h"
#include "base/escape.h"
#include "base/json_limits.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/version.h"
#include "cmd/console.h"
#include "cmd/instance.h"
#include "cmd/modes.h"
#include "cmd/window.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "store/store.h"

namespace verimo::cmd {
namespace {

void ErrLine(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// Another process holds the lock or the data folder: the caller waits.
constexpr const char* kHeld = "held";
// How long a console run waits for another run to let go of the data folder
// when --wait does not say.
constexpr auto kHeldWait = std::chrono::minutes(10);

// Runs the job in this process; the returned text is the job view's JSON.
base::Result<std::string> RunLocal(const Context& ctx) {
  auto lock = platform::SingleInstance(ctx.data_dir);
  if (!lock.acquired) return base::Fail(base::CodedErr(kHeld, "held"));
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{lock.release};

  auto opened = store::Store::Open(ctx.data_dir);
  // Another process on this data folder under another lock name: as busy
  // as a held lock.
  if (!opened && opened.error().Is(store::kFolderBusy)) return base::Fail(base::CodedErr(kHeld, "held"));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  struct CloseStore {
    std::shared_ptr<store::Store> s;
    ~CloseStore() { s->Close(); }
  } close_store{st};
  auto a = std::make_shared<app::App>(st, std::string(kVersion), ctx.exe, ctx.log);
  struct QuitApp {
    std::shared_ptr<app::App> a;
    ~QuitApp() { a->Quit(); }
  } quit_app{a};
  a->Start();
  // A signal ends the run as its end would: the loops stop, the store
  // flushes and closes, the lock is let go.
  std::atomic<bool> interrupted{false};
  platform::StopSignals stop_signals([&](int sig) {
    ctx.log->Log(std::string("signal: ") + platform::StopSignals::Name(sig));
    interrupted = true;
    a->Quit();
  });

  base::Result<std::string> id;
  if (ctx.opts.cmd == "seal") {
    app::SealOptions so;
    if (ctx.opts.pkg) so.Mode = "package";
    so.Each = ctx.opts.each;
    so.Label = ctx.opts.label;
    so.Prev = ctx.opts.prev;
    so.Source = "cli";
    id = a->Sealer().SealPaths(ctx.opts.paths, so);
  } else {
    id = verifyPaths(*a, ctx.opts.paths, "cli");
  }
  if (!id) return std::unexpected(id.error());
  api::Context wait_ctx;
  wait_ctx.cancel = &interrupted;
  auto view = a->Jobs().Wait(wait_ctx, *id);
  if (!view && interrupted) return base::Fail("interrupted");
  if (!view) return std::unexpected(view.error());

  if (ctx.opts.cmd == "seal" && ctx.opts.wait > 0) {
    auto fresh = a->Jobs().WaitSettled(wait_ctx, *id, std::chrono::nanoseconds(ctx.opts.wait));
    if (fresh) *view = std::move(*fresh);
  }
  // What the run made must be on disk before it is reported as done.
  if (auto flushed = st->Flush(); !flushed) return base::Fail("could not save: " + flushed.error().text());
  base::JsonWriter w;
  view->WriteJson(w);
  return w.str();
}

}  // namespace

namespace {

std::vector<app::Evidence> EvidenceOf(const nlohmann::json& r) {
  std::vector<app::Evidence> out;
  auto it = r.find("evidence");
  if (it == r.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    app::Evidence v;
    v.Checked = e.value("checked", false);
    v.Detail = base::JsonStr(e, "detail");
    v.Kind = base::JsonStr(e, "kind");
    if (auto t = e.find("time"); t != e.end() && t->is_number_integer()) v.Time = t->get<int64_t>();
    out.push_back(std::move(v));
  }
  return out;
}

// The verdict in words: for a positive one the proven time and the
// evidence it rests on, otherwise what went wrong.
std::string VerdictWords(const nlohmann::json& r, std::string_view lang) {
  const std::string v = base::JsonStr(r, "verdict");
  const auto evidence = EvidenceOf(r);
  std::vector<std::string> parts;
  for (const auto& e : evidence) {
    if (!e.Checked) continue;
    std::string_view d = e.Detail;
    const std::string first(d.substr(0, d.find(' ')));
    if (e.Kind == "rfc3161") parts.push_back(i18n::T(lang, "cv.rfc3161", {"authority", e.Detail}));
    else if (e.Kind == "bitcoin") parts.push_back(i18n::T(lang, "cv.bitcoin", {"block", first}));
    else if (e.Kind == "server") parts.push_back(i18n::T(lang, "cv.server", {"host", e.Detail}));
    else if (e.Kind == "anchor") {
      size_t a = d.find(' ');
      std::string_view net = a == std::string_view::npos ? std::string_view() : d.substr(a + 1);
      net = net.substr(0, net.find(' '));
      parts.push_back(i18n::T(lang, "cv.anchored", {"network", net}));
    }
  }
  // Pending is the server's word; without it the anchoring is a claim.
  bool server = false;
  for (const auto& e : evidence) server = server || (e.Checked && e.Kind == "server");
  if (v == "sealed" && server && r.value("kind", "") != "folder") parts.push_back(i18n::T(lang, "cv.pending"));
  if (v == "test") parts.push_back(i18n::T(lang, "cv.test"));
  std::string lead;
  const int64_t proven = r.contains("provenAt") && r["provenAt"].is_number_integer() ? r["provenAt"].get<int64_t>() : 0;
  if (v == "anchored" || v == "sealed" || v == "test" || v == "package" || v == "revoked") {
    if (proven) lead = i18n::T(lang, "cv.proven", {"time", i18n::DateTime(lang, proven)});
    if (v == "package") parts.insert(parts.begin(), i18n::T(lang, "cv.package", {"name", base::JsonStr(r, "packageName")}));
    if (v == "revoked") parts.insert(parts.begin(), i18n::T(lang, "cv.revoked"));
    if (r.value("kind", "") == "folder" && v == "sealed" && !proven) lead = i18n::T(lang, "s.sealed");
  } else if (v == "partial") {
    if (r.value("kind", "") == "folder") {
      const int ok = r.value("filesSealed", 0);
      const size_t n = r.contains("files") && r["files"].is_array() ? r["files"].size() : 0;
      lead = i18n::T(lang, "cv.folder.partial", {"ok", std::to_string(ok), "n", std::to_string(n)});
    } else {
      lead = i18n::T(lang, "cv.partial", {"name", base::JsonStr(r, "partialName")});
    }
    parts.clear();
  } else if (v == "mismatch") {
    // Each member in words, as the page names it; one without words by its
    // name.
    std::string names;
    if (auto it = r.find("mismatch"); it != r.end() && it->is_array())
      for (const auto& m : *it) {
        if (!m.is_string()) continue;
        const std::string key = "mm." + m.get<std::string>();
        std::string words = i18n::T(lang, key);
        if (words == key) words = m.get<std::string>();
        names += (names.empty() ? "" : "; ") + words;
      }
    lead = i18n::T(lang, "cv.mismatch", {"members", names});
    parts.clear();
  } else if (v == "offline") {
    std::string host;
    for (const auto& e : evidence)
      if (e.Kind == "server") host = e.Detail;
    lead = i18n::T(lang, "cv.offline", {"host", host});
    parts.clear();
  } else if (v == "error") {
    lead = i18n::T(lang, "cv.error", {"reason", base::JsonStr(r, "error")});
    parts.clear();
  } else if (v == "none" || v == "notRegistered") {
    lead = i18n::T(lang, "cv." + v);
    parts.clear();
  } else {
    lead = v;
  }
  for (const auto& p : parts) lead += (lead.empty() ? "" : ", ") + p;
  return lead;
}

}  // namespace

int printResult(const Options& o, std::string_view view_json, std::string_view lang, std::FILE* out) {
  nlohmann::json j;
  if (auto st = base::CheckJsonLimits(view_json); !st) {
    ErrLine("job: " + st.error().message);
    return 1;
  }
  try {
    j = nlohmann::json::parse(view_json);
  } catch (const std::exception& e) {
    ErrLine(std::string("job: ") + e.what());
    return 1;
  }
  const nlohmann::json empty = nlohmann::json::array();
  const auto& proofs = j.contains("proofs") && j["proofs"].is_array() ? j["proofs"] : empty;
  const nlohmann::json* result = j.contains("result") && j["result"].is_object() ? &j["result"] : nullptr;

  std::string text;
  bool test_net = false;
  if (o.json) {
    std::string pretty;
    if (!base::JsonReformat(view_json, 2, 0, pretty)) pretty = std::string(view_json);
    text = pretty + "\n";
  } else {
    // Names, paths and error texts come from files and servers; shown raw,
    // their control characters could hide or fake a verdict on the terminal.
    auto Shown = [](const nlohmann::json& obj, const char* key) { return base::EscapeControl(base::JsonStr(obj, key)); };
    if (auto err = Shown(j, "error"); !err.empty()) text += i18n::T(lang, "job.failed") + ": " + err + "\n";
    for (const auto& p : proofs) {
      // The test network's final state is named as such, never "anchored".
      test_net = test_net || base::JsonStr(p, "status") == "test";
      std::string status = base::JsonStr(p, "status") == "test" ? i18n::T(lang, "status.testNet")
                                                      : i18n::T(lang, "s." + base::JsonStr(p, "status"));
      if (auto code = base::JsonStr(p, "error"); !code.empty()) status += " (" + i18n::T(lang, "err." + code) + ")";
      text += base::Sprintf("%s  %s  %s\n", Shown(p, "hash").c_str(), base::EscapeControl(status).c_str(),
                            Shown(p, "name").c_str());
    }
    if (result) {
      const auto& r = *result;
      text += Shown(r, "name") + ": " + base::EscapeControl(VerdictWords(r, lang)) + "  " + Shown(r, "hash") + "\n";
      test_net = test_net || base::JsonStr(r, "verdict") == "test";
      const auto evidence = EvidenceOf(r);
      bool claims = false;
      for (const auto& e : evidence) {
        if (!e.Checked && !claims) {
          text += "  " + i18n::T(lang, "cv.claims") + "\n";
          claims = true;
        }
        text += std::string(e.Checked ? "  \xE2\x9C\x93 " : "    ") + base::EscapeControl(app::EvidenceSentence(lang, e)) +
                "\n";
      }
      if (auto it = r.find("partial"); it != r.end() && it->is_object()) {
        // In chunks, as they were compared: a share of identical bytes would
        // make a changed word look like a changed quarter.
        auto num = [](const nlohmann::json& o, const char* k) {
          auto v = o.find(k);
          return v != o.end() && v->is_number_integer() ? v->get<int64_t>() : int64_t{0};
        };
        const std::string same = std::to_string(num(*it, "sameChunks")), n = std::to_string(num(*it, "sealedChunks"));
        const auto diffs = it->find("diffs");
        if (diffs != it->end() && diffs->is_array() && !diffs->empty() && diffs->front().is_object() &&
            diffs->back().is_object())
          text += "  " + i18n::T(lang, "cv.chunksAt", {"same", same, "n", n, "from",
                                                       i18n::Size(lang, num(diffs->front(), "start")), "to",
                                                       i18n::Size(lang, num(diffs->back(), "end"))}) + "\n";
        else
          text += "  " + i18n::T(lang, "cv.chunks", {"same", same, "n", n}) + "\n";
      }
      if (auto it = r.find("candidates"); it != r.end() && it->is_array() && !it->empty()) {
        // The sealed files this one may be an edited copy of, with the proof
        // file to compare it with.
        auto num = [](const nlohmann::json& o, const char* k) {
          auto v = o.find(k);
          return v != o.end() && v->is_number_integer() ? v->get<int64_t>() : int64_t{0};
        };
        text += "  " + i18n::T(lang, "cv.cands") + "\n";
        for (const auto& c : *it) {
          if (!c.is_object()) continue;
          const std::vector<std::string> vals = {
              "name", Shown(c, "name"), "date", i18n::DateTime(lang, num(c, "capturedAt")),
              "same", std::to_string(num(c, "sameChunks")), "n", std::to_string(num(c, "sealedChunks")),
              "from", i18n::Size(lang, num(c, "diffStart")), "to", i18n::Size(lang, num(c, "diffEnd"))};
          text += "  - " + i18n::T(lang, num(c, "diffEnd") > 0 ? "cv.cand" : "cv.cand.len", vals) + "\n";
          text += "    " + i18n::T(lang, "cv.cand.compare") + ": " +
                  Shown(c, "proofFile") + "\n";
        }
      }
      if (auto it = r.find("files"); it != r.end() && it->is_array())
        for (const auto& f : *it)
          text += base::Sprintf("  %-10s %s\n", Shown(f, "status").c_str(), Shown(f, "path").c_str());
    }
  }
  if (!o.json && test_net) text += i18n::T(lang, "status.testNet.why") + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);

  if (base::JsonStr(j, "state") == "failed") return 1;
  for (const auto& p : proofs)
    if (base::JsonStr(p, "status") == "failed") return 1;
  if (result) {
    // A script trusts the code: only a found seal resting on evidence
    // checked on this computer gives 0. A forged or unknown proof file is as
    // good as nothing found, a changed copy (or a folder only partly sealed)
    // is not what was sealed, and a server that could not be asked, with
    // nothing else to check, means the run could not verify at all.
    auto v = base::JsonStr(*result, "verdict");
    if (v == "offline") return 1;
    if (v != "anchored" && v != "sealed" && v != "test" && v != "revoked" && v != "package") return 3;
    bool decisive = false;
    for (const auto& e : EvidenceOf(*result)) decisive = decisive || app::Decisive(e);
    if (!decisive) return 3;
  }
  return 0;
}

namespace {

// Writes the evidence kit of the verified seal into o.evidence: from the
// bundle the result rests on, with a package's file list from a proof file
// given beside it or from the bundle.
int WriteKit(const Options& o, std::string_view view_json) {
  auto j = nlohmann::json::parse(view_json, nullptr, false);
  const nlohmann::json* r = j.is_object() && j.contains("result") && j["result"].is_object() ? &j["result"] : nullptr;
  const std::string verdict = r ? base::JsonStr(*r, "verdict") : "";
  std::string raw;
  if (r && r->contains("proof") && (*r)["proof"].is_object()) raw = (*r)["proof"].dump();
  if (raw.empty() || verdict == "mismatch" || verdict == "error") {
    ErrLine("no evidence kit: " + (verdict.empty() ? std::string("nothing verified") : verdict));
    return 3;
  }
  auto b = wire::ParseBundle(raw);
  if (!b) {
    ErrLine("no evidence kit: " + b.error().text());
    return 3;
  }
  std::optional<core::Manifest> manifest;
  for (const auto& p : o.paths) {
    if (!IsProofPath(p)) continue;
    auto text = platform::ReadFile(p);
    if (!text) continue;
    auto pf = store::DecodeProofFile(*text);
    if (pf && pf->File.Manifest && base::EqualFoldAscii(pf->File.Hash, b->Hash)) manifest = pf->File.Manifest;
  }
  if (!manifest && !b->Manifest.empty())
    if (auto m = core::ParseManifest(b->Manifest)) manifest = std::move(*m);
  std::string name = base::JsonStr(*r, "name");
  if (!base::JsonStr(*r, "packageName").empty()) name = base::JsonStr(*r, "packageName");
  auto kit = app::BuildEvidenceKit(*b, name, manifest);
  if (!kit) {
    ErrLine("no evidence kit: " + kit.error().text());
    return 3;
  }
  if (auto st = app::WriteEvidenceKit(o.evidence, *kit); !st) {
    ErrLine("evidence kit: " + st.error().text());
    return 1;
  }
  ErrLine("evidence kit: " + base::EscapeControl(o.evidence));
  return 0;
}

}  // namespace

int RunConsole(const Context& ctx) {
  const auto& o = ctx.opts;
  if (o.cmd != "seal" && o.cmd != "verify") {
    ErrLine("--cli works with seal and verify");
    return 2;
  }
  if (o.paths.empty()) {
    ErrLine("no files given");
    return 2;
  }
  if (o.cmd == "verify" && !o.evidence.empty()) {
    std::vector<std::string> proofs;
    bool plain = false;
    for (const auto& p : o.paths) {
      if (IsProofPath(p)) proofs.push_back(p);
      else plain = true;
    }
    if (proofs.size() > 1 && !plain) {
      // One verification and one kit per proof file, each kit in a folder
      // named after its proof file; the code is the worst of them.
      int code = 0;
      std::set<std::string> used;
      for (const auto& p : proofs) {
        std::string sub = base::BaseName(p);
        sub = sub.substr(0, sub.size() - 7);  // ".verimo"
        if (sub.empty() || sub[0] == '.') sub = "proof" + sub;
        const std::string stem = sub;
        for (int n = 2; !used.insert(sub).second; ++n) sub = stem + "-" + std::to_string(n);
        Context one = ctx;
        one.opts.paths = {p};
        one.opts.evidence = base::JoinPath({o.evidence, sub});
        code = std::max(code, RunConsole(one));
      }
      return code;
    }
  }

  // Runs started side by side (a script's loop, xargs -P) take turns: one
  // that finds the data folder held waits for it, for --wait or at most
  // ten minutes, and hands its job to a window-mode instance that appears
  // meanwhile.
  const auto bound = o.wait > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::nanoseconds(o.wait))
                                : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldWait);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool waiting = false;
  std::string view;
  for (;;) {
    auto inst = readInstance(ctx.data_dir);
    if (inst && pingInstance(*inst, std::chrono::seconds(2))) {
      // The instance answers once the job has ended and, with --wait, once
      // its proofs have settled or the wait is over.
      const auto limit = std::chrono::hours(6) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::nanoseconds(o.cmd == "seal" ? o.wait : 0));
      auto st = ipc(*inst, "POST", "/ipc/run", commandFor(o, o.cmd), limit, &view);
      if (!st) {
        ErrLine(st.error().text());
        return 1;
      }
      break;
    }
    auto local = RunLocal(ctx);
    if (local) {
      view = std::move(*local);
      break;
    }
    if (!local.error().Is(kHeld)) {
      ErrLine(local.error().text());
      return 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ErrLine(kHolderSilent);
      ctx.log->Log(kHolderSilent);
      return 1;
    }
    if (!waiting) {
      ErrLine("waiting for another Verimo run to finish \xE2\x80\xA6");
      waiting = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int code = printResult(o, view, platform::UILanguage(), stdout);
  if (!o.evidence.empty() && o.cmd == "verify") {
    int kit = WriteKit(o, view);
    if (code == 0) code = kit;
  }
  return code;
}

}  // namespace verimo::cmd
