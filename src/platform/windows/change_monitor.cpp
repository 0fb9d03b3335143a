#include "platform/change_monitor.h"

#include "platform/windows/win.h"

#include <algorithm>

namespace verimo::platform {
namespace {

// What can change a listing: entries appearing, going, being renamed,
// written or getting a new time. Reads are not watched, so the watcher's own
// hashing raises nothing.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

// One watch on the tree's root covers every folder of the tree (the
// system watches the sub-folders itself), so the tree costs one handle.
class DirectoryMonitor final : public ChangeMonitor {
 public:
  DirectoryMonitor() { ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~DirectoryMonitor() override {
    Close();
    if (ov_.hEvent) ::CloseHandle(ov_.hEvent);
  }
  size_t Count() const override { return dir_ ? synced_.size() : 0; }
  intptr_t Waitable() const override { return reinterpret_cast<intptr_t>(ov_.hEvent); }

  SyncResult Sync(const std::string& root, const std::vector<Folder>& folders, size_t allowed, bool* added) override {
    *added = false;
    if (dir_ && root == root_ && folders == synced_) return SyncResult::kOk;
    if (folders.size() > allowed) {
      Close();
      return SyncResult::kLimit;
    }
    const bool subtree = folders.size() > 1;
    if (!dir_ || root != root_ || subtree != subtree_) {
      Close();
      dir_ = win::Handle(::CreateFileW(win::Wide(root).c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
      root_ = root;
      subtree_ = subtree;
      if (!dir_ || !Arm()) {
        Close();
        return SyncResult::kFailed;
      }
      *added = true;
    } else if (folders.size() > synced_.size()) {
      // Folders found since the last listing were watched already (the
      // subtree is), but the caller cannot know their events were seen.
      *added = true;
    }
    synced_ = folders;
    return SyncResult::kOk;
  }

  bool Drain(const std::function<bool(std::string_view, bool)>& relevant) override {
    if (!dir_) return false;
    DWORD n = 0;
    if (!::GetOverlappedResult(dir_.h, &ov_, &n, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
      // The folder went away or the watch failed: a listing tells.
      Close();
      return true;
    }
    bool any = n == 0;  // the system's buffer overflowed: events were lost
    for (DWORD off = 0; !any && off + sizeof(FILE_NOTIFY_INFORMATION) <= n;) {
      const auto* fi = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_ + off);
      std::wstring_view rel(fi->FileName, fi->FileNameLength / sizeof(wchar_t));
      const auto slash = rel.find_last_of(L'\\');
      const std::string name = win::Narrow(slash == std::wstring_view::npos ? rel : rel.substr(slash + 1));
      const std::wstring full = win::Wide(root_) + L"\\" + std::wstring(rel);
      const DWORD attrs = ::GetFileAttributesW(full.c_str());
      const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
      // A folder that went carries no attributes any more; its files count.
      any = fi->Action == FILE_ACTION_REMOVED || fi->Action == FILE_ACTION_RENAMED_OLD_NAME
                ? true
                : relevant(name, folder);
      if (fi->NextEntryOffset == 0) break;
      off += fi->NextEntryOffset;
    }
    if (!Arm()) {
      Close();
      return true;
    }
    return any;
  }

 private:
  bool Arm() {
    ::ResetEvent(ov_.hEvent);
    return ::ReadDirectoryChangesW(dir_.h, buf_, sizeof buf_, subtree_, kFilter, nullptr, &ov_, nullptr) != 0;
  }
  void Close() {
    if (dir_) {
      ::CancelIoEx(dir_.h, &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(dir_.h, &ov_, &n, TRUE);
    }
    dir_.reset();
    synced_.clear();
  }

  win::Handle dir_;
  std::string root_;
  bool subtree_ = false;
  std::vector<Folder> synced_;
  OVERLAPPED ov_{};
  alignas(DWORD) char buf_[64 * 1024];
};

}  // namespace

std::unique_ptr<ChangeMonitor> ChangeMonitor::Create() {
  auto m = std::make_unique<DirectoryMonitor>();
  if (!m->Waitable()) return nullptr;
  return m;
}

WakeUp::WakeUp() { h_ = reinterpret_cast<intptr_t>(::CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

WakeUp::~WakeUp() {
  if (h_ && h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

void WakeUp::Notify() {
  if (h_ && h_ != -1) ::SetEvent(reinterpret_cast<HANDLE>(h_));
}

void WakeUp::Wait(const std::vector<const ChangeMonitor*>& monitors, int64_t ms) {
  std::vector<HANDLE> hs;
  const bool wake = h_ && h_ != -1;
  if (wake) hs.push_back(reinterpret_cast<HANDLE>(h_));
  for (const auto* m : monitors) {
    if (hs.size() == MAXIMUM_WAIT_OBJECTS) {
      ms = std::min<int64_t>(ms, 250);  // the rest are looked at now and then
      break;
    }
    hs.push_back(reinterpret_cast<HANDLE>(m->Waitable()));
  }
  if (!wake) ms = std::min<int64_t>(ms, 250);
  const DWORD wait = static_cast<DWORD>(std::clamp<int64_t>(ms, 0, INFINITE - 1));
  if (hs.empty()) {
    ::Sleep(wait);
    return;
  }
  // The wake-up event resets itself when it ends the wait.
  ::WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), FALSE, wait);
}

}  // namespace verimo::platform
