/*
 * Counts the server's events in memory and turns them into one text page on request. Plain totals
 * are atomics that callers raise without a lock, while everything split by code, route or
 * authority sits in maps guarded by mu_. The recording methods take that lock only for a few
 * additions; Render holds it while it formats the maps. A map entry comes into being with its
 * first event, so a labelled line is normally missing until something has been counted for it.
 * Nothing is stored, so the counters start from zero with each process.
 */
#include "sealserver/metrics.h"

#include "base/strings.h"

namespace verimo::sealserver {

void Metrics::SealRefused(std::string_view code, int64_t n) {
  std::lock_guard lock(mu_);
  refused_[std::string(code)] += n;
}

// Moves the request counter only. The outcome is a separate call to one of the three methods
// below, and the url must be the same text each time or the counts end up under two authorities.
void Metrics::StampRequested(const std::string& url) {
  std::lock_guard lock(mu_);
  stamps_[url].requested += 1;
}
void Metrics::StampGranted(const std::string& url) {
  std::lock_guard lock(mu_);
  stamps_[url].granted += 1;
}
// Each distinct reason becomes a line of its own in the output and stays for the life of the
// process, so reasons should come from a small fixed set.
void Metrics::StampRefused(const std::string& url, const std::string& reason) {
  std::lock_guard lock(mu_);
  stamps_[url].refused[reason] += 1;
}
void Metrics::StampFailed(const std::string& url) {
  std::lock_guard lock(mu_);
  stamps_[url].failed += 1;
}

namespace {

// A label value as the text format wants it.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Backslash and double quote get a backslash in front: a"b becomes a\"b. A raw newline would
    // end the sample line early, so it is written as the two characters \n, and the continue keeps
    // the raw one out.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

void Metrics::Request(std::string_view route, int status, double seconds) {
  std::lock_guard lock(mu_);
  requests_[{std::string(route), status}] += 1;
  Histogram& h = durations_[std::string(route)];
  // Buckets are cumulative: a request raises every bucket whose limit it does not exceed. One of
  // 0.03 s raises the seven from 0.05 to 10; one of 20 s raises none and shows only in count and
  // sum.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) h.counts[i] += 1;
  h.count += 1;
  h.sum += seconds;
}

std::string Metrics::Render(double lag, bool up, const std::map<std::string, double>& stampLag) const {
  std::string out;
  auto head = [&](const char* name, const char* type, const char* help) {
    out += base::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  // Six significant digits without trailing zeros, so the bucket limits come out as "0.0025" and
  // "10". The le labels must keep the same text between scrapes to remain the same series.
  auto num = [](double v) { return base::Sprintf("%.6g", v); };
  head("verimo_sealserver_seals_accepted_total", "counter", "New seals accepted and stored.");
  out += base::Sprintf("verimo_sealserver_seals_accepted_total %lld\n", static_cast<long long>(accepted_.load()));
  head("verimo_sealserver_seals_duplicate_total", "counter", "Seals sent again and answered from the database.");
  out += base::Sprintf("verimo_sealserver_seals_duplicate_total %lld\n", static_cast<long long>(duplicates_.load()));
  // Held from here to the end, so all the maps are shown as of one moment. The helpers above must
  // not lock mu_ themselves, as it is not recursive.
  std::lock_guard lock(mu_);
  head("verimo_sealserver_seals_refused_total", "counter", "Seals refused, by error code.");
  for (const auto& [code, n] : refused_)
    out += base::Sprintf("verimo_sealserver_seals_refused_total{code=\"%s\"} %lld\n", code.c_str(),
                         static_cast<long long>(n));
  head("verimo_sealserver_batches_closed_total", "counter", "Batches closed by this process.");
  out += base::Sprintf("verimo_sealserver_batches_closed_total %lld\n", static_cast<long long>(batches_closed_.load()));
  head("verimo_sealserver_batches_anchored_total", "counter", "Batches anchored by this process.");
  out += base::Sprintf("verimo_sealserver_batches_anchored_total %lld\n",
                       static_cast<long long>(batches_anchored_.load()));
  head("verimo_sealserver_anchoring_lag_seconds", "gauge", "Age of the oldest batch not anchored yet.");
  out += "verimo_sealserver_anchoring_lag_seconds " + num(lag) + "\n";
  // Every configured authority has its lines, counted or not yet.
  std::map<std::string, Stamps> stamps = stamps_;
  // Indexing adds a zeroed entry for an authority without any event yet. It is done on the copy,
  // because this method is const and reading the metrics must not change them.
  for (const auto& [url, _] : stampLag) stamps[url];
  if (!stamps.empty()) {
    // Writes one counter family with a line per authority; the lambda passed as value picks the
    // field to print.
    auto each = [&](const char* name, const char* help, auto value) {
      head(name, "counter", help);
      for (const auto& [url, s] : stamps)
        out += base::Sprintf("%s{authority=\"%s\"} %lld\n", name, Label(url).c_str(), static_cast<long long>(value(s)));
    };
    each("verimo_sealserver_stamps_requested_total", "Time-stamps asked of an authority.",
         [](const Stamps& s) { return s.requested; });
    each("verimo_sealserver_stamps_granted_total", "Time-stamps checked and kept.",
         [](const Stamps& s) { return s.granted; });
    each("verimo_sealserver_stamps_failed_total", "Time-stamps asked without an answer.",
         [](const Stamps& s) { return s.failed; });
    head("verimo_sealserver_stamps_refused_total", "counter", "Replies refused, by reason; never kept.");
    for (const auto& [url, s] : stamps)
      for (const auto& [reason, n] : s.refused)
        out += base::Sprintf("verimo_sealserver_stamps_refused_total{authority=\"%s\",reason=\"%s\"} %lld\n",
                             Label(url).c_str(), Label(reason).c_str(), static_cast<long long>(n));
    head("verimo_sealserver_stamp_lag_seconds", "gauge", "Age of the oldest batch without the authority's token.");
    // Goes through stampLag and not stamps, so an authority that has counts but no lag given by
    // the caller gets no line here.
    for (const auto& [url, l] : stampLag)
      out += base::Sprintf("verimo_sealserver_stamp_lag_seconds{authority=\"%s\"} %s\n", Label(url).c_str(),
                           num(l).c_str());
  }
  head("verimo_sealserver_database_up", "gauge", "Whether the database answered.");
  out += base::Sprintf("verimo_sealserver_database_up %d\n", up ? 1 : 0);
  head("verimo_sealserver_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& [key, n] : requests_)
    out += base::Sprintf("verimo_sealserver_requests_total{route=\"%s\",status=\"%d\"} %lld\n", key.first.c_str(),
                         key.second, static_cast<long long>(n));
  head("verimo_sealserver_request_duration_seconds", "histogram", "Time from a request's head to its answer.");
  for (const auto& [route, h] : durations_) {
    // The counts were made cumulative when recorded, so they are printed as they are; adding them
    // up here would count requests twice.
    for (size_t i = 0; i < kBuckets.size(); ++i)
      out += base::Sprintf("verimo_sealserver_request_duration_seconds_bucket{route=\"%s\",le=\"%s\"} %lld\n",
                           route.c_str(), num(kBuckets[i]).c_str(), static_cast<long long>(h.counts[i]));
    // The +Inf bucket takes in every request, slower than 10 s included, so it is the total count
    // and needs no slot in counts.
    out += base::Sprintf("verimo_sealserver_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %lld\n",
                         route.c_str(), static_cast<long long>(h.count));
    out += base::Sprintf("verimo_sealserver_request_duration_seconds_sum{route=\"%s\"} %s\n", route.c_str(),
                         num(h.sum).c_str());
    out += base::Sprintf("verimo_sealserver_request_duration_seconds_count{route=\"%s\"} %lld\n", route.c_str(),
                         static_cast<long long>(h.count));
  }
  return out;
}

}  // namespace verimo::sealserver
