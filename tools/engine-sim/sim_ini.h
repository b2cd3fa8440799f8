#pragma once

// A deliberately small INI reader for the simulated engine, which reads its
// own keys from the program's configuration file. The engine must not share
// code with the program it is loaded into, so it does not use the program's
// INI reader: "[section]" lines, "key = value" lines, ";" and "#" comments,
// surrounding quotes removed. Nothing else (no continuation lines, no
// references).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qor::engine_sim {

class SimIni {
 public:
  static SimIni Parse(std::string_view text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string String(std::string_view section, std::string_view key, std::string def) const;
  // true/false in the usual spellings (1, t, T, TRUE, true, True, ...); the
  // default for anything else.
  bool Bool(std::string_view section, std::string_view key, bool def) const;
  long long Int(std::string_view section, std::string_view key, long long def) const;

 private:
  std::map<std::string, std::map<std::string, std::string>, std::less<>> sections_;
};

}  // namespace qor::engine_sim
