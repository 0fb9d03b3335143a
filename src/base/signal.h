// A one-slot wake-up signal: any number of Notify calls before the waiter
// looks collapse into one wake-up. Waits end early on Notify or on a stop
// request, so loops that tick on a timeout quit at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace verimo::base {

class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to `timeout`; true when signalled (and clears the slot).
  bool WaitFor(std::stop_token st, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, st, timeout, [&] { return set_; });
    bool was = set_;
    set_ = false;
    return was;
  }
  // Clears the slot without waiting; true when it was set.
  bool TryTake() {
    std::lock_guard lk(mu_);
    bool was = set_;
    set_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace verimo::base
