#include "core/fingerprint.h"

#include <nlohmann/json.hpp>

namespace verimo::core {

struct Hasher::State {};
Hasher::Hasher() : s_(std::make_unique<State>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
size_t Hasher::Write(const void*, size_t n) { return n; }
int64_t Hasher::Size() const { return 0; }
Fingerprint Hasher::Sum() const { return {}; }
Hasher NewHasher() { return Hasher(); }
void Fingerprint::WriteJson(base::JsonWriter&) const {}
base::Result<size_t> FdReader::Read(void*, size_t) { return base::Fail("not implemented"); }
base::Result<Fingerprint> HashReader(Reader&, const ProgressFn&, const CancelFn&) { return base::Fail("not implemented"); }
base::Result<Fingerprint> HashFile(const std::string&, const ProgressFn&) { return base::Fail("not implemented"); }
void PathStep::WriteJson(base::JsonWriter&) const {}
base::Result<PathStep> PathStepFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
base::Result<std::vector<PathStep>> PathStepsFromJson(const nlohmann::json&) { return base::Fail("not implemented"); }
Digest MerkleRootRaw(const std::vector<Digest>&) { return {}; }
base::Result<std::string> MerkleRoot(const std::vector<std::string>&) { return base::Fail("not implemented"); }
base::Result<std::string> FoldPath(std::string_view, const std::vector<PathStep>&) { return base::Fail("not implemented"); }
Digest SHA256(std::string_view) { return {}; }
std::string SHA256Hex(std::string_view) { return {}; }

}  // namespace verimo::core
