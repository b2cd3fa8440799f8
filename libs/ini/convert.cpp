#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/ini/ini.h"

namespace qor::ini {

namespace {

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error IntError(std::string_view s, std::string_view what) {
  return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": " + std::string(what));
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", 60ULL * 1000 * 1000 * 1000},
    {"h", 3600ULL * 1000 * 1000 * 1000},
}};

constexpr uint64_t kOverflow = uint64_t{1} << 63;

// Duration texts quote like this: bytes outside printable ASCII as \xNN.
std::string DurationQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Room for the text as it mostly is: a long value is not copied again at
  // every doubling of the buffer.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error DurationError(std::string_view orig) { return Error::New("time: invalid duration " + DurationQuote(orig)); }

// Leading [0-9]*; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kOverflow / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kOverflow) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; past 63 bits further digits only lose precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kOverflow - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOverflow) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v/10^prec's fraction digits (no trailing zeros, no point when zero)
// in front of `out`, and returns v/10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Room for the text as it mostly is: a long value is not copied again at
  // every doubling of the buffer.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A well-formed multi-byte sequence is kept (C1 controls escaped);
    // a stray byte is shown as \xNN.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c > 0xF4) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += "\\u00";
      out += hex[static_cast<unsigned char>(s[i + 1]) >> 4];
      out += hex[static_cast<unsigned char>(s[i + 1]) & 0xF];
    } else {
      out.append(s.substr(i, len));
    }
    i += len - 1;
  }
  out += '"';
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "YES",
                                               "yes", "Yes", "y", "ON", "on", "On"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "NO",
                                                "no", "No", "n", "OFF", "off", "Off"};
  for (auto t : kTrue) {
    if (s == t) return {true, {}};
  }
  for (auto f : kFalse) {
    if (s == f) return {false, {}};
  }
  return {false, Error::New("parsing \"" + std::string(s) + "\": invalid syntax")};
}

Result<int64_t> ParseInt(std::string_view s0) {
  if (s0.empty()) return {0, IntError(s0, "invalid syntax")};
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, IntError(s0, "invalid syntax")};

  const std::string_view digits_with_prefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, IntError(s0, "invalid syntax")};
    }
    if (d >= base) return {0, IntError(s0, "invalid syntax")};
    if (n >= cutoff) return {0, IntError(s0, "value out of range")};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {0, IntError(s0, "value out of range")};
    n = n1;
  }
  if (underscores && !UnderscoreOK(digits_with_prefix)) return {0, IntError(s0, "invalid syntax")};

  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return {0, IntError(s0, "value out of range")};
  if (neg && n > limit) return {0, IntError(s0, "value out of range")};
  if (neg) return {n == limit ? INT64_MIN : -static_cast<int64_t>(n), {}};
  return {static_cast<int64_t>(n), {}};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {std::chrono::nanoseconds(0), {}};
  if (s.empty()) return {{}, DurationError(orig)};

  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return {{}, DurationError(orig)};
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return {{}, DurationError(orig)};
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      LeadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return {{}, DurationError(orig)};

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return {{}, Error::New("time: missing unit in duration " + DurationQuote(orig))};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) {
      return {{}, Error::New("time: unknown unit " + DurationQuote(u) + " in duration " + DurationQuote(orig))};
    }
    if (v > kOverflow / unit) return {{}, DurationError(orig)};
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of hours to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflow) return {{}, DurationError(orig)};
    }
    d += v;
    if (d > kOverflow) return {{}, DurationError(orig)};
  }
  if (neg) {
    return {std::chrono::nanoseconds(d == kOverflow ? INT64_MIN : -static_cast<int64_t>(d)), {}};
  }
  if (d > kOverflow - 1) return {{}, DurationError(orig)};
  return {std::chrono::nanoseconds(static_cast<int64_t>(d)), {}};
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  const int64_t d = dur.count();
  const bool neg = d < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  constexpr uint64_t kSecond = 1000ULL * 1000 * 1000;
  if (u < kSecond) {
    // Below a second the unit shrinks: "1.2ms", "3µs", "7ns".
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000 * 1000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace qor::ini
