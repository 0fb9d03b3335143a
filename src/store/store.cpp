#include "store/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/strings.h"
#include "store/index_reader.h"
#include "store/key_file.h"
#include "store/name_fold.h"

namespace verimo::store {
namespace {

base::Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail("mkdir " + dir + ": not a directory");
  }
  std::string parent = base::DirName(dir);
  if (parent != dir)
    if (auto r = MakeDirs(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail("mkdir " + dir + ": " + std::strerror(errno));
  return {};
}

// The file's JSON, or a discarded value when it is missing or not JSON:
// either way the part keeps its defaults.
nlohmann::json ReadJsonFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text || !base::CheckJsonDepth(*text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

using ProofPtr = std::shared_ptr<const Proof>;

// Process-wide, so two stores never hand out the same stamp.
std::atomic<uint64_t> g_proofs_stamp{0};

// Newest first; equal times by hash, byte order.
bool NewerFirst(const ProofPtr& a, const ProofPtr& b) {
  if (a->Created != b->Created) return a->Created > b->Created;
  return a->Hash < b->Hash;
}

std::vector<Proof> Copies(std::vector<ProofPtr> ptrs) {
  std::sort(ptrs.begin(), ptrs.end(), NewerFirst);
  std::vector<Proof> out;
  out.reserve(ptrs.size());
  for (const auto& p : ptrs) out.push_back(*p);
  return out;
}

// The index file: every record, oldest first, compact.
std::string EncodeIndex(std::vector<ProofPtr> ptrs) {
  std::sort(ptrs.begin(), ptrs.end(), [](const ProofPtr& a, const ProofPtr& b) {
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->Hash < b->Hash;
  });
  std::string out;
  out.reserve(ptrs.size() * 512 + 3);
  out += '[';
  for (size_t i = 0; i < ptrs.size(); ++i) {
    if (i) out += ',';
    base::JsonWriter w;
    ptrs[i]->WriteJson(w);
    out += w.str();
  }
  out += "]\n";
  return out;
}

}  // namespace

Store::Store(std::string dir, StoreOptions opt)
    : dir_(std::move(dir)),
      clock_(opt.clock ? std::move(opt.clock) : base::RealClock()),
      interval_(opt.flush_interval),
      settings_(DefaultSettings()) {}

Store::~Store() { Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, StoreOptions opt) {
  std::unique_ptr<Store> s(new Store(dir, std::move(opt)));
  for (const std::string& d : {s->dir_, s->ProofsDir(), s->ThumbsDir()})
    if (auto r = MakeDirs(d); !r) return base::Fail(r.error());
  auto held = FolderLock::Take(s->dir_);
  if (!held) return base::Fail(held.error());
  s->folder_lock_ = std::move(*held);
  s->Load();
  auto key = LoadOrCreateKey(base::JoinPath({s->dir_, kKeyFile}), s->Now());
  if (!key) return base::Fail(key.error());
  s->key_ = std::move(*key);
  s->Recover();
  s->flusher_ = std::jthread([p = s.get()](std::stop_token st) { p->RunFlusher(st); });
  return s;
}

void Store::Load() {
  // Nobody else sees the store yet; the lock only keeps the rules simple.
  std::lock_guard lk(mu_);
  nlohmann::json j = ReadJsonFile(base::JoinPath({dir_, kSettingsFile}));
  ReadSettings(j, settings_);
  if (settings_.Server.empty()) settings_.Server = DefaultSettings().Server;
  if (settings_.Mode.empty()) settings_.Mode = kModeEach;
  if (settings_.FirstRun == 0) {
    settings_.FirstRun = Now();
    dirty_ |= kSettings;
  }

  if (auto text = ReadFile(base::JoinPath({dir_, kIndexFile}))) {
    auto list = ParseIndex(*text);
    text->clear();
    text->shrink_to_fit();
    proofs_.reserve(list.size());
    for (auto& p : list) {
      std::string h = p.Hash;
      auto rec = std::make_shared<const Proof>(std::move(p));
      auto [it, fresh] = proofs_.try_emplace(std::move(h), rec);
      CountProofChange(fresh ? nullptr : it->second.get(), rec.get());
      if (!fresh) it->second = std::move(rec);
    }
  }
  if (proofs_stamp_ == 0) proofs_stamp_ = ++g_proofs_stamp;

  j = ReadJsonFile(base::JoinPath({dir_, kQueueFile}));
  if (j.is_array())
    for (const auto& e : j)
      if (auto q = ReadQueueItem(e)) queue_.PushBack(std::move(*q));

  j = ReadJsonFile(base::JoinPath({dir_, kActivityFile}));
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_object()) continue;
      Event ev;
      ReadEvent(e, ev);
      events_.push_back(std::move(ev));
    }
  }

  wstate_ = ReadWatchStates(ReadJsonFile(base::JoinPath({dir_, kWatchStateFile})));
}

void Store::Recover() {
  // Which hashes need their proof file read: files the index lacks, and
  // queued records without a queue entry (a crash between the queue and
  // the index being written, or before either was).
  std::vector<std::string> lost, unqueued;
  {
    std::lock_guard lk(mu_);
    if (DIR* d = ::opendir(ProofsDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() != 64 + 7 || !n.ends_with(".verimo")) continue;
        std::string h(n.substr(0, 64));
        // Only the names this program writes: lower-case hex.
        if (!IsHash(h) || base::AsciiLower(h) != h || proofs_.contains(h)) continue;
        lost.push_back(std::move(h));
      }
      ::closedir(d);
    }
    for (const auto& [h, p] : proofs_)
      if (p->Status == "queued" && !queue_.Contains(h)) unqueued.push_back(h);
  }
  if (lost.empty() && unqueued.empty()) return;
  std::sort(lost.begin(), lost.end());
  const std::string own = key_.DeviceID();
  const int64_t now = Now();

  std::lock_guard lk(mu_);
  auto requeue = [&](const api::SubmitItem& seal) {
    if (queue_.Contains(seal.Hash)) return;
    QueueItem q;
    q.Item = seal;
    queue_.PushBack(std::move(q));  // seq 0: its proof file holds it already
    dirty_ |= kQueue;
  };
  auto put = [&](Proof p) {
    p.Updated = now;
    auto rec = std::make_shared<const Proof>(std::move(p));
    auto [it, fresh] = proofs_.try_emplace(rec->Hash, rec);
    CountProofChange(fresh ? nullptr : it->second.get(), rec.get());
    if (!fresh) it->second = std::move(rec);
    dirty_ |= kIndex;
  };
  for (const auto& h : lost) {
    auto pf = ReadProofFile(ProofPath(h));
    if (!pf || base::AsciiLower(pf->File.Hash) != h) continue;  // not a proof of this hash
    struct stat st {};
    int64_t mtime = ::stat(ProofPath(h).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) * 1000 : now;
    Proof p = ProofFromFile(*pf, own, mtime);
    p.Thumb = ::access(ThumbPath(h).c_str(), F_OK) == 0;
    if (p.Status == "queued") requeue(*pf->Seal);
    put(std::move(p));
  }
  for (const auto& h : unqueued) {
    auto it = proofs_.find(h);
    if (it == proofs_.end()) continue;
    Proof p = *it->second;
    auto pf = ReadProofFile(ProofPath(h));
    std::optional<api::Bundle> bundle;
    if (pf) {
      std::string_view raw = base::TrimSpace(pf->Proof);
      if (!raw.empty() && raw != "null")
        if (auto b = api::ParseBundle(raw)) bundle = std::move(*b);
    }
    if (bundle) {
      ApplyBundleToProof(p, *bundle, own, false);
    } else if (pf && pf->Seal && pf->Seal->Hash == h) {
      requeue(*pf->Seal);
      continue;
    } else {
      // Nothing left to send: failed, so that retrying signs it anew.
      p.Status = "failed";
      p.Error = "local";
      p.ErrorMsg = "the queued seal was lost";
    }
    put(std::move(p));
  }
}

void Store::RunFlusher(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, st, interval_, [] { return false; });
    }
    if (st.stop_requested()) break;
    (void)Flush();
  }
  (void)Flush();
}

void Store::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  folder_lock_.Release();
}

base::Status Store::Flush() {
  std::lock_guard wl(write_mu_);
  struct Out {
    unsigned part;
    std::string path;
    std::string data;
  };
  std::vector<Out> outs;
  std::optional<std::vector<ProofPtr>> index;
  uint64_t covers;
  {
    std::lock_guard lk(mu_);
    covers = enqueued_;
    if (dirty_ & kSettings) {
      base::JsonWriter w({.indent = 2});
      settings_.WriteJson(w);
      outs.push_back({kSettings, base::JoinPath({dir_, kSettingsFile}), w.Line()});
    }
    if (dirty_ & kIndex) {
      // Encoded below, outside the lock, from this snapshot of pointers.
      index = std::vector<ProofPtr>();
      index->reserve(proofs_.size());
      for (const auto& [h, p] : proofs_) index->push_back(p);
    }
    if (dirty_ & kQueue) {
      base::JsonWriter w;
      w.BeginArray();
      for (const auto& q : queue_) q.WriteJson(w);
      w.EndArray();
      outs.push_back({kQueue, base::JoinPath({dir_, kQueueFile}), w.Line()});
    }
    if (dirty_ & kEvents) {
      base::JsonWriter w;
      w.BeginArray();
      for (const auto& e : events_) e.WriteJson(w);
      w.EndArray();
      outs.push_back({kEvents, base::JoinPath({dir_, kActivityFile}), w.Line()});
    }
    if (dirty_ & kWState) {
      base::JsonWriter w;
      WriteWatchStates(w, wstate_);
      outs.push_back({kWState, base::JoinPath({dir_, kWatchStateFile}), w.Line()});
    }
    dirty_ = 0;
  }
  // The index goes last: a crash between the queue and the index leaves a
  // queue entry whose record the proof file gives back at the next open.
  if (index) outs.push_back({kIndex, base::JoinPath({dir_, kIndexFile}), EncodeIndex(std::move(*index))});
  unsigned failed = 0;
  base::Status first;
  for (const auto& o : outs) {
    auto st = WriteFileAtomic(o.path, o.data, Durability::kSynced);
    if (st) continue;
    failed |= o.part;
    if (first) first = std::move(st);
  }
  std::lock_guard lk(mu_);
  if (failed) {
    // Written again at the next tick, and nothing queued since the last
    // complete flush counts as on disk until then.
    dirty_ |= failed;
    return first;
  }
  flushed_ = std::max(flushed_, covers);
  return {};
}

// ---- Settings

store::Settings Store::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

store::Settings Store::UpdateSettings(const std::function<void(store::Settings&)>& change) {
  std::lock_guard lk(mu_);
  change(settings_);
  dirty_ |= kSettings;
  return settings_;
}

// ---- Paths

std::string Store::ProofsDir() const { return dir_ + "/proofs"; }
std::string Store::ThumbsDir() const { return dir_ + "/thumbs"; }
std::string Store::LogPath() const { return dir_ + "/verimo.log"; }
std::string Store::ProofPath(std::string_view hash) const {
  return ProofsDir() + "/" + std::string(hash) + ".verimo";
}
std::string Store::ThumbPath(std::string_view hash) const { return ThumbsDir() + "/" + std::string(hash) + ".jpg"; }

// ---- Proof index

void Store::PutProof(Proof p) {
  auto rec = std::make_shared<Proof>(std::move(p));
  std::lock_guard lk(mu_);
  int64_t now = Now();
  if (rec->Created == 0) rec->Created = now;
  rec->Updated = now;
  std::string h = rec->Hash;
  auto [it, fresh] = proofs_.try_emplace(std::move(h), rec);
  CountProofChange(fresh ? nullptr : it->second.get(), rec.get());
  if (!fresh) it->second = std::move(rec);
  dirty_ |= kIndex;
}

std::optional<Proof> Store::UpdateProof(std::string_view hash, const std::function<void(Proof&)>& change) {
  std::lock_guard lk(mu_);
  auto it = proofs_.find(std::string(hash));
  if (it == proofs_.end()) return std::nullopt;
  auto rec = std::make_shared<Proof>(*it->second);
  change(*rec);
  rec->Updated = Now();
  CountProofChange(it->second.get(), rec.get());
  it->second = rec;
  dirty_ |= kIndex;
  return *rec;
}

std::vector<std::optional<Proof>> Store::UpdateProofs(const std::vector<std::string>& hashes,
                                                      const std::function<void(size_t, Proof&)>& change) {
  std::vector<std::optional<Proof>> out(hashes.size());
  std::lock_guard lk(mu_);
  const int64_t now = Now();
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto it = proofs_.find(hashes[i]);
    if (it == proofs_.end()) continue;
    auto rec = std::make_shared<Proof>(*it->second);
    change(i, *rec);
    rec->Updated = now;
    CountProofChange(it->second.get(), rec.get());
    it->second = rec;
    dirty_ |= kIndex;
    out[i] = *rec;
  }
  return out;
}

size_t Store::CountStatus(const std::vector<std::string>& hashes, std::string_view status) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& h : hashes)
    if (auto it = proofs_.find(h); it != proofs_.end() && it->second->Status == status) ++n;
  return n;
}

std::optional<Proof> Store::GetProof(std::string_view hash) const {
  std::lock_guard lk(mu_);
  auto it = proofs_.find(std::string(hash));
  if (it == proofs_.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::shared_ptr<const Proof>> Store::ProofPointers() const {
  std::lock_guard lk(mu_);
  std::vector<ProofPtr> out;
  out.reserve(proofs_.size());
  for (const auto& [h, p] : proofs_) out.push_back(p);
  return out;
}

std::vector<Proof> Store::Proofs() const { return Copies(ProofPointers()); }

void Store::CountProofChange(const Proof* before, const Proof* after) {
  if (before) {
    auto it = status_counts_.find(before->Status);
    if (it != status_counts_.end() && --it->second <= 0) status_counts_.erase(it);
  }
  if (after) ++status_counts_[after->Status];
  proofs_stamp_ = ++g_proofs_stamp;
}

std::map<std::string, int> Store::ProofCounts() const {
  std::lock_guard lk(mu_);
  return status_counts_;
}

uint64_t Store::ProofsStamp() const {
  std::lock_guard lk(mu_);
  return proofs_stamp_;
}

Store::ProofSnapshot Store::ProofsShared() const {
  std::lock_guard lk(mu_);
  ProofSnapshot s;
  s.stamp = proofs_stamp_;
  s.proofs.reserve(proofs_.size());
  for (const auto& [h, p] : proofs_) s.proofs.push_back(p);
  return s;
}

std::vector<Proof> Store::FindByName(std::string_view name) const {
  auto all = ProofPointers();
  std::erase_if(all, [name](const ProofPtr& p) { return p->Kind == core::kKindPackage || !EqualFold(p->Name, name); });
  return Copies(std::move(all));
}

base::Status Store::WriteProofFile(const ProofFile& f) const {
  if (!IsHash(f.File.Hash)) return base::Fail("bad hash");
  // A proof file can be rebuilt from the index and the server; it does not
  // need the cost of a forced write.
  return WriteFileAtomic(ProofPath(f.File.Hash), EncodeProofFile(f), Durability::kRenameOnly);
}

base::Result<ProofFile> Store::LoadProofFile(std::string_view hash) const {
  if (!IsHash(hash)) return base::Fail("bad hash");
  return ReadProofFile(ProofPath(hash));
}

// ---- Send queue

void Store::Enqueue(const std::vector<api::SubmitItem>& items) {
  std::lock_guard lk(mu_);
  if (items.empty()) return;
  ++enqueued_;
  for (const auto& it : items) {
    QueueItem q;
    q.Item = it;
    q.seq = enqueued_;
    queue_.PushBack(std::move(q));
  }
  dirty_ |= kQueue;
}

std::vector<QueueItem> Store::DueQueue(size_t limit) const { return Due(limit, false); }

std::vector<QueueItem> Store::DueOnDisk(size_t limit) const { return Due(limit, true); }

std::vector<QueueItem> Store::Due(size_t limit, bool on_disk) const {
  std::lock_guard lk(mu_);
  std::vector<QueueItem> out;
  int64_t now = Now();
  for (const auto& q : queue_) {
    if (out.size() >= limit) break;
    // Items join in enqueue order, so the ones no flush has written yet are
    // the queue's tail: stopping here keeps the order.
    if (on_disk && q.seq > flushed_) break;
    if (q.NextTry > now) continue;
    out.push_back(q);
  }
  return out;
}

bool Store::QueueAwaitsFlush() const {
  std::lock_guard lk(mu_);
  return enqueued_ > flushed_ && !queue_.empty();
}

size_t Store::QueueLen() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void Store::QueueRemove(std::string_view hash) {
  std::lock_guard lk(mu_);
  if (queue_.RemoveFirst(hash)) dirty_ |= kQueue;
}

void Store::QueueRemoveMany(const std::vector<std::string>& hashes) {
  std::lock_guard lk(mu_);
  for (const auto& h : hashes)
    if (queue_.RemoveFirst(h)) dirty_ |= kQueue;
}

void Store::QueueRetryLater(std::string_view hash, std::string_view code) {
  std::lock_guard lk(mu_);
  QueueItem* it = queue_.First(hash);
  if (!it) return;
  ++it->Attempts;
  it->NextTry = Now() + RetryDelayMs(it->Attempts);
  it->LastError = std::string(code);
  dirty_ |= kQueue;
}

void Store::QueueReplace(const api::SubmitItem& item) {
  std::lock_guard lk(mu_);
  queue_.ForEachWith(item.Hash, [&](QueueItem& q) {
    q.Item = item;
    q.NextTry = 0;
    dirty_ |= kQueue;
  });
}

void Store::QueueKick() {
  std::lock_guard lk(mu_);
  for (auto& q : queue_) q.NextTry = 0;
  dirty_ |= kQueue;
}

// ---- Activity log

void Store::AddEvent(Event e) {
  std::lock_guard lk(mu_);
  if (e.T == 0) e.T = Now();
  events_.push_back(std::move(e));
  while (events_.size() > kMaxEvents) events_.pop_front();
  dirty_ |= kEvents;
}

void Store::AddEvents(std::vector<Event> events) {
  if (events.empty()) return;
  std::lock_guard lk(mu_);
  const int64_t now = Now();
  for (auto& e : events) {
    if (e.T == 0) e.T = now;
    events_.push_back(std::move(e));
  }
  while (events_.size() > kMaxEvents) events_.pop_front();
  dirty_ |= kEvents;
}

std::vector<Event> Store::Events(size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  n = std::min(n, events_.size());
  out.reserve(n);
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

// ---- Watch state

FileStates Store::WatchState(std::string_view watch_id) const {
  std::lock_guard lk(mu_);
  auto it = wstate_.find(std::string(watch_id));
  return it == wstate_.end() ? FileStates{} : it->second;
}

void Store::SetWatchFile(std::string_view watch_id, std::string_view rel_path, const FileState& st) {
  std::lock_guard lk(mu_);
  wstate_[std::string(watch_id)].insert_or_assign(std::string(rel_path), st);
  dirty_ |= kWState;
}

void Store::DropWatchState(std::string_view watch_id) {
  std::lock_guard lk(mu_);
  if (wstate_.erase(std::string(watch_id)) > 0) dirty_ |= kWState;
}

}  // namespace verimo::store
