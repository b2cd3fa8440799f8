// The updater's state file reader on arbitrary text: it never crashes, and
// whatever it accepts comes back the same through the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver-manager/internal/updater/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qor::updater;
  auto [state, err] = DecodeUpdaterState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) return 0;
  auto [again, againErr] = DecodeUpdaterState(EncodeUpdaterState(state));
  if (againErr || !(again.Releases == state.Releases)) std::abort();
  return 0;
}
