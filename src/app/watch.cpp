/*
 * Turns changes in watched folders into seal jobs on one background thread. Step works out which
 * watches are due, from change events, a settling file, a trigger or a timer, and returns the time
 * it next wants to run; loop sleeps until then. A due watch is listed by scanWatch, which compares
 * the files with their stored states and passes those that have stopped changing to sealReady to
 * be hashed and queued. A file that gets neither a proof nor a recorded state comes up again in a
 * later listing. Status, waiting files and listing times are shared with other threads under mu_.
 */
#include "app/watch.h"

#include "base/posix_io.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utf8proc.h>

#include "app/app.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "core/seal_record.h"
#include "core/text.h"
#include "platform/files.h"

namespace verimo::app {
namespace {

using namespace std::chrono_literals;

// Code points of a text; bytes that are not UTF-8 stand for themselves.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    // ASCII bytes are code points already and skip the decoder.
    if (*p < 0x80) {
      out.push_back(*p++);
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not decode is taken alone, so the loop still advances and the rest of the
    // name is kept: a stray 0xE9 becomes code point 0xE9.
    if (n <= 0) {
      out.push_back(*p++);
      --left;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// Reads the bracket class that starts after the "[" at p[i]. On return `i`
// is past the closing "]"; false when the class is malformed.
bool ReadClass(const std::u32string& p, size_t& i, char32_t c, bool& matched) {
  matched = false;
  bool negate = false;
  if (i < p.size() && (p[i] == U'^' || p[i] == U'!')) {
    negate = true;
    ++i;
  }
  // A "]" directly after "[" or the negation sign is a member, not the end: "[]a]" matches "]" or
  // "a", while "[]" runs out of text and is malformed.
  bool first = true;
  for (;;) {
    if (i >= p.size()) return false;
    char32_t lo = p[i];
    if (lo == U']' && !first) {
      ++i;
      break;
    }
    first = false;
    ++i;
    char32_t hi = lo;
    // A "-" makes a range only with an upper end after it; in "[a-]" the "]" closes the class, and
    // "a" and "-" are plain members.
    if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
      hi = p[i + 1];
      i += 2;
      if (hi < lo) return false;
    }
    // Reading goes on after a hit, because the caller needs `i` past the closing "]".
    if (lo <= c && c <= hi) matched = true;
  }
  if (negate) matched = !matched;
  return true;
}

// Only brackets can be malformed, so the classes are read against a dummy character just to see
// that they close. Glob relies on this check and ignores ReadClass's return value.
bool WellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'[') {
      ++i;
      bool m;
      if (!ReadClass(p, i, 0, m)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Shell-style match of a whole name: "*" any run, "?" one character, "[...]"
// one character of a class. The pattern must be well formed.
bool Glob(const std::u32string& p, const std::u32string& s) {
  // Matches greedily and remembers only the latest "*". For "*.jpg" on "a.b.jpg", the first "."
  // matches but "b" is not "j", so the star takes one more character at a time until the second
  // "." fits and the rest matches to the end.
  size_t pi = 0, si = 0;
  size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        // star_p is the pattern position after the star, star_s the first name position not yet
        // given to it; the star starts out matching nothing.
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++si;
        continue;
      }
      // A class that does not match falls through to the retry below, as a differing plain
      // character does.
      if (pc == U'[') {
        size_t j = pi + 1;
        bool m = false;
        ReadClass(p, j, s[si], m);
        if (m) {
          pi = j;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    // Mismatch or pattern used up too early: without a star there is nothing to retry; with one,
    // the star swallows one more character and the pattern resumes behind it.
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up here, and trailing stars match the empty rest; anything else left in the
  // pattern means no match.
  return pi == p.size();
}

// The pattern text made ready for many names: its wildcards, lower-cased,
// malformed items left out (they match nothing).
struct Patterns {
  bool any = true;  // no items at all: every name matches
  std::vector<std::u32string> items;

  explicit Patterns(std::string_view text) {
    std::string cur;
    auto flush = [&] {
      std::string item = core::LowerText(base::TrimSpace(cur));
      cur.clear();
      if (item.empty()) return;
      // Cleared before the item is checked, so a text with only malformed items matches no name
      // instead of every name.
      any = false;
      // An item without wildcards is an extension: "jpg" and ".jpg" both become "*.jpg", while
      // "a*.txt" stays as it is.
      if (item.find_first_of("*?[") == std::string::npos) item = (item[0] == '.' ? "*" : "*.") + item;
      std::u32string r = Runes(item);
      if (WellFormed(r)) items.push_back(std::move(r));
    };
    for (char c : text) {
      if (c == ' ' || c == ',' || c == ';' || c == '\n') flush();
      else cur.push_back(c);
    }
    flush();
  }

  bool Match(std::string_view name) const {
    if (any) return true;
    if (items.empty()) return false;
    // The items were lower-cased when parsed; the name must be too, or letter case would decide
    // the match.
    std::u32string n = Runes(core::LowerText(name));
    return std::any_of(items.begin(), items.end(), [&](const std::u32string& p) { return Glob(p, n); });
  }
};

// Applied both to the folder walk and to change events, so an event from a folder that is not
// listed does not cause a listing.
bool SkippedFolder(std::string_view name) {
  return name.empty() || name[0] == '.' || base::EqualFoldAscii(name, "$RECYCLE.BIN");
}

// How long a polled watch, or the limit's next try, waits after a failure
// to set up notification.
constexpr int64_t kRetryEventsMs = 600000;
// Event-driven listings of one watch come at most this often.
constexpr int64_t kMinEventGapMs = 200;

// Compares device and inode, so two spellings of one folder are recognised; false when either path
// cannot be looked up.
bool SameFolder(const std::string& a, const std::string& b) {
  auto fa = platform::FileAt(a), fb = platform::FileAt(b);
  return fa && fb && fa->dev == fb->dev && fa->ino == fb->ino;
}

}  // namespace

// Names that are not sealed whatever the patterns say: system, hidden and temporary files,
// unfinished downloads, lock files and ".verimo" proof files. Listings and change events both use
// it, so a download in progress causes no work until it gets its final name.
bool Ignored(std::string_view name) {
  if (core::IsSystemFile(name)) return true;
  std::string l = core::LowerText(name);
  if (l.empty()) return false;
  if (l[0] == '~' || l[0] == '.' || l.back() == '~') return true;
  static constexpr std::string_view kSuffixes[] = {".tmp",     ".temp",        ".part",       ".partial", ".crdownload",
                                                   ".download", ".opdownload", ".!ut",        ".swp",     ".lock",
                                                   ".lck",      ".verimo",     ".ini"};
  for (auto s : kSuffixes)
    if (base::HasSuffix(l, s)) return true;
  return base::HasPrefix(l, "verimo_") && base::HasSuffix(l, ".pdf");
}

// Parses the pattern text on each call; code that tests many names keeps a Patterns object
// instead.
bool MatchPatterns(std::string_view patterns, std::string_view name) { return Patterns(patterns).Match(name); }

void WatchStatus::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("files", Files)
      .Field("pending", Pending)
      .Field("lastScan", LastScan)
      .OmitEmpty("error", Error)
      .Field("busy", Busy)
      .EndObject();
}

// What Step remembers about one active watch between passes. path, recursive and patterns are
// copies of the rules last applied, and a difference from the settings makes Step start the watch
// over. An empty pats marks a schedule that has not been set up yet.
struct Watcher::Sched {
  std::string path;
  bool recursive = false;
  std::string patterns;
  std::unique_ptr<Patterns> pats;
  std::unique_ptr<platform::ChangeMonitor> mon;  // null: polled
  int64_t retry_events = 0;            // no new monitor before this clock time
  bool polled_logged = false;
  int64_t last = 0;                    // clock ms at the end of the last listing
  int64_t next = 0;                    // due at this clock time whatever happens
  int64_t settle = 0;                  // a waiting file settles then; 0 none
  int64_t gap = kMinEventGapMs;        // pause before an event-driven listing
  bool dirty = false;                  // an event came since the last listing
};

Watcher::Watcher(App& app) : a_(app) {
  if (const char* v = std::getenv("VERIMO_WATCH_LIMIT"); v && *v) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    // Taken only when the whole value is a number; "5000x" leaves the default in place.
    if (end && *end == 0) watch_limit_ = static_cast<size_t>(n);
  }
}

Watcher::~Watcher() {
  Stop();
  // The thread works on this object's members, so it has to end before they are destroyed.
  if (thread_.joinable()) thread_.join();
}

void Watcher::Start() {
  // A second call does nothing, and after Stop the watcher cannot be started again, because the
  // stop request stays set.
  if (thread_.joinable() || stop_.stop_requested()) return;
  thread_ = std::jthread([this] { loop(stop_.get_token()); });
}

// Only asks the thread to end and wakes it; the destructor is what waits for it.
void Watcher::Stop() {
  stop_.request_stop();
  wake_.Notify();
  // A scan still running saves again when it ends (loop exit).
  saveLastScan(a_.Now(), true);
}

bool Watcher::stopping() const { return stop_.stop_requested() || a_.Quitting(); }

void Watcher::Trigger() {
  // The flag is set before the wake-up, so the woken thread finds it and its next Step lists all
  // unpaused watches.
  triggered_ = true;
  wake_.Notify();
}

void Watcher::loop(std::stop_token st) {
  int64_t wait = 1000;
  for (;;) {
    waitForWork(wait);
    if (st.stop_requested() || stopping()) break;
    const int64_t next = Step();
    // Step returns a clock time, not a duration. One already past gives a wait of 0, and the upper
    // bound keeps a clock that was set back from stretching the sleep.
    wait = std::clamp<int64_t>(next - a_.Now(), 0, kWatchFullPassMs);
  }
  saveLastScan(a_.Now(), true);
}

void Watcher::waitForWork(int64_t ms) {
  std::vector<const platform::ChangeMonitor*> monitors;
  monitors.reserve(sched_.size());
  // Polled watches have no monitor to wait on; the timeout alone brings their next listing.
  for (const auto& [id, s] : sched_)
    if (s->mon) monitors.push_back(s->mon.get());
  if (stopping() || triggered_) return;
  wake_.Wait(monitors, ms);
}

bool Watcher::Notified(std::string_view id) const {
  auto it = sched_.find(id);
  return it != sched_.end() && it->second->mon != nullptr;
}

int64_t Watcher::Step() {
  // A local copy, which must outlive the set of active IDs below: that set holds views into its
  // strings.
  const std::vector<store::Watch> watches = a_.Store().Settings().Watches;
  // Read and cleared in one step, so a trigger that comes during this pass stays set for the next.
  const bool all = triggered_.exchange(false);

  // Forget the schedules of watches that are gone or paused; their
  // monitors close with them.
  std::set<std::string_view> active;
  for (const auto& w : watches)
    if (!w.Paused) active.insert(w.ID);
  std::erase_if(sched_, [&](const auto& kv) { return !active.count(kv.first); });

  // Events are filtered by the same rules as a listing, so a temporary file or an unmatched name
  // does not mark the watch dirty. Folder events count only in a recursive watch, where a new or
  // moved folder can bring files with it.
  for (auto& [id, s] : sched_) {
    if (!s->mon) continue;
    const Patterns& pats = *s->pats;
    const bool recursive = s->recursive;
    if (s->mon->Drain([&](std::string_view name, bool folder) {
          if (folder) return recursive && !SkippedFolder(name);
          return !Ignored(name) && pats.Match(name);
        }))
      s->dirty = true;
  }

  int64_t now = a_.Now();
  int64_t next = now + kWatchFullPassMs;
  for (const auto& w : watches) {
    if (w.Paused) continue;
    if (stopping()) break;
    auto& s = sched_[w.ID];
    if (!s) s = std::make_unique<Sched>();
    if (!s->pats || s->path != w.Path || s->recursive != w.Recursive || s->patterns != w.Patterns) {
      // New or changed rules: list at once, and watch the folders anew.
      const bool fresh = !s->pats;
      s->path = w.Path;
      s->recursive = w.Recursive;
      s->patterns = w.Patterns;
      s->pats = std::make_unique<Patterns>(w.Patterns);
      // The monitor covers the folders of the old rules; syncMonitor builds a new one after the
      // listing.
      s->mon.reset();
      s->retry_events = 0;
      // A fresh schedule has next at 0 and is due anyway; a changed one may be waiting for a far
      // later time.
      if (!fresh) s->next = now;
    }
    now = a_.Now();
    // Events alone do not list at once: they wait until the gap since the last listing is over,
    // which gathers a burst of changes into one listing.
    const bool due = all || now >= s->next || (s->settle != 0 && now >= s->settle) ||
                     (s->dirty && now - s->last >= s->gap);
    if (due) {
      std::vector<platform::ChangeMonitor::Folder> folders;
      int64_t settle = 0;
      // A steady clock, so that setting the system time does not distort the measured duration. It
      // covers hashing and queuing as well as the listing.
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = scanWatch(w, &folders, &settle);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      now = a_.Now();
      s->last = now;
      s->dirty = false;
      s->settle = settle;
      // The pause grows with the cost of the scan: 50 ms of work asks for 500 ms, while 5 ms would
      // give 50 and is raised to 200. A busy folder thus cannot keep the thread listing without a
      // break.
      s->gap = std::clamp<int64_t>(took * 10, kMinEventGapMs, kWatchMinPollMs);
      if (ok) {
        syncMonitor(*s, w, folders, now);
      } else if (s->mon) {
        // The folder is gone; poll until it is back, then watch it again.
        s->mon.reset();
        s->retry_events = 0;
      }
      // With a monitor the timer is only a backstop. A polled watch depends on it and comes round
      // sooner, though less often when its scans take long.
      s->next = now + (s->mon ? kWatchFullPassMs : std::clamp<int64_t>(took * 10, kWatchMinPollMs, kWatchFullPassMs));
    }
    next = std::min(next, s->next);
    if (s->settle != 0) next = std::min(next, s->settle);
    if (s->dirty) next = std::min(next, s->last + s->gap);
  }
  return next;
}

void Watcher::syncMonitor(Sched& s, const store::Watch& w, const std::vector<platform::ChangeMonitor::Folder>& folders,
                          int64_t now) {
  const char* why = nullptr;
  if (!s.mon) {
    // After a failed setup the watch stays polled until the retry time.
    if (now < s.retry_events) return;
    if (platform::ChangeEventsUnreliable(w.Path)) {
      why = "file system without events";
    } else if (!(s.mon = platform::ChangeMonitor::Create())) {
      why = "no change notification";
    }
  }
  if (s.mon) {
    // The limit is shared by all watches: with a limit of 1000 and 900 in use elsewhere, this one
    // may use 100. The comparison keeps the unsigned subtraction from wrapping.
    size_t others = 0;
    for (const auto& [id, x] : sched_)
      if (x.get() != &s && x->mon) others += x->mon->Count();
    const size_t allowed = watch_limit_ > others ? watch_limit_ - others : 0;
    bool added = false;
    switch (s.mon->Sync(w.Path, folders, allowed, &added)) {
      case platform::ChangeMonitor::SyncResult::kOk:
        if (added) s.dirty = true;  // see what appeared before the watches existed
        if (s.polled_logged) a_.Log().Printf("watch %s: change events", w.Path.c_str());
        s.polled_logged = false;
        return;
      case platform::ChangeMonitor::SyncResult::kLimit:
        why = "watch limit reached";
        break;
      case platform::ChangeMonitor::SyncResult::kFailed:
        why = "no change notification";
        break;
    }
    // A monitor that does not cover all folders would miss changes unnoticed, so it is dropped and
    // the whole watch is polled.
    s.mon.reset();
  }
  s.retry_events = now + kRetryEventsMs;
  // Logged only when the watch changes over to polling, not at each failed retry.
  if (!s.polled_logged) a_.Log().Printf("watch %s: polling (%s)", w.Path.c_str(), why);
  s.polled_logged = true;
}

// Scans each unpaused watch once on the calling thread, without schedules or monitors. A new file
// is only noted in the first pass; it takes a later one, after the settle time, to seal it.
void Watcher::Pass() {
  for (const auto& w : a_.Store().Settings().Watches) {
    if (stopping()) return;
    if (!w.Paused) scan(w);
  }
}

std::map<std::string, WatchStatus> Watcher::Status() const {
  std::lock_guard lk(mu_);
  return {status_.begin(), status_.end()};
}

// The store receives listing times only now and then, so the newer ones in memory are merged into
// the copy.
std::vector<store::Watch> Watcher::Watches() const {
  std::vector<store::Watch> out = a_.Store().Settings().Watches;
  std::lock_guard lk(mu_);
  for (auto& w : out)
    if (auto it = scanned_.find(w.ID); it != scanned_.end()) w.LastScan = std::max(w.LastScan, it->second);
  return out;
}

void Watcher::setStatus(const std::string& id, const std::function<void(WatchStatus&)>& change) {
  std::lock_guard lk(mu_);
  // Creates the entry when the watch has none, and runs `change` while mu_ is held.
  change(status_[id]);
}

void Watcher::saveLastScan(int64_t now, bool force) {
  std::map<std::string, int64_t, std::less<>> times;
  {
    std::lock_guard lk(mu_);
    if (!force && now - saved_at_ < kWatchSaveScanMs) return;
    saved_at_ = now;
    // Copied so that mu_ is not held during the store calls below.
    times = scanned_;
  }
  if (times.empty()) return;
  auto newer = [&](const store::Watch& w) {
    auto it = times.find(w.ID);
    return it != times.end() && it->second > w.LastScan;
  };
  const auto current = a_.Store().Settings().Watches;
  // Avoids writing the settings when no time has moved on. The test is repeated inside the update,
  // since the settings may have changed in between.
  if (std::none_of(current.begin(), current.end(), newer)) return;
  a_.Store().UpdateSettings([&](store::Settings& s) {
    for (auto& w : s.Watches)
      if (newer(w)) w.LastScan = times.find(w.ID)->second;
  });
}

base::Result<std::vector<Watcher::Found>> Watcher::listFolder(const store::Watch& w,
                                                              std::vector<platform::ChangeMonitor::Folder>* folders,
                                                              bool paths) const {
  struct stat st {};
  if (::stat(w.Path.c_str(), &st) != 0) return base::Fail("stat " + w.Path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(w.Path + ": not a folder");
  Patterns pats(w.Patterns);
  std::vector<Found> out;
  // Keeps a watch on "/" from producing paths such as "//a.txt".
  const std::string prefix = w.Path == "/" ? "" : w.Path;
  platform::FolderWalk walk;
  if (w.Recursive) walk.enter = [](std::string_view name) { return !SkippedFolder(name); };
  walk.want = [&](std::string_view name) { return !Ignored(name) && pats.Match(name); };
  walk.file = [&](const std::string& rel, const platform::FileInfo& f) {
    // Full paths are built only on request; scanWatch does without them and fills in the few that
    // are ready to seal.
    out.push_back({rel, paths ? prefix + "/" + rel : std::string(), f.size, f.mod_ns});
  };
  if (folders)
    walk.folder = [&](const std::string& rel, const platform::FileInfo& f) { folders->push_back({rel, f.dev, f.ino}); };
  if (auto s = platform::WalkFolder(w.Path, walk); !s) return std::unexpected(s.error());
  return out;
}

void Watcher::scan(const store::Watch& w) {
  int64_t settle = 0;
  scanWatch(w, nullptr, &settle);
}

// Returns false only when the folder could not be listed. `settle` receives the time at which the
// earliest waiting file may be ready, or 0 when none waits.
bool Watcher::scanWatch(const store::Watch& w, std::vector<platform::ChangeMonitor::Folder>* folders, int64_t* settle) {
  *settle = 0;
  auto listed = listFolder(w, folders, false);
  const int64_t now = a_.Now();
  if (!listed) {
    setStatus(w.ID, [&](WatchStatus& s) {
      s.LastScan = now;
      s.Error = "missing";
    });
    return false;
  }
  const store::FileStates states = a_.Store().WatchState(w.ID);
  std::vector<Found> ready;
  int pending = 0;
  int64_t earliest = 0;
  {
    std::lock_guard lk(mu_);
    auto& waiting = pending_[w.ID];
    // Waiting entries met in this listing get its number; the others are gone.
    const uint64_t gen = ++listing_;
    for (const auto& f : *listed) {
      auto rec = states.find(f.rel);
      // Size and modification time decide whether a file changed; its content is read only once it
      // has settled. A file back at its recorded state also stops waiting.
      if (rec != states.end() && rec->second.Size == f.size && rec->second.Mod == f.mod) {
        if (!waiting.empty()) waiting.erase(f.rel);
        continue;
      }
      auto it = waiting.find(f.rel);
      if (it != waiting.end() && it->second.size == f.size && it->second.mod == f.mod) {
        it->second.listing = gen;
        // A file first seen at time t is ready at t + kWatchSettleMs if size and time stayed the
        // same; any change seen in between starts the wait again. A ready file keeps its entry
        // until sealReady is done, but no longer counts for the settle time.
        if (now - it->second.since >= kWatchSettleMs) {
          ready.push_back(f);
          ready.back().path = (w.Path == "/" ? "" : w.Path) + "/" + f.rel;
          continue;
        }
      } else {
        it = waiting.insert_or_assign(f.rel, Seen{f.size, f.mod, now, gen}).first;
      }
      if (earliest == 0 || it->second.since < earliest) earliest = it->second.since;
    }
    std::erase_if(waiting, [&](const auto& kv) { return kv.second.listing != gen; });
    pending = static_cast<int>(waiting.size());
  }
  if (earliest != 0) *settle = earliest + kWatchSettleMs;
  setStatus(w.ID, [&](WatchStatus& s) {
    s.Files = static_cast<int>(listed->size());
    s.Pending = pending;
    s.LastScan = now;
    s.Error.clear();
  });

  // RemoveWatch may have run during the listing, and the steps above would have created its
  // entries again.
  const auto current = a_.Store().Settings().Watches;
  if (std::none_of(current.begin(), current.end(), [&](const store::Watch& x) { return x.ID == w.ID; })) {
    // Removed while this scan listed it: leave nothing behind.
    std::lock_guard lk(mu_);
    pending_.erase(w.ID);
    status_.erase(w.ID);
    return true;
  }
  {
    std::lock_guard lk(mu_);
    scanned_[w.ID] = now;
  }
  if (!ready.empty()) {
    setStatus(w.ID, [](WatchStatus& s) { s.Busy = true; });
    a_.NoteWork();
    sealReady(w, ready, states, now);
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(w.ID); it != pending_.end()) {
      // Removed whether or not the file was sealed; one left unrecorded settles anew from the next
      // listing.
      for (const auto& f : ready) it->second.erase(f.rel);
      if (auto st = status_.find(w.ID); st != status_.end()) st->second.Pending = static_cast<int>(it->second.size());
    }
    if (auto st = status_.find(w.ID); st != status_.end()) st->second.Busy = false;
  }
  saveLastScan(now, false);
  return true;
}

// Works in two stages: it hashes the ready files and drops those needing no seal, then queues the
// rest as jobs grouped by the version they replace. Files that cannot be read are passed over
// without a record.
void Watcher::sealReady(const store::Watch& w, const std::vector<Found>& ready, const store::FileStates& states,
                        int64_t scanned) {
  struct Todo {
    const Found* f;
    core::Fingerprint fp;
    std::string hash;
    std::string prev;
    int64_t had = -1;  // capture time of a failed proof of this content before sealing; -1 none
  };
  std::vector<Todo> todo;
  for (const auto& f : ready) {
    if (before_file_) before_file_(f);
    // Quitting: what is not sealed stays unrecorded and waits for the next run.
    if (stopping()) return;
    base::Result<core::Fingerprint> fp = base::Fail("canceled");
    {
      // Held only while the file is opened and read, and given back before the store is asked.
      Sealer::HashSlot slot(a_.Sealer());
      // Not a link, and a named pipe or device swapped in since the walk
      // is passed over instead of blocking the watch.
      auto opened = base::OpenRegular(f.path, false);
      if (!opened) continue;
      const int fd = *opened;
      core::FdReader r(fd, f.path);
      fp = core::HashReader(r, [&](int64_t) { a_.NoteWork(); }, [&] { return stopping(); });
      ::close(fd);
    }
    if (!fp) continue;
    // The hash is recorded together with the size and time from the listing, so both must still
    // hold after the read; otherwise a later state would be tied to earlier content.
    auto now_file = platform::FileAt(f.path, false);
    if (!now_file || now_file->kind != platform::FileKind::kFile || now_file->size != f.size ||
        now_file->mod_ns != f.mod)
      continue;  // changed while it was read; it waits again
    std::string old;
    if (auto it = states.find(f.rel); it != states.end()) old = it->second.Hash;
    const store::FileState now_state{f.size, f.mod, fp->Hash};
    // Content that is sealed already: the new state can be recorded at once.
    if (fp->Hash == old) {
      a_.Store().SetWatchFile(w.ID, f.rel, now_state);
      continue;
    }
    auto existing = a_.Store().GetProof(fp->Hash);
    if (existing && existing->Status != "failed") {
      a_.Store().SetWatchFile(w.ID, f.rel, now_state);
      continue;
    }
    std::string prev;
    // The old content counts as the previous version only if this device has its own proof of it
    // that did not fail; a mere baseline hash gives no link.
    if (w.Versions && !old.empty()) {
      if (auto p = a_.Store().GetProof(old); p && p->Status != "failed" && !p->Foreign) prev = old;
    }
    // Copied first because the fingerprint is moved into the list, and later on into the job; the
    // hash is needed again when the state is recorded.
    std::string hash = fp->Hash;
    todo.push_back({&f, std::move(*fp), std::move(hash), std::move(prev), existing ? existing->CapturedAt : -1});
  }
  if (todo.empty() || stopping()) return;

  // A job carries a single previous hash, so files replacing different versions need separate
  // jobs. Three new files and two changed ones with different predecessors make three jobs, the
  // new files sharing the empty key.
  std::map<std::string, std::vector<Todo*>> groups;
  for (auto& t : todo) groups[t.prev].push_back(&t);
  int64_t handed = 0;
  for (auto& [prev, files] : groups) {
    if (stopping()) break;
    auto job = std::make_shared<app::Job>();
    job->Kind = "seal";
    job->Source = "watch";
    job->State = "signing";
    job->FilesTotal = static_cast<int>(files.size());
    // Hashing is finished by now, so the job starts in the signing state with its file and byte
    // counts complete.
    job->FilesDone = job->FilesTotal;
    int64_t bytes = 0;
    std::vector<Hashed> hashed;
    for (Todo* t : files) {
      bytes += t->f->size;
      Hashed h;
      h.Rel = base::BaseName(t->f->path);
      h.Path = t->f->path;
      h.FP = std::move(t->fp);
      h.Mime = core::MimeOf(h.Rel);
      // File times are in nanoseconds, the job's in milliseconds.
      h.Mod = t->f->mod / 1000000;
      hashed.push_back(std::move(h));
    }
    job->BytesTotal = bytes;
    job->BytesDone = bytes;
    job->Title = files.size() == 1 ? hashed[0].Rel : a_.T("job.files", {"n", std::to_string(files.size())});
    job->opts.Mode = store::kModeEach;
    job->opts.Each = true;
    job->opts.Source = "watch";
    job->opts.WatchID = w.ID;
    job->opts.Prev = prev;
    a_.Jobs().Add(job);
    a_.Sealer().SealHashed(job, std::move(hashed));
    handed += static_cast<int64_t>(files.size());
    // Recorded only now that the seal is queued (or its content was sealed
    // meanwhile): a file whose seal could not be made is seen again as
    // changed and retried. A failed proof left as it was is such a case; a
    // seal rejected at once is not (it got a new capture time).
    (void)a_.Store().Atomically([&] {
      for (Todo* t : files) {
        auto p = a_.Store().GetProof(t->hash);
        // With a failed proof captured at 500 beforehand, a proof still failed at 500 leaves the
        // file unrecorded, while one failed at 900 is a new answer and is recorded. Without an
        // earlier proof `had` is -1, which no real capture time equals.
        if (p && (p->Status != "failed" || p->CapturedAt != t->had))
          a_.Store().SetWatchFile(w.ID, t->f->rel, {t->f->size, t->f->mod, t->hash});
      }
    });
  }
  if (handed == 0) return;
  // The settings are written for the count anyway; the listing time goes along.
  a_.Store().UpdateSettings([&](store::Settings& s) {
    for (auto& x : s.Watches)
      if (x.ID == w.ID) {
        x.Sealed += handed;
        x.LastScan = std::max(x.LastScan, scanned);
      }
  });
  a_.Log().Printf("watch %s: sealed %d changed files", w.Path.c_str(), static_cast<int>(handed));
}

// Returns the existing watch unchanged when the folder is watched already. With `existing` set,
// files already in the folder have no recorded state and are sealed like new ones; otherwise their
// present state becomes the baseline and only later changes count.
base::Result<store::Watch> Watcher::AddWatch(std::string_view path, bool recursive, std::string_view patterns,
                                             bool versions, bool existing) {
  // A relative path would follow the process's current folder; anchor it.
  const std::string p = base::AbsPath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("folder not found: " + p);

  // Held to the end, so two simultaneous calls for one folder cannot both find it unwatched and
  // add it twice.
  std::lock_guard add(add_mu_);
  const std::string lp = core::LowerText(p);
  for (const auto& w : a_.Store().Settings().Watches) {
    // Names that differ only in letter case are the same folder only where
    // the file system says so; on a case-sensitive one they are two folders.
    if (w.Path == p || (core::LowerText(w.Path) == lp && SameFolder(w.Path, p))) return w;
  }

  store::Watch w;
  w.ID = Jobs::NewID();
  w.Path = p;
  w.Recursive = recursive;
  w.Patterns = std::string(patterns);
  w.Versions = versions;
  w.Added = a_.Now();
  if (!existing) {
    auto listed = listFolder(w);
    if (listed) {
      std::vector<store::FileState> states;
      states.reserve(listed->size());
      for (const auto& f : *listed) {
        store::FileState fs{f.size, f.mod, ""};
        // The hash serves to link a later version to this one and to recognise a file that was
        // only touched. Without it, the next change of size or time leads to a seal unless the
        // content has one already.
        if (versions && f.size < kBaselineHashLimit) {
          Sealer::HashSlot slot(a_.Sealer());
          if (auto fp = core::HashFile(f.path)) fs.Hash = fp->Hash;
        }
        states.push_back(std::move(fs));
      }
      // The folder's first state in one transaction, not one per file.
      (void)a_.Store().Atomically([&] {
        for (size_t i = 0; i < states.size(); ++i) a_.Store().SetWatchFile(w.ID, (*listed)[i].rel, states[i]);
      });
    }
  }
  // Added only after the baseline is stored; a pass that saw the watch earlier would take the
  // files already there for new ones.
  a_.Store().UpdateSettings([&](store::Settings& s) { s.Watches.push_back(w); });
  store::Event e;
  e.Kind = "added";
  e.Name = p;
  e.WatchID = w.ID;
  a_.Store().AddEvent(std::move(e));
  Trigger();
  return w;
}

bool Watcher::UpdateWatch(std::string_view id, const std::function<void(store::Watch&)>& change) {
  bool found = false;
  a_.Store().UpdateSettings([&](store::Settings& s) {
    for (auto& x : s.Watches)
      if (x.ID == id) {
        // The ID links the watch to its schedule, file states and status, so whatever `change`
        // does to it is undone.
        std::string keep = x.ID;
        change(x);
        x.ID = keep;
        found = true;
      }
  });
  Trigger();
  return found;
}

void Watcher::RemoveWatch(std::string_view id) {
  // The settings go first: a scan running at this moment checks them after its listing and clears
  // the entries it made. The schedule and its monitor are dropped by the next Step.
  a_.Store().UpdateSettings([&](store::Settings& s) { std::erase_if(s.Watches, [&](const store::Watch& w) { return w.ID == id; }); });
  a_.Store().DropWatchState(id);
  std::lock_guard lk(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) pending_.erase(it);
  if (auto it = status_.find(id); it != status_.end()) status_.erase(it);
  if (auto it = scanned_.find(id); it != scanned_.end()) scanned_.erase(it);
}

}  // namespace verimo::app
