// Streaming a request body into code that reads a stream.
#pragma once

#include <functional>

#include "base/error.h"
#include "core/fingerprint.h"
#include "ui/http.h"

namespace verimo::ui {

// Runs `consume` on a thread of its own with a reader that yields the
// request's body as it arrives; nothing is buffered beyond the piece in
// hand. When `consume` returns early the rest of the body is not read. A
// body that fails to arrive is the reader's error. Returns what `consume`
// returned.
base::Status StreamBody(Request& r, const std::function<base::Status(core::Reader&)>& consume);

}  // namespace verimo::ui
