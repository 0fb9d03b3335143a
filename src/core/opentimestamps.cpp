#include "core/opentimestamps.h"

namespace verimo::core::ots {

base::Result<std::string> Apply(const Op&, std::string_view) { return base::Fail("ots: unsupported"); }

Attestation Attestation::Pending(std::string uri) {
  Attestation a;
  a.Type = Kind::Pending;
  a.Tag = std::string(kPendingTag);
  a.Uri = std::move(uri);
  return a;
}
Attestation Attestation::Bitcoin(uint64_t height) {
  Attestation a;
  a.Type = Kind::Bitcoin;
  a.Tag = std::string(kBitcoinTag);
  a.Height = height;
  return a;
}
bool Attestation::operator<(const Attestation&) const { return false; }
bool Attestation::operator==(const Attestation&) const { return false; }

base::Result<Timestamp> Parse(std::string_view, std::string_view) { return base::Fail("ots: unsupported"); }
base::Result<std::string> Serialize(const Timestamp&) { return base::Fail("ots: unsupported"); }
base::Status Merge(Timestamp&, const Timestamp&) { return base::Fail("ots: unsupported"); }
std::vector<Reached> Attestations(const Timestamp&) { return {}; }
const Reached* EarliestBitcoin(const std::vector<Reached>&) { return nullptr; }
base::Result<Timestamp> Prefix(std::string_view, const std::vector<Op>&, Timestamp) {
  return base::Fail("ots: unsupported");
}
base::Result<std::string> FileBytes(const Digest&, const Timestamp&) { return base::Fail("ots: unsupported"); }
base::Result<DetachedFile> ParseFile(std::string_view) { return base::Fail("ots: unsupported"); }
bool MatchesMerkleRoot(std::string_view, std::string_view) { return false; }

}  // namespace verimo::core::ots
