#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

namespace result_internal {
// Out of line so that the header needs no <cstdio>.
[[noreturn]] void DieOnValueOfFailure(const Error& err);
// A success built through the error constructor: fatal in debug builds, a
// failure with this text (and a line on standard error) otherwise, so that
// the mistake never passes for a success.
Error EmptyErrorGiven();
}  // namespace result_internal

// A value beside its error. The house reads both at once with structured
// bindings and checks the error next:
//   auto [cfg, err] = New(...);
//   if (err) return err;
// The binding gives the value unchecked: on a failure it is a default value
// (or whatever the callee left there), never to be used. Every other read of
// the value goes through value(), which is checked: read on a failure, it
// prints the error's text on standard error and aborts, in every build type.
// value_or() gives a fallback instead.
//
// Built from a value (success), from a non-empty Error (failure), or from
// both, as in `return {value, err}` and `return {{}, err}`, where an empty
// `err` means success.
//
// `err` stays a public member: callers and callees read and set it directly.
template <class T>
class [[nodiscard]] Result {
 public:
  // A success holding a default value, for a callee that fills its result
  // step by step (`Result<T> r; ... r.err = ...; return r;`).
  Result() = default;
  // The value is built in place from what the caller gives (`{}` gives T{}),
  // as the plain struct used to: no moved-from temporary, and nothing that
  // copy-initialisation of T would refuse.
  template <class U = T>
    requires std::is_convertible_v<U&&, T> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : value_(std::forward<U>(value)) {}
  Result(Error error) : err(std::move(error)) {
    if (!err) err = result_internal::EmptyErrorGiven();
  }
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  Result(U&& value, Error error) : value_(std::forward<U>(value)), err(std::move(error)) {}

  bool ok() const { return !err; }

  T& value() & {
    if (err) result_internal::DieOnValueOfFailure(err);
    return value_;
  }
  const T& value() const& {
    if (err) result_internal::DieOnValueOfFailure(err);
    return value_;
  }
  // By value, not T&&: `for (auto& x : F().value())` must not dangle.
  T value() && {
    if (err) result_internal::DieOnValueOfFailure(err);
    return std::move(value_);
  }

  T value_or(T fallback) const& {
    if (err) return fallback;
    return value_;
  }
  T value_or(T fallback) && {
    if (err) return fallback;
    return std::move(value_);
  }

  // The tuple protocol behind structured bindings; the value unchecked.
  template <std::size_t I>
  friend auto& get(Result& r) {
    if constexpr (I == 0) {
      return r.value_;
    } else {
      return r.err;
    }
  }
  template <std::size_t I>
  friend const auto& get(const Result& r) {
    if constexpr (I == 0) {
      return r.value_;
    } else {
      return r.err;
    }
  }
  template <std::size_t I>
  friend auto&& get(Result&& r) {
    if constexpr (I == 0) {
      return std::move(r.value_);
    } else {
      return std::move(r.err);
    }
  }

 private:
  T value_{};

 public:
  Error err{};
};

// Builds an error from a C++ exception caught at a library call site.
Error FromException(std::string_view prefix, const std::exception& e);
// Builds an error from errno-style codes ("open x: No such file or directory").
Error FromErrno(std::string_view op, std::string_view path, int errnum);

}  // namespace qor

template <class T>
struct std::tuple_size<qor::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, qor::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, qor::Result<T>> {
  using type = qor::Error;
};
