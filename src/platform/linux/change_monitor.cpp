#include "platform/change_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace verimo::platform {
namespace {

// What can change a listing: entries appearing, going, being renamed,
// written or getting a new time, and the watched folder itself going away.
// Reads are not watched, so the watcher's own hashing raises nothing.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

class InotifyMonitor final : public ChangeMonitor {
 public:
  explicit InotifyMonitor(int fd) : fd_(fd) {}
  ~InotifyMonitor() override { ::close(fd_); }  // closing the instance drops every watch
  size_t Count() const override { return by_wd_.size(); }
  SyncResult Sync(const std::string& root, const std::vector<Folder>& folders, size_t allowed, bool* added) override;
  bool Drain(const std::function<bool(std::string_view, bool)>& relevant) override;
  intptr_t Waitable() const override { return fd_; }

 private:
  void DropAll();

  int fd_;
  std::vector<Folder> synced_;        // the folders of the last successful Sync
  std::map<int, std::string> by_wd_;  // watch descriptor -> relative folder
  // A watch vanished on its own (its folder was deleted); the next Sync
  // registers every folder again even if the list looks the same.
  bool stale_ = false;
};

void InotifyMonitor::DropAll() {
  for (const auto& [wd, rel] : by_wd_) ::inotify_rm_watch(fd_, wd);
  by_wd_.clear();
  synced_.clear();
}

ChangeMonitor::SyncResult InotifyMonitor::Sync(const std::string& root, const std::vector<Folder>& folders,
                                              size_t allowed, bool* added) {
  *added = false;
  if (!stale_ && !synced_.empty() && folders == synced_) return SyncResult::kOk;
  if (folders.size() > allowed) {
    DropAll();
    return SyncResult::kLimit;
  }
  std::map<int, std::string> next;
  for (const auto& f : folders) {
    const std::string path = f.rel.empty() ? root : (root == "/" ? "/" : root + "/") + f.rel;
    // Sub-folders are entered without following links, as the listing
    // does; the root may be reached through one.
    const uint32_t mask = kMask | (f.rel.empty() ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        DropAll();
        return SyncResult::kLimit;
      }
      if (f.rel.empty()) {
        DropAll();
        return SyncResult::kFailed;
      }
      continue;  // gone or closed meanwhile; its parent's event brings another listing
    }
    // The same folder under a new name keeps its descriptor; a descriptor
    // not held before is a folder whose events were not seen until now.
    if (!by_wd_.count(wd)) *added = true;
    next[wd] = f.rel;
  }
  for (const auto& [wd, rel] : by_wd_)
    if (!next.count(wd)) ::inotify_rm_watch(fd_, wd);
  by_wd_ = std::move(next);
  synced_ = folders;
  stale_ = false;
  return SyncResult::kOk;
}

bool InotifyMonitor::Drain(const std::function<bool(std::string_view, bool)>& relevant) {
  bool any = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        any = true;
      } else if (ev->mask & IN_IGNORED) {
        by_wd_.erase(ev->wd);
        stale_ = true;
        any = true;
      } else if (ev->len == 0 || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
        any = true;
      } else if (!any) {
        any = relevant(std::string_view(ev->name, ::strnlen(ev->name, ev->len)), (ev->mask & IN_ISDIR) != 0);
      }
    }
  }
  return any;
}

}  // namespace

std::unique_ptr<ChangeMonitor> ChangeMonitor::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyMonitor>(fd);
}

WakeUp::WakeUp() { h_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WakeUp::~WakeUp() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

void WakeUp::Notify() {
  if (h_ >= 0) (void)::eventfd_write(static_cast<int>(h_), 1);
}

void WakeUp::Wait(const std::vector<const ChangeMonitor*>& monitors, int64_t ms) {
  std::vector<pollfd> fds;
  fds.reserve(monitors.size() + 1);
  if (h_ >= 0) fds.push_back({static_cast<int>(h_), POLLIN, 0});
  for (const auto* m : monitors) fds.push_back({static_cast<int>(m->Waitable()), POLLIN, 0});
  // Without a wake-up descriptor the caller's flags are looked at now and then.
  if (h_ < 0) ms = std::min<int64_t>(ms, 250);
  int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
  if (r > 0 && h_ >= 0 && (fds[0].revents & POLLIN)) {
    eventfd_t v;
    (void)::eventfd_read(static_cast<int>(h_), &v);
  }
}

}  // namespace verimo::platform
