// Request bodies come from any local program: binding must answer every one
// with a record that keeps the rules, or with the one binding error, and
// never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver-manager/internal/api/controller/controller.h"

namespace {

void Check(bool rule) {
  if (!rule) std::abort();
}

const char* const kInvalid = "json and/or data is not valid";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  namespace api = qor::api;

  if (auto [r, err] = api::BindRegisterRequest(body); err) {
    Check(err.Text() == kInvalid);
  } else {
    Check(!r.DeviceId.empty());
  }
  if (auto [r, err] = api::BindPairRequest(body); err) {
    Check(err.Text() == kInvalid);
  } else {
    Check(!r.PairingCode.empty());
  }
  if (auto [r, err] = api::BindRenewRequest(body); err) {
    Check(err.Text() == kInvalid);
  }
  if (auto [r, err] = api::BindUsageTokenRequest(body); err) {
    Check(err.Text() == kInvalid);
  } else {
    Check(!r.PinCode.empty() && r.Consent);
  }
  return 0;
}
