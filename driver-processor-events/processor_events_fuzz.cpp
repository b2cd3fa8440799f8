// Arbitrary bytes through the engine event decoder, as they arrive from an
// engine, and the promises a decoded event makes: encoding it and decoding
// the text gives the same event, the encoding is stable, and every argument
// reads through the typed getters without trouble.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver-processor-events/processor_events.h"

namespace pe = qor::processor_events;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Argument texts come from the engine as well.
  (void)pe::ParseMapString(text);
  (void)pe::ParseBool(text);
  (void)pe::ParseInt(text);

  auto decoded = pe::Decode(text);
  if (decoded.err) return 0;
  const pe::Event& e = decoded.value;
  (void)pe::CodeString(e.Code);
  if (e.Args) {
    for (const auto& [key, value] : *e.Args) {
      (void)e.GetStringArg(key);
      (void)e.GetBoolArg(key);
      (void)e.GetIntArg(key);
      auto m = e.GetMapStringArg(key);
      if (!m.present) std::abort();
    }
  }

  std::string encoded = pe::Encode(e);
  auto again = pe::Decode(encoded);
  if (again.err) std::abort();
  if (!(again.value == e)) std::abort();
  if (pe::Encode(again.value) != encoded) std::abort();
  return 0;
}
