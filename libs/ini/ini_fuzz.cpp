// Feeds arbitrary bytes to the INI loader as a configuration file would
// reach it, then reads every key the way the configuration does: expanded,
// converted, and through the default-writing readers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A configuration larger than the loader's cap never reaches the parser.
  if (size > qor::ini::kMaxFileSize) return -1;
  std::vector<std::uint8_t> bytes(data, data + size);
  auto [f, err] = qor::ini::LoadSources({}, bytes);
  if (err) return 0;
  for (const auto& sectionName : f->SectionStrings()) {
    auto& section = f->Section(sectionName);
    (void)section.Comment();
    for (const auto& keyName : section.KeyStrings()) {
      auto& key = section.Key(keyName);
      (void)key.Comment();
      // The conversions' errors are the point of calling them here, not a
      // fault: only a crash or a hang is. A value is expanded once for all
      // three (Bool, Int and Duration are these conversions of String):
      // expanding a value that refers to itself is the costly part of a
      // read, and repeating it only slowed every input down.
      const std::string value = key.String();
      (void)qor::ini::ParseBool(value);  // fuzzing: any verdict is fine, crashes are not
      (void)qor::ini::ParseInt(value);  // fuzzing: any verdict is fine, crashes are not
      (void)qor::ini::ParseDuration(value);  // fuzzing: any verdict is fine, crashes are not
      // The default-writing readers go through Bool, Int and Duration.
      (void)key.MustString("d");
      (void)key.MustBool(true);
      (void)key.MustInt(7);
      (void)key.MustDuration(std::chrono::seconds(1));
      (void)qor::ini::FormatDuration(key.MustDuration());
    }
    // A lookup through the parent sections ("a.b" for "a.b.c").
    (void)section.GetKey(sectionName);
  }
  return 0;
}
