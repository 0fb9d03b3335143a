// Random bytes from the kernel's cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace verimo::base {

// Fills `buf` with `n` random bytes; aborts the process when the kernel
// cannot provide them (nothing sensible can go on without randomness).
void RandomBytes(void* buf, size_t n);
// `n` random bytes as 2n lower-case hex characters.
std::string RandomHex(size_t n);

}  // namespace verimo::base
