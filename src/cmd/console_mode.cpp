// Console mode: seal or verify, print the outcome, end with a code scripts
// can test. A running window-mode instance does the work when there is one,
// so only one process ever writes the data folder.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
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

// Runs the job in this process; the returned text is the job view's JSON.
base::Result<std::string> RunLocal(const Context& ctx) {
  auto lock = platform::SingleInstance(ctx.data_dir);
  if (!lock.acquired) return base::Fail("Verimo is starting \xE2\x80\x93 try again in a moment");
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{lock.release};

  auto opened = store::Store::Open(ctx.data_dir);
  // Another process on this data folder under another lock name: as busy
  // as a held lock.
  if (!opened && opened.error().Is(store::kFolderBusy))
    return base::Fail("Verimo is starting \xE2\x80\x93 try again in a moment");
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
      std::string verdict = Shown(r, "verdict");
      if (verdict == "test") {
        verdict += " (" + base::EscapeControl(i18n::T(lang, "status.testNet")) + ")";
        test_net = true;
      }
      text += base::Sprintf("%s: %s  %s\n", Shown(r, "name").c_str(), verdict.c_str(), Shown(r, "hash").c_str());
      if (auto it = r.find("mismatch"); it != r.end() && it->is_array()) {
        std::string names;
        for (const auto& m : *it)
          if (m.is_string()) names += (names.empty() ? "" : ", ") + m.get<std::string>();
        text += "  differs: " + base::EscapeControl(names) + "\n";
      }
      if (base::JsonStr(r, "verdict") == "proofAnchored") {
        // Only the proof file vouches for this: what a person needs to look
        // the anchoring up on the chain.
        const nlohmann::json* proof = r.contains("proof") && r["proof"].is_object() ? &r["proof"] : nullptr;
        const nlohmann::json* batch =
            proof && proof->contains("batch") && (*proof)["batch"].is_object() ? &(*proof)["batch"] : nullptr;
        if (proof && batch) {
          long long block = (*batch).contains("blockHeight") && (*batch)["blockHeight"].is_number_integer()
                                ? (*batch)["blockHeight"].get<long long>()
                                : 0;
          text += base::Sprintf("  %s\n  network %s, block %lld, transaction %s\n  root %s\n",
                                base::EscapeControl(i18n::T(lang, "v.proofAnchored.b")).c_str(),
                                Shown(*batch, "network").c_str(), block, Shown(*batch, "txHash").c_str(),
                                Shown(*proof, "root").c_str());
        }
      }
      if (auto it = r.find("partial"); it != r.end() && it->is_object()) {
        double pct = it->value("percent", 0.0);
        size_t ranges = it->contains("diffs") && (*it)["diffs"].is_array() ? (*it)["diffs"].size() : 0;
        text += base::Sprintf("  %.1f %% identical, %d differing ranges\n", pct, static_cast<int>(ranges));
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
    // A script trusts the code: only a found seal gives 0. A forged or
    // unknown proof file is as good as nothing found, a changed copy (or a
    // folder only partly sealed) is not what was sealed, and a server that
    // could not be asked means the run could not verify at all.
    auto v = base::JsonStr(*result, "verdict");
    if (v == "none" || v == "error" || v == "mismatch" || v == "notRegistered" || v == "partial") return 3;
    if (v == "offline") return 1;
  }
  return 0;
}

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

  std::string view;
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
  } else {
    auto local = RunLocal(ctx);
    if (!local) {
      ErrLine(local.error().text());
      return 1;
    }
    view = std::move(*local);
  }
  return printResult(o, view, platform::UILanguage(), stdout);
}

}  // namespace verimo::cmd
