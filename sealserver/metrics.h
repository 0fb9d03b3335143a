// The seal server's counters for operators, written in Prometheus' text
// format at /metrics. Each process counts its own; a scraper adds them up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace verimo::sealserver {

class Metrics {
 public:
  void SealAccepted(int64_t n = 1) { accepted_ += n; }
  void SealDuplicate(int64_t n = 1) { duplicates_ += n; }
  void SealRefused(std::string_view code, int64_t n = 1);
  void BatchClosed() { batches_closed_ += 1; }
  void BatchAnchored() { batches_anchored_ += 1; }
  // Time-stamps asked of an authority (its shown address), and how each
  // ended: granted and kept, refused (a reply that failed a check, by
  // reason), failed (no reply).
  void StampRequested(const std::string& url);
  void StampGranted(const std::string& url);
  void StampRefused(const std::string& url, const std::string& reason);
  void StampFailed(const std::string& url);
  // One answered request of `route` (a fixed name, never request text).
  void Request(std::string_view route, int status, double seconds);

  // Everything counted so far; `anchoringLagSeconds` is the age of the
  // oldest batch still waiting for its anchoring (0 when none waits), and
  // `databaseUp` whether the database answered just now.
  // `stampLagSeconds`: per authority, the age of the oldest batch without
  // its token.
  std::string Render(double anchoringLagSeconds, bool databaseUp,
                     const std::map<std::string, double>& stampLagSeconds = {}) const;

  static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   10};

 private:
  struct Histogram {
    std::array<int64_t, kBuckets.size()> counts{};
    int64_t count = 0;
    double sum = 0;
  };
  std::atomic<int64_t> accepted_{0}, duplicates_{0}, batches_closed_{0}, batches_anchored_{0};
  mutable std::mutex mu_;
  std::map<std::string, int64_t> refused_;                       // by code
  std::map<std::pair<std::string, int>, int64_t> requests_;      // by route and status
  std::map<std::string, Histogram> durations_;                   // by route
  struct Stamps {
    int64_t requested = 0, granted = 0, failed = 0;
    std::map<std::string, int64_t> refused;  // by reason
  };
  std::map<std::string, Stamps> stamps_;  // by authority
};

}  // namespace verimo::sealserver
