#include "app/change_monitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace verimo::app {
namespace {

// What can change a listing: entries appearing, going, being renamed,
// written or getting a new time, and the watched folder itself going away.
// Reads are not watched, so the watcher's own hashing raises nothing.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

}  // namespace

std::unique_ptr<ChangeMonitor> ChangeMonitor::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ChangeMonitor>(new ChangeMonitor(fd));
}

ChangeMonitor::~ChangeMonitor() { ::close(fd_); }

void ChangeMonitor::DropAll() {
  for (const auto& [wd, rel] : by_wd_) ::inotify_rm_watch(fd_, wd);
  by_wd_.clear();
  synced_.clear();
}

ChangeMonitor::SyncResult ChangeMonitor::Sync(const std::string& root, const std::vector<Folder>& folders,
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

bool ChangeMonitor::Drain(const std::function<bool(std::string_view, bool)>& relevant) {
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

}  // namespace verimo::app
