// Feeds arbitrary bytes to the image analysis: any input must end in an
// error or a sound result.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = verimo::imaging::Analyse(std::span<const std::uint8_t>(data, size));
  if (r) {
    if (r->VFP.size() != 64 || r->ThumbJPEG.size() < 4) __builtin_trap();
  } else if (r.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
