// The queue sender: moves signed seals from the send queue to the seal
// server in batches and applies what comes back: the store's records, the
// proof files and the activity log. Its loop sends whenever it is woken
// (a seal queued, the server changed) and every 3 s.
//
//   app.Queue().Wake();                      // something was queued
//   auto seen = app.Queue().Sent();
//   app.Queue().WaitSent(seen, 250ms);       // until seals leave the queue
//   while (app.Queue().SendOnce()) {}        // tests: rounds by hand
//
// Locking: the apply gate lets the sender's batches of answers be applied
// beside each other (their seals are distinct) but never beside an answer
// from elsewhere (the poll, a refresh), each from its store step until its
// proof files are written; sent_mu_ guards the count of rings only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "store/store.h"
#include "wire/records.h"

namespace verimo::app {

class App;

class QueueSender {
 public:
  explicit QueueSender(App& app);
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;

  // Starts the loop thread.
  void Start();
  // Asks the loop to end and wakes whoever waits for sent seals; does not
  // wait. Called once the application quits.
  void Stop();
  // Waits for the loop to end.
  void Join();

  // Sends one batch; true asks for another round at once. With `applying`,
  // the accepted seals are applied on that thread while the next batch is
  // on its way (the thread of the batch before is joined first); without it
  // they are applied before this returns.
  bool SendOnce(std::jthread* applying = nullptr);
  // Wakes the loop for a round at once.
  void Wake() { kick_.Notify(); }

  // Applies a seal server's answer for one seal: its proof file, then its
  // record. `fromSubmit`: the answer to sending it.
  void ApplyBundle(std::string_view hash, const wire::Bundle& bundle, bool fromSubmit);
  // ApplyBundle for several seals at once (bundles[i] belongs to hashes[i]):
  // one store transaction for all records, then the proof files.
  void ApplyBundles(const std::vector<std::string>& hashes, const std::vector<const wire::Bundle*>& bundles,
                    bool fromSubmit);

  // Counts the times seals left the queue (sent or failed).
  uint64_t Sent() const;
  // Waits up to `step` (real time) until Sent() is no longer `seen`; true
  // when the application quits.
  bool WaitSent(uint64_t seen, std::chrono::milliseconds step);

 private:
  void loop(std::stop_token st);
  // A fresh capture time and signature; prev "-" also drops the seal's Prev.
  wire::SubmitItem resign(std::string_view prev, wire::SubmitItem item);
  void failProof(std::string_view hash, std::string_view code, std::string_view message);
  // The store's part of applying answers, in one durable transaction: the
  // seals leave the queue (with `dequeue`), the records take the bundles and
  // the events are logged. The records as changed; nullopt for unknown ones.
  std::vector<std::optional<store::Proof>> storeBundles(const std::vector<std::string>& hashes,
                                                        const std::vector<const wire::Bundle*>& bundles,
                                                        bool fromSubmit, bool dequeue);
  // The files' part: each proof file that exists gets its bundle.
  void writeBundleFiles(const std::vector<std::string>& hashes, const std::vector<const wire::Bundle*>& bundles);
  // Wakes the page and the waiting console when any record changed.
  void announceApplied(const std::vector<std::optional<store::Proof>>& updated);
  // Rings whoever waits for seals to leave the queue.
  void notifySent();

  App& a_;
  base::Signal kick_;
  // Answers from the server about the same seals are applied one after the
  // other, from the store step until the proof files are written: a record
  // and its proof file change together, so an older answer (a submit)
  // cannot overwrite a newer one (a poll) that arrives while it is being
  // written. The sender's own batches hold distinct seals: the next one's
  // store step goes on while the last one's files are written. Entered and
  // left by different threads (a sent batch's files are written by another
  // thread than the one that took it), so no mutex of the library.
  class ApplyGate {
   public:
    // For a batch the sender sent; waits while another answer is applied
    // or waits to be.
    void EnterSent();
    void LeaveSent();
    // For any other answer; waits until nothing else is applied.
    void EnterOther();
    void LeaveOther();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int sent_ = 0;           // sent batches being applied
    int others_waiting_ = 0;
    bool other_ = false;     // another answer being applied
  };
  ApplyGate gate_;
  mutable std::mutex sent_mu_;
  std::condition_variable sent_cv_;
  uint64_t sent_seq_ = 0;  // under sent_mu_
  // Whether the last request failed as a whole, so that seals wait out a
  // back-off. Touched only by the thread that sends.
  bool backing_off_ = false;
  std::jthread loop_;
};

}  // namespace verimo::app
