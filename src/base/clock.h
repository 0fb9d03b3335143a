// Time as Unix milliseconds, from a clock that tests can replace. Every rule
// about seconds and hours (retry schedule, poll intervals, idle exit, watch
// settling) reads the time through a Clock so tests need no sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace verimo::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t NowMs() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that only moves when told to. Safe to read from many threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'760'000'000'000) : now_(start_ms) {}
  int64_t NowMs() const override { return now_.load(); }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

// The process-wide real clock.
std::shared_ptr<Clock> RealClock();

}  // namespace verimo::base
