// Change notification for one watched folder tree (Linux inotify). It only
// tells the folder watcher that something in the tree may have changed, so
// the watcher lists the folder at once instead of waiting for its timer; it
// never says what changed, and the watcher's listing stays the one source of
// truth. Events can be lost (queue overflow, network file systems), which is
// why the watcher still lists every tree on a long timer.
//
//   auto m = ChangeMonitor::Create();            // null: no inotify instance
//   m->Sync(root, folders, allowed, &added);     // watch exactly these folders
//   poll(m->Fd(), POLLIN) ... m->Drain(relevant);
//
// Not thread-safe: one thread (the watcher's loop) owns a monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace verimo::app {

class ChangeMonitor {
 public:
  // One folder of a tree: "" for the root, else its path relative to the
  // root ("/" separated), with the identity it had when it was listed.
  struct Folder {
    std::string rel;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Folder&) const = default;
  };
  enum class SyncResult {
    kOk,
    kLimit,   // the per-user watch limit (or the caller's allowance) is reached
    kFailed,  // the root folder cannot be watched
  };

  // A monitor without watches; null when no inotify instance can be made.
  static std::unique_ptr<ChangeMonitor> Create();
  ~ChangeMonitor();  // closing the instance drops every watch
  ChangeMonitor(const ChangeMonitor&) = delete;
  ChangeMonitor& operator=(const ChangeMonitor&) = delete;

  // Readable when events are queued.
  int Fd() const { return fd_; }
  // Folders watched now.
  size_t Count() const { return by_wd_.size(); }

  // Makes the watched folders exactly `folders` of the tree at `root`,
  // holding at most `allowed` watches. Anything but kOk drops every watch.
  // `added` tells whether a folder got a watch it had not had: whatever
  // appeared in it between its listing and now raised no event, so the
  // caller lists the tree once more. Costs nothing when the folders are the
  // ones of the last call.
  SyncResult Sync(const std::string& root, const std::vector<Folder>& folders, size_t allowed, bool* added);

  // Reads every queued event without blocking. True when one may change
  // the listing: `relevant` decides for a named entry (its name, whether it
  // is a folder); events on the watched folders themselves, lost events
  // and vanished watches always count.
  bool Drain(const std::function<bool(std::string_view name, bool folder)>& relevant);

 private:
  explicit ChangeMonitor(int fd) : fd_(fd) {}
  void DropAll();

  int fd_;
  std::vector<Folder> synced_;        // the folders of the last successful Sync
  std::map<int, std::string> by_wd_;  // watch descriptor -> relative folder
  // A watch vanished on its own (its folder was deleted); the next Sync
  // registers every folder again even if the list looks the same.
  bool stale_ = false;
};

}  // namespace verimo::app
