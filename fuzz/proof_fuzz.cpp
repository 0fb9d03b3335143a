// What the seal server sends and what proof files carry: bundles, batch
// answers, the other answer records, manifests with their paths, and
// whole proof files. The first byte chooses the reader; the rest is its
// input. A decoded value is written out again and must decode once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/json_read.h"
#include "core/bundle_check.h"
#include "core/manifest.h"
#include "store/proof.h"
#include "wire/json_slice.h"
#include "wire/records.h"

using namespace verimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned which = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {  // a bundle, and the checks run on it
      auto b = wire::ParseBundle(text);
      if (b) {
        // Raw is the value as received, without the white space around it.
        const size_t first = text.find_first_not_of(" \t\r\n");
        const size_t last = text.find_last_not_of(" \t\r\n");
        if (b->Raw != text.substr(first, last - first + 1)) __builtin_trap();
        (void)core::CheckBundle(wire::FieldsOf(*b));
      }
      break;
    }
    case 1: {  // a batch answer for three seals
      auto r = api::DecodeBatchAnswer(text, 200, {"a", "b", "c"});
      if (r && r->size() != 3) __builtin_trap();
      break;
    }
    case 2: {  // the raw-bytes slicer on its own
      if (auto m = wire::MemberBytes(text, "results")) {
        if (m->data() < text.data() || m->data() + m->size() > text.data() + text.size()) __builtin_trap();
        (void)wire::ElementBytes(*m);
      }
      (void)wire::ElementBytes(text);
      break;
    }
    case 3: {  // the other answer records
      auto j = base::ParseJson(text);
      if (!j) break;
      (void)wire::LiteFromJson(*j);
      (void)wire::IdentityFromJson(*j);
      (void)wire::SimilarFromJson(*j);
      (void)wire::SubmitItemFromJson(*j);
      break;
    }
    case 4: {  // a manifest and its paths
      auto m = core::ParseManifest(text);
      if (m) {
        (void)m->Hash();
        for (const auto& f : m->Files) (void)core::NormPath(f.P);
      }
      (void)core::NormPath(text);
      (void)core::NFC(text);
      break;
    }
    case 5: {  // a whole proof file
      auto f = store::DecodeProofFile(text);
      if (f) {
        auto again = store::DecodeProofFile(store::EncodeProofFile(*f));
        if (!again) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
