// key.json: the device key, its private scalar protected for this user and
// machine (platform Protect), its public half and device ID for reference.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/device_key.h"

namespace verimo::store {

struct KeyFile {
  int V = 1;
  bool Protected = true;  // stored as "dpapi": d is a protected blob; false: d is the raw scalar
  std::string D;        // standard base64 with padding
  std::string X;        // base64url without padding, not read back
  std::string Y;        // base64url without padding, not read back
  std::string DeviceID; // 32 hex characters
  int64_t Created = 0;  // Unix ms

  void WriteJson(base::JsonWriter& w) const;
};

// Loads the key from `path`, or makes, protects and writes a new one when
// the file is missing, is not JSON or has no scalar. A key that exists but
// cannot be opened is never overwritten: that is an error, as are a scalar
// that is not base64 or not a valid key, and a device ID that does not match.
base::Result<core::Key> LoadOrCreateKey(const std::string& path, int64_t now_ms);

}  // namespace verimo::store
