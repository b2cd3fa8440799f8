#include "libs/base/log_mask.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qor::log {

namespace {

struct SecretName {
  std::string_view name;
  // Also recognised outside JSON (key:value, key=value): a short name like
  // "pc" would match ordinary words there.
  bool bare;
};

constexpr SecretName kNames[] = {
    {"usage_token", true}, {"carrier_code", true}, {"pin_code", true}, {"pairing_code", true}, {"pc", false},
};

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";
// The longest label of a PEM begin line looked at ("ENCRYPTED PRIVATE KEY"
// and the like are far shorter).
constexpr std::size_t kMaxPemLabel = 64;

// A part of the text to replace by the mask.
struct Span {
  std::size_t begin;
  std::size_t end;
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t SkipBlanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

std::size_t Backslashes(std::string_view t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && t[i + n] == '\\') ++n;
  return n;
}

// The end of a quoted value that starts at `begin` and was opened by a quote
// behind `level` backslashes (0 in JSON, 1 in JSON carried inside a JSON
// string, ...): the first quote behind at most `level` backslashes. The
// result is where those backslashes begin, so that they stay with the quote.
// Inside the value, quotes carry more backslashes than that. A value ending
// in an escaped backslash is hidden up to the next quote: too much rather
// than too little.
std::size_t QuotedEnd(std::string_view t, std::size_t begin, std::size_t level) {
  for (std::size_t i = begin; i < t.size(); ++i) {
    if (t[i] != '"') continue;
    std::size_t b = 0;
    while (b < i - begin && t[i - 1 - b] == '\\') ++b;
    if (b <= level) return i - b;
  }
  return t.size();
}

bool EndsBareValue(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ';': case '&':
    case '}': case ']': case ')': case '"': case '\'': case '\\':
      return true;
    default:
      return false;
  }
}

// The value behind the occurrence of `s.name` at `at`, when it is one.
bool ValueAfter(std::string_view t, std::size_t at, const SecretName& s, Span& out) {
  if (at > 0 && IsWordChar(t[at - 1])) return false;
  std::size_t i = at + s.name.size();
  const bool quoted = at > 0 && t[at - 1] == '"';
  if (quoted) {
    i += Backslashes(t, i);
    if (i >= t.size() || t[i] != '"') return false;
    ++i;
  } else if (!s.bare) {
    return false;
  } else if (i < t.size() && IsWordChar(t[i])) {
    return false;
  }
  i = SkipBlanks(t, i);
  if (i >= t.size() || !(t[i] == ':' || (!quoted && t[i] == '='))) return false;
  i = SkipBlanks(t, i + 1);
  if (i >= t.size()) return false;

  const std::size_t level = Backslashes(t, i);
  if (i + level < t.size() && t[i + level] == '"') {
    out.begin = i + level + 1;
    out.end = QuotedEnd(t, out.begin, level);
  } else if (level == 0 && t[i] == '\'') {
    out.begin = i + 1;
    const std::size_t close = t.find('\'', out.begin);
    out.end = close == std::string_view::npos ? t.size() : close;
  } else {
    out.begin = i;
    out.end = i;
    while (out.end < t.size() && !EndsBareValue(t[out.end])) ++out.end;
    const std::string_view v = t.substr(out.begin, out.end - out.begin);
    if (v == "null" || v == "true" || v == "false") return false;
  }
  return out.end > out.begin;
}

void FindValues(std::string_view t, std::vector<Span>& spans) {
  for (const SecretName& s : kNames) {
    for (std::size_t at = t.find(s.name); at != std::string_view::npos; at = t.find(s.name, at + 1)) {
      Span v{};
      if (ValueAfter(t, at, s, v)) spans.push_back(v);
    }
  }
}

void FindPrivateKeys(std::string_view t, std::vector<Span>& spans) {
  for (std::size_t at = t.find(kPemBegin); at != std::string_view::npos; at = t.find(kPemBegin, at + 1)) {
    const std::size_t label = at + kPemBegin.size();
    const std::size_t dashes = t.find(kPemDashes, label);
    if (dashes == std::string_view::npos || dashes - label > kMaxPemLabel) continue;
    if (!t.substr(label, dashes - label).ends_with(kPrivateKey)) continue;
    const std::size_t body = dashes + kPemDashes.size();
    const std::size_t end = t.find(kPemEnd, body);
    const Span s{body, end == std::string_view::npos ? t.size() : end};
    if (s.end > s.begin) spans.push_back(s);
  }
}

bool MayHoldSecrets(std::string_view t) {
  return t.find("_token") != std::string_view::npos || t.find("_code") != std::string_view::npos ||
         t.find("pc") != std::string_view::npos || t.find(kPrivateKey) != std::string_view::npos;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  if (!MayHoldSecrets(text)) return std::string(text);
  std::vector<Span> spans;
  FindValues(text, spans);
  FindPrivateKeys(text, spans);
  if (spans.empty()) return std::string(text);

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].begin;
    std::size_t end = spans[i].end;
    // Overlapping secrets (a key inside a masked value) become one mask.
    for (++i; i < spans.size() && spans[i].begin < end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(done, begin - done));
    out.append(kMask);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace qor::log
