#include "tools/engine-sim/sim_ini.h"

#include <charconv>

namespace qor::engine_sim {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

SimIni SimIni::Parse(std::string_view text) {
  SimIni ini;
  std::string section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos) section = std::string(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!key.empty()) ini.sections_[section][std::string(key)] = std::string(value);
  }
  return ini;
}

std::optional<std::string> SimIni::Get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(std::string(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string SimIni::String(std::string_view section, std::string_view key, std::string def) const {
  auto v = Get(section, key);
  return v && !v->empty() ? *v : def;
}

bool SimIni::Bool(std::string_view section, std::string_view key, bool def) const {
  auto v = Get(section, key);
  if (!v) return def;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) return false;
  }
  return def;
}

long long SimIni::Int(std::string_view section, std::string_view key, long long def) const {
  auto v = Get(section, key);
  if (!v) return def;
  long long out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) return def;
  return out;
}

}  // namespace qor::engine_sim
