/*
 * Writes jobs as JSON and caches the costly part of each: status counts and first proofs. Write
 * asks summary for that part and adds the job's own fields; Keep drops entries for jobs no longer
 * shown. mu_ guards just the cache map, and summaries do not change once stored.
 */
#include "ui/job_views.h"

#include <algorithm>

#include "app/verify.h"

namespace verimo::ui {

namespace {

void WriteBrief(base::JsonWriter& w, const store::Proof& p) {
  w.BeginObject()
      .Field("hash", p.Hash)
      .Field("name", p.Name)
      .Field("size", p.Size)
      .Field("mime", p.Mime)
      .Field("kind", p.Kind)
      .OmitEmpty("files", p.Files)
      .Field("status", p.Status)
      .OmitEmpty("error", p.Error)
      .OmitEmpty("errorMsg", p.ErrorMsg);
  if (p.Thumb) w.Field("thumb", true);
  w.EndObject();
}

}  // namespace

std::shared_ptr<const JobViews::Summary> JobViews::summary(app::App& a, const app::JobView& head) {
  store::Store& st = a.Store();
  // Taken before the records are read: a change meanwhile makes the next
  // request count again.
  const uint64_t stamp = st.ProofsStamp();
  {
    std::lock_guard lk(mu_);
    // Both must match: the stamp tells of changed records, the count of hashes added to the job
    // since.
    if (auto it = cache_.find(head.ID);
        it != cache_.end() && it->second->stamp == stamp && it->second->hashes == head.HashCount)
      return it->second;
  }
  auto s = std::make_shared<Summary>();
  s->stamp = stamp;
  std::map<std::string, int> counts;
  if (auto hashes = a.Jobs().Hashes(head.ID)) {
    s->hashes = hashes->size();
    // Statuses only: a large job's records are not read whole at every poll.
    counts = st.StatusCounts(*hashes);
    for (const auto& [status, n] : counts) s->total += n;
    std::vector<std::string> first;
    for (const auto& h : *hashes) {
      if (first.size() == kFirstProofs) break;
      first.push_back(h);
    }
    s->first = st.GetProofs(first);
  }
  base::JsonWriter c;
  c.BeginObject();
  for (const auto& [status, n] : counts) c.Field(status, n);
  c.EndObject();
  s->counts_json = c.str();
  base::JsonWriter b;
  b.BeginArray();
  for (const auto& p : s->first) WriteBrief(b, p);
  b.EndArray();
  s->brief_json = b.str();
  // The records were read without the lock, so two requests may build the same summary; the later
  // one stored wins, which costs only time.
  std::lock_guard lk(mu_);
  cache_.insert_or_assign(head.ID, s);
  return s;
}

void JobViews::Write(base::JsonWriter& v, app::App& a, const app::JobView& head, bool detailed) {
  const auto s = summary(a, head);
  v.BeginObject();
  head.WriteHead(v);
  if (detailed && head.Result) {
    v.Key("result");
    app::WriteVerifyResult(v, *head.Result);
  }
  v.Key("counts").Raw(s->counts_json);
  v.Field("proofsTotal", s->total);
  // Only the detailed form writes whole records, and at most kFirstProofs of them; proofsTotal can
  // be larger.
  if (detailed) {
    v.Key("proofs").BeginArray();
    for (const auto& p : s->first) p.WriteJson(v);
    v.EndArray();
  } else {
    v.Key("proofs").Raw(s->brief_json);
  }
  v.EndObject();
}

void JobViews::Keep(const std::vector<app::JobView>& shown) {
  std::lock_guard lk(mu_);
  // A summary erased here while Write is using it stays alive through the shared pointer Write
  // holds.
  std::erase_if(cache_, [&](const auto& e) {
    return std::none_of(shown.begin(), shown.end(), [&](const app::JobView& j) { return j.ID == e.first; });
  });
}

}  // namespace verimo::ui
