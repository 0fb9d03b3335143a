// Real-time bounds in tests.
//
// A sanitizer build runs every access many times slower and on a machine
// whose load nobody controls, so a bound that the normal build keeps with
// room to spare fails there by luck. Tests check such bounds only when
// kRealTimeBounds is true (the normal build); the sanitizer builds run the
// same connections and the same work and check only the outcome.
#pragma once

namespace verimo::testutil {

#ifdef VERIMO_SANITIZED
inline constexpr bool kRealTimeBounds = false;
#else
inline constexpr bool kRealTimeBounds = true;
#endif

}  // namespace verimo::testutil
