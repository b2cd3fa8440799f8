#include "libs/ini/text.h"

#include <array>

namespace qor::ini::text {

namespace {

// UTF-8 forms of the white-space code points above U+007F: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Valid UTF-8
// has one form per code point, so matching bytes equals decoding.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t SpacePrefix(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t SpaceSuffix(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimLeft(std::string_view s) {
  while (size_t n = SpacePrefix(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (size_t n = SpaceSuffix(s)) s.remove_suffix(n);
  return s;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when
// there is none (stray continuation byte, overlong form, surrogate, beyond
// U+10FFFF, cut short).
size_t Utf8Length(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool ActsOnTerminals(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

}  // namespace

std::string Shown(std::string_view line) {
  // The line's end, "\n" or "\r\n", stays as it came.
  std::string_view end;
  if (line.ends_with("\n")) {
    end = line.substr(line.size() - (line.ends_with("\r\n") ? 2 : 1));
    line.remove_suffix(end.size());
  }
  std::string out;
  out.reserve(line.size() + end.size());
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        AppendEscaped(out, line.substr(i, 1));
      } else {
        out += line[i];
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = Utf8Length(line.substr(i), cp);
    if (n == 0) {
      AppendEscaped(out, line.substr(i, 1));
      ++i;
    } else {
      if (ActsOnTerminals(cp)) {
        AppendEscaped(out, line.substr(i, n));
      } else {
        out.append(line.substr(i, n));
      }
      i += n;
    }
  }
  out.append(end);
  return out;
}

}  // namespace qor::ini::text
