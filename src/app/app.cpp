#include "app/app.h"

#include <algorithm>

#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/notify.h"
#include "app/verify.h"
#include "app/watch.h"

namespace verimo::app {

namespace {

int Capacity(int processors) {
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::min(4, std::max(2, processors));
}

std::string TrimServer(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void Focus::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("seq", Seq).Field("view", View).OmitEmpty("job", Job).OmitEmpty("error", Error).OmitEmpty("proof", Proof).EndObject();
}

void JobView::WriteHead(base::JsonWriter& w) const {
  w.Field("id", ID)
      .Field("kind", Kind)
      .Field("title", Title)
      .Field("source", Source)
      .Field("state", State)
      .Field("created", Created)
      .OmitEmpty("error", Error)
      .Field("filesTotal", FilesTotal)
      .Field("filesDone", FilesDone)
      .Field("bytesTotal", BytesTotal)
      .Field("bytesDone", BytesDone);
}

void JobView::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  WriteHead(w);
  w.StringList("hashes", Hashes);
  if (Result) {
    w.Key("result");
    WriteVerifyResult(w, *Result);
  }
  w.Key("proofs").BeginArray();
  for (const auto& p : Proofs) p.WriteJson(w);
  w.EndArray().EndObject();
}

App::App(std::shared_ptr<store::Store> store, std::string version, std::string exe,
         std::shared_ptr<base::Logger> log, Options opt)
    : Version(std::move(version)),
      Exe(std::move(exe)),
      store_(std::move(store)),
      log_(log ? std::move(log) : base::DiscardLogger()),
      clock_(opt.clock ? opt.clock : base::RealClock()),
      opt_(opt),
      hash_capacity_(Capacity(opt.processors)),
      hash_sem_(hash_capacity_) {
  client_ = std::make_shared<const api::Client>(TrimServer(store_->Settings().Server), Version);
  last_work_ = Now();
  notifier_ = std::make_unique<platform::NotificationActions>(
      [this](uint32_t id, const std::string& key) { noticeAction(id, key); },
      [this](uint32_t id) { noticeClosed(id); });
}

App::~App() {
  Quit();
  loops_.clear();  // joins
  std::vector<Running> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  threads.clear();
  watcher_.reset();
}

void App::Start() {
  loops_.emplace_back([this](std::stop_token st) { queueLoop(st); });
  loops_.emplace_back([this](std::stop_token st) { pollLoop(st); });
  watcher_ = std::make_unique<Watcher>(*this);
  watcher_->Start();
}

void App::Quit() {
  bool expected = false;
  if (!quit_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lk(quit_mu_);
  }
  quit_cv_.notify_all();
  finished_cv_.notify_all();
  kick_.Notify();
  for (auto& t : loops_) t.request_stop();
  if (watcher_) watcher_->Stop();
  // No action of a notification opens anything from here on.
  notifier_->Stop();
  std::vector<JobPtr> jobs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, j] : jobs_) jobs.push_back(j);
  }
  for (auto& j : jobs) j->Stop.request_stop();
}

void App::notifySent() {
  {
    std::lock_guard lk(quit_mu_);
    ++sent_seq_;
  }
  quit_cv_.notify_all();
}

bool App::SleepOrQuit(std::chrono::milliseconds d) {
  std::unique_lock lk(quit_mu_);
  return quit_cv_.wait_for(lk, d, [&] { return quit_.load(); });
}

void App::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(threads_mu_);
  // Join the threads that have ended, so a long-running instance does not
  // keep one record per job forever.
  std::erase_if(threads_, [](const Running& r) { return r.done->load(); });
  threads_.push_back({std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

std::shared_ptr<const api::Client> App::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void App::SetServer(std::string_view url) {
  std::string v = TrimServer(url);
  if (v.empty()) v = std::string(kDefaultServer);
  store_->UpdateSettings([&](store::Settings& s) { s.Server = v; });
  auto c = std::make_shared<const api::Client>(v, Version);
  {
    std::lock_guard lk(mu_);
    client_ = std::move(c);
  }
  Kick();
}

std::string App::Lang() const {
  std::string l = store_->Settings().Lang;
  if (l.empty()) l = platform::UILanguage();
  return std::string(i18n::Norm(l));
}

std::string App::T(std::string_view key, std::initializer_list<std::string_view> pairs) const {
  return i18n::T(Lang(), key, pairs);
}

void App::TouchUI() { ui_seen_ = Now(); }
bool App::UIActive() const { return Now() - ui_seen_.load() < 8000; }
bool App::UIAlive() const { return Now() - ui_seen_.load() < 150000; }
void App::work() { last_work_ = Now(); }

int App::ActiveWatches() const {
  int n = 0;
  for (const auto& w : store_->Settings().Watches)
    if (!w.Paused) ++n;
  return n;
}

void App::SetFocus(std::string_view view, std::string_view job, std::string_view error, std::string_view proof) {
  std::lock_guard lk(mu_);
  focus_.Seq++;
  focus_.View = std::string(view);
  focus_.Job = std::string(job);
  focus_.Error = std::string(error);
  focus_.Proof = std::string(proof);
}

Focus App::GetFocus() const {
  std::lock_guard lk(mu_);
  return focus_;
}

std::string App::newID() { return base::RandomHex(8); }

void App::addJob(const JobPtr& job) {
  job->ID = newID();
  job->Created = Now();
  {
    std::lock_guard lk(mu_);
    jobs_[job->ID] = job;
    job_order_.push_back(job->ID);
    if (job_order_.size() > kMaxJobs) {
      jobs_.erase(job_order_.front());
      job_order_.erase(job_order_.begin());
    }
  }
  work();
}

void App::setJob(const JobPtr& job, const std::function<void(app::Job&)>& change) {
  std::lock_guard lk(mu_);
  change(*job);
}

void App::finishJob(const JobPtr& job, const base::Error* err) {
  {
    std::lock_guard lk(mu_);
    if (err) {
      job->State = "failed";
      job->Error = err->text();
    } else if (job->State != "failed") {
      job->State = "done";
    }
    job->finished = true;
  }
  finished_cv_.notify_all();
  if (Notifications) notifyFinished(job);
  work();
}

void App::notifyFinished(const JobPtr& job) {
  std::string kind, state, title, error, source, id;
  std::vector<std::string> hashes;
  int files = 0;
  {
    std::lock_guard lk(mu_);
    kind = job->Kind, state = job->State, title = job->Title, error = job->Error, source = job->Source;
    id = job->ID, hashes = job->Hashes;
    files = job->FilesTotal;
  }
  if (kind != "seal") return;
  const bool failed = state == "failed";
  // An open page shows the finished job itself; a failure is told anyway.
  if (!failed && UIActive()) return;
  std::string head, body;
  if (failed) {
    head = T("notify.failed", {"name", title});
    body = error;
  } else {
    head = files > 1 ? T("notify.sealedMany", {"n", std::to_string(files)}) : T("notify.sealed", {"name", title});
    body = source.empty() ? std::string() : T("src." + source);
  }
  // The action opens what there is to see: the one proof's details, or
  // the job with all of its proofs. A job that made none has no action.
  std::optional<Notice> open;
  if (hashes.size() == 1) open = Notice{.Proof = hashes[0], .Job = id};
  else if (hashes.size() > 1) open = Notice{.Proof = {}, .Job = id};
  Announce(head, body, std::move(open));
}

void App::Announce(const std::string& head, const std::string& body, std::optional<Notice> open) {
  if (!Notifications) return;
  Go([this, head, body, open = std::move(open)] {
    std::lock_guard lk(notices_mu_);
    if (!open || !open_page_) {
      (void)platform::Notify(head, body);
      return;
    }
    const std::string label = T(open->Proof.empty() ? "notify.showProofs" : "notify.showProof");
    // Held while showing, so an answer that comes at once finds its record.
    uint32_t id = notifier_->Show(head, body, {{"default", label}});
    if (id == 0) return;
    if (notices_.insert_or_assign(id, *open).second) notice_order_.push_back(id);
    while (notice_order_.size() > kMaxNotices) {
      notices_.erase(notice_order_.front());
      notice_order_.erase(notice_order_.begin());
    }
  });
}

void App::SetPageOpener(std::function<void(const std::string& fragment)> open) {
  std::lock_guard lk(notices_mu_);
  open_page_ = std::move(open);
}

void App::noticeAction(uint32_t id, const std::string& key) {
  // Only the notification's own action; a service that offers more (a
  // close button) may send other keys.
  if (key != "default") return;
  Notice n;
  {
    std::lock_guard lk(notices_mu_);
    auto it = notices_.find(id);
    if (it == notices_.end()) return;
    n = it->second;
  }
  log_->Log("notification: show " + n.Fragment());
  OpenNotice(n);
}

void App::noticeClosed(uint32_t id) {
  std::lock_guard lk(notices_mu_);
  if (notices_.erase(id)) std::erase(notice_order_, id);
}

void App::OpenNotice(const Notice& n) {
  if (n.Proof.empty()) SetFocus("seal", n.Job);
  else SetFocus("proofs", "", "", n.Proof);
  // An open page follows the focus; otherwise one is opened at the proof.
  if (UIActive()) return;
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lk(notices_mu_);
    open = open_page_;
  }
  if (open) open(n.Fragment());
}

JobView App::viewLocked(const app::Job& j, bool hashes) const {
  JobView v;
  v.ID = j.ID;
  v.Kind = j.Kind;
  v.Title = j.Title;
  v.Source = j.Source;
  v.State = j.State;
  v.Created = j.Created;
  v.Error = j.Error;
  v.FilesTotal = j.FilesTotal;
  v.FilesDone = j.FilesDone.load();
  v.BytesTotal = j.BytesTotal;
  v.BytesDone = j.BytesDone.load();
  if (hashes) v.Hashes = j.Hashes;
  v.HashCount = j.Hashes.size();
  v.Result = j.Result;
  return v;
}

std::optional<JobView> App::Job(std::string_view id) const {
  JobView v;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    v = viewLocked(*it->second);
  }
  v.Proofs = store_->GetProofs(v.Hashes);
  return v;
}

std::optional<store::ProofPage> App::JobProofs(std::string_view id, size_t offset, size_t limit) const {
  std::vector<std::string> hashes;
  store::ProofPage page;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    const auto& all = it->second->Hashes;
    page.Total = all.size();
    if (offset < all.size())
      hashes.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                    all.begin() + static_cast<std::ptrdiff_t>(offset + std::min(limit, all.size() - offset)));
  }
  page.Records = store_->GetRecords(hashes);
  return page;
}

std::vector<JobView> App::Jobs(size_t n) const {
  std::vector<std::string> order;
  {
    std::lock_guard lk(mu_);
    order = job_order_;
  }
  std::vector<JobView> out;
  for (auto it = order.rbegin(); it != order.rend() && out.size() < n; ++it)
    if (auto v = Job(*it)) out.push_back(std::move(*v));
  return out;
}

std::vector<JobView> App::JobHeads(size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<JobView> out;
  for (auto it = job_order_.rbegin(); it != job_order_.rend() && out.size() < n; ++it)
    if (auto j = jobs_.find(*it); j != jobs_.end()) out.push_back(viewLocked(*j->second, false));
  return out;
}

std::optional<std::vector<std::string>> App::JobHashes(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->Hashes;
}

int App::RunningJobs() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [id, j] : jobs_)
    if (j->State != "done" && j->State != "failed") ++n;
  return n;
}

JobPtr App::FindJob(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

base::Result<JobView> App::WaitJob(const api::Context& ctx, std::string_view id) {
  JobPtr job = FindJob(id);
  if (!job) return base::Fail("unknown job");
  std::unique_lock lk(mu_);
  while (!job->finished) {
    if (ctx.Canceled()) return base::Fail("context canceled");
    if (ctx.Expired()) return base::Fail("context deadline exceeded");
    // Cancellation flags cannot wake a condition variable, so look again
    // every so often.
    auto until = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    finished_cv_.wait_until(lk, until);
  }
  lk.unlock();
  auto v = Job(id);
  if (!v) return base::Fail("unknown job");
  return *v;
}

void App::CancelJob(std::string_view id, std::string_view why) {
  JobPtr job = FindJob(id);
  if (!job || !job->Stop.request_stop()) return;
  bool running;
  {
    std::lock_guard lk(mu_);
    running = !job->finished;
  }
  if (running) log_->Printf("job %s: canceled, %.*s", job->ID.c_str(), static_cast<int>(why.size()), why.data());
}

base::Result<JobView> App::WaitSettled(const api::Context& ctx, std::string_view id, std::chrono::nanoseconds wait) {
  auto settled = [](const std::string& s) { return s == "anchored" || s == "test" || s == "failed"; };
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto view = Job(id);
    if (!view) return base::Fail("unknown job");
    bool all = true;
    for (const auto& h : view->Hashes)
      if (auto p = store_->GetProof(h); p && !settled(p->Status)) all = false;
    const auto now = std::chrono::steady_clock::now();
    if (all || now >= until || ctx.Canceled() || ctx.Expired() || Quitting()) return *view;
    auto left = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1));
    std::unique_lock lk(quit_mu_);
    quit_cv_.wait_for(lk, left, [&] { return quit_.load(); });
  }
}

}  // namespace verimo::app
