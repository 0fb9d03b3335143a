// The development seal server's request bodies: submissions, verification
// questions and identity claims, against a service on an in-memory
// database. The first byte chooses the route. Every body gets an answer
// with a status and a JSON body; a server error (500) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sealserver/service.h"
#include "sealserver/store.h"

using namespace verimo;

namespace {
sealserver::Service* g_service = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto st = sealserver::Store::Open(":memory:");
  if (!st) __builtin_trap();
  sealserver::Options opt;
  opt.network = "casper";
  opt.publicURL = "http://127.0.0.1:1";
  // Domain checks never leave the process.
  opt.fetch = [](const std::string&) -> base::Result<std::string> { return base::Fail("no network in the fuzzer"); };
  g_service = new sealserver::Service(std::move(*st), std::move(opt));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  sealserver::Reply r;
  switch (data[0] % 7) {
    case 0: r = g_service->SubmitBatch(body); break;
    case 1: r = g_service->Verify(body); break;
    case 2: r = g_service->VerifyBatch(body); break;
    case 3: r = g_service->SetIdentity(body); break;
    case 4: r = g_service->VerifyDomain(body); break;
    case 5: r = g_service->Proof(body); break;
    case 6: r = g_service->Versions(body); break;
  }
  if (r.status < 200 || r.status >= 500) __builtin_trap();
  if (r.type == "application/json" && nlohmann::json::parse(r.body, nullptr, false).is_discarded()) __builtin_trap();
  // Closing batches now and then lets later submissions meet sealed state.
  if (data[0] == 0xff) (void)g_service->SealBatch();
  return 0;
}
