#pragma once

#include <concepts>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "libs/base/error.h"

// The process-wide standard log. Every line starts with the local date and
// time ("2026/12/16 06:01:01 "), then, in debug mode, the short source file
// and line ("manager.cpp:42: "), then the text, with its secrets masked
// (log_mask.h). Lines are written whole, from any thread.
//
//   QLOG("[Manager] Signal", name, "received, exiting...");  // blanks between
//   QFATAL("[UI][Init] Impossible d'initialiser le Manager :", err);  // no blanks, exit 1
#define QLOG(...) ::qor::log::Println(::qor::log::Location::Here(), __VA_ARGS__)
#define QFATAL(...) ::qor::log::Fatal(::qor::log::Location::Here(), __VA_ARGS__)

namespace qor::log {

// Where a line was written from. std::source_location is missing from
// Clang 14 with libstdc++ 12, so the compiler built-ins stand in for it.
struct Location {
  const char* file = "";
  unsigned line = 0;
  static constexpr Location Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return Location{file, line};
  }
  const char* file_name() const { return file; }
  unsigned line_no() const { return line; }
};

// Where whole lines go (each ends with a line feed).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Redirects the standard log; nullptr goes back to standard error.
void SetOutput(std::shared_ptr<Sink> sink);
// Adds "file.cpp:123: " to every line.
void SetShortFile(bool on);
bool ShortFile();

// Writes one line made of `text`.
void Output(const Location& loc, std::string_view text);

namespace detail {
inline void Append(std::string& out, std::string_view s) { out += s; }
inline void Append(std::string& out, const char* s) { out += s; }
inline void Append(std::string& out, const std::string& s) { out += s; }
inline void Append(std::string& out, const Error& e) { out += e.Text(); }
inline void Append(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void Append(std::string& out, char c) { out += c; }
template <class T>
  requires std::is_arithmetic_v<T>
void Append(std::string& out, T v) {
  out += std::to_string(v);
}
template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view>)
void Append(std::string& out, const T& v) {
  std::ostringstream os;
  os << v;
  out += os.str();
}
}  // namespace detail

// Operands joined with single blanks.
template <class... A>
std::string JoinBlank(const A&... a) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : void(out += ' '), detail::Append(out, a)), ...);
  return out;
}

// Operands concatenated without blanks.
template <class... A>
std::string Concat(const A&... a) {
  std::string out;
  (detail::Append(out, a), ...);
  return out;
}

template <class... A>
void Println(const Location& loc, const A&... a) {
  Output(loc, JoinBlank(a...));
}

// Writes the concatenated message, then ends the process with status 1.
[[noreturn]] void FatalText(const Location& loc, std::string_view text);

template <class... A>
[[noreturn]] void Fatal(const Location& loc, const A&... a) {
  FatalText(loc, Concat(a...));
}

// The line prefix for `now`, as written in front of every line.
std::string Timestamp();

}  // namespace qor::log
