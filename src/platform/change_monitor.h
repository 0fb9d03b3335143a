// Change notification for one watched folder tree (inotify on Linux,
// ReadDirectoryChangesW on Windows). It only tells the folder watcher that
// something in the tree may have changed, so the watcher lists the folder at
// once instead of waiting for its timer; it never says what changed, and the
// watcher's listing stays the one source of truth. Events can be lost (queue
// overflow, network file systems), which is why the watcher still lists
// every tree on a long timer.
//
//   auto m = ChangeMonitor::Create();            // null: no notification to be had
//   m->Sync(root, folders, allowed, &added);     // watch exactly these folders
//   wake.Wait({m.get()}, ms); m->Drain(relevant);
//
// Not thread-safe: one thread (the watcher's loop) owns a monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace verimo::platform {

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

  // A monitor without watches; null when the system gives none.
  static std::unique_ptr<ChangeMonitor> Create();
  virtual ~ChangeMonitor() = default;  // every watch ends with the monitor

  // Folders watched now.
  virtual size_t Count() const = 0;

  // Makes the watched folders exactly `folders` of the tree at `root`,
  // holding at most `allowed` watches. Anything but kOk drops every watch.
  // `added` tells whether a folder got a watch it had not had: whatever
  // appeared in it between its listing and now raised no event, so the
  // caller lists the tree once more. Costs nothing when the folders are the
  // ones of the last call.
  virtual SyncResult Sync(const std::string& root, const std::vector<Folder>& folders, size_t allowed,
                          bool* added) = 0;

  // Reads every queued event without blocking. True when one may change
  // the listing: `relevant` decides for a named entry (its name, whether it
  // is a folder); events on the watched folders themselves, lost events
  // and vanished watches always count.
  virtual bool Drain(const std::function<bool(std::string_view name, bool folder)>& relevant) = 0;

  // What WakeUp::Wait waits on: a descriptor or a handle.
  virtual intptr_t Waitable() const = 0;
};

// A wake-up for the loop that owns the monitors: any number of Notify calls
// (from any thread) before the loop waits collapse into one.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  void Notify();
  // Returns when Notify was called (the call is used up), one of
  // `monitors` has events queued, or `ms` milliseconds have passed.
  void Wait(const std::vector<const ChangeMonitor*>& monitors, int64_t ms);

 private:
  intptr_t h_ = -1;  // an eventfd, or an event handle on Windows
};

}  // namespace verimo::platform
