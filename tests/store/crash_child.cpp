// Changes a store in a loop until it is killed: settings, proofs, proof
// files, the queue, events and the watch state all move on with a sequence
// number, the database's part in one transaction per round. After each
// round has returned it prints that number on a line of its own, so the
// killer knows what must have survived.
//
//   store_crash_child DIR
//   store_crash_child --open-only DIR   (opens and closes the store: an import)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "store/store.h"

using namespace verimo;

namespace {

std::string H(long n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064lx", n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const bool open_only = argc == 3 && std::string(argv[1]) == "--open-only";
  if (argc != 2 && !open_only) {
    std::fprintf(stderr, "usage: store_crash_child [--open-only] DIR\n");
    return 2;
  }
  auto opened = store::Store::Open(argv[argc - 1]);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto& s = **opened;
  if (open_only) {
    s.Close();
    return 0;
  }
  long seq = 0;
  std::string name = s.Settings().SignerName;
  if (!name.empty()) seq = std::stol(name);
  for (;;) {
    ++seq;
    s.UpdateSettings([&](store::Settings& x) {
      x.SignerName = std::to_string(seq);
      if (x.Watches.size() < 3) x.Watches.push_back({.ID = H(seq).substr(48), .Path = "/w"});
      x.Watches[seq % x.Watches.size()].Sealed = seq;
    });
    store::Proof p{.Hash = H(seq), .Name = "file " + std::to_string(seq), .Kind = 2, .Status = "queued",
                   .Source = "manual"};
    p.Label = std::string(seq % 200, 'x');  // records grow and shrink
    // Every other round a transaction of its own per change.
    auto round = [&] {
      s.PutProof(p);
      s.UpdateProof(H(seq / 2 + 1), [&](store::Proof& q) { q.Status = "sealed"; q.TxHash = H(seq); });
      wire::SubmitItem it;
      it.Hash = H(seq);
      it.Kind = 2;
      it.Signature = "sig";
      (void)s.Enqueue({it});
      if (s.QueueLen() > 40) s.QueueRemove(H(seq - 40));
      s.QueueRetryLater(H(seq), "offline");
      s.AddEvent({.Kind = "sealed", .Name = std::to_string(seq), .Hash = H(seq)});
      s.SetWatchFile("w", "f" + std::to_string(seq % 64), {.Size = seq, .Mod = seq});
      if (seq % 50 == 0) s.DropWatchState("w");
    };
    if (seq % 2 == 0) {
      if (!s.Atomically(round)) return 1;
    } else {
      round();
    }
    store::ProofFile f;
    f.File = {.Name = p.Name, .Hash = H(seq % 8)};
    (void)s.WriteProofFile(f);
    if (!s.Flush()) return 1;
    std::string line = std::to_string(seq) + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 1;
  }
}
