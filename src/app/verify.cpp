#include "app/verify.h"

namespace verimo::app {

void WriteVerifyResult(base::JsonWriter& w, const VerifyResult& r) {
  w.BeginObject().Field("verdict", r.Verdict).EndObject();
}

}  // namespace verimo::app
