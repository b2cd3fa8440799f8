#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

// The one error value of the code base. An empty Error means success.
// Wrapping keeps the cause so that callers can test for a known error
// through the chain (Is), while Text() gives the printed message, which is
// the wrapper's text directly followed by the cause's text.
//
// [[nodiscard]]: an error is returned, logged, or dropped with `(void)` and a
// comment that says why it may be dropped.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this text.
  static Error New(std::string text);
  // An error whose text is `prefix` followed directly by the cause's text,
  // keeping `cause` attached. Wrapping an empty cause yields `prefix` alone.
  static Error Wrap(std::string prefix, const Error& cause);
  // Like Wrap, but the printed text is given whole (for formats where the
  // cause does not come last).
  static Error WrapText(std::string text, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The full printed text ("" when empty).
  const std::string& Text() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;
  // True when this error or one of its causes is `target` (the very same
  // error value, as created by New/Wrap).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value beside its error, read with structured bindings:
//   auto [cfg, err] = New(...);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err{};
};

// Builds an error from a C++ exception caught at a library call site.
Error FromException(std::string_view prefix, const std::exception& e);
// Builds an error from errno-style codes ("open x: No such file or directory").
Error FromErrno(std::string_view op, std::string_view path, int errnum);

}  // namespace qor
