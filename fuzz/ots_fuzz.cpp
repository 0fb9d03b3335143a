// What an OpenTimestamps calendar answers and what proof files carry: the
// serialized timestamp of a digest, and whole .ots files. The first byte
// chooses the reader; the rest is its input. Whatever reads is written out
// again and must read back to the same bytes, merge with itself without
// change, and walk to its attestations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/opentimestamps.h"

using namespace verimo;
namespace ots = core::ots;

namespace {

void RoundTrip(const ots::Timestamp& t) {
  auto bytes = ots::Serialize(t);
  if (!bytes) __builtin_trap();  // a parsed tree is never empty
  auto again = ots::Parse(*bytes, t.Msg);
  if (!again) __builtin_trap();
  auto merged = *again;
  if (!ots::Merge(merged, t)) __builtin_trap();
  auto mergedBytes = ots::Serialize(merged);
  if (!mergedBytes || *mergedBytes != *bytes) __builtin_trap();
  auto all = ots::Attestations(t);
  for (const auto& r : all) {
    if (r.Commitment.empty()) __builtin_trap();
  }
  (void)ots::EarliestBitcoin(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned which = data[0] % 2;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {  // a calendar's answer for a batch root
      const core::Digest root = core::SHA256("batch root");
      auto t = ots::Parse(in, std::string_view(reinterpret_cast<const char*>(root.data()), root.size()));
      if (t) RoundTrip(*t);
      break;
    }
    case 1: {  // a whole .ots file
      auto f = ots::ParseFile(in);
      if (f) {
        RoundTrip(f->Stamp);
        auto bytes = ots::FileBytes(f->FileDigest, f->Stamp);
        if (!bytes || !ots::ParseFile(*bytes)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
