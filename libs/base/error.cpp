#include "libs/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qor {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  std::string text = std::move(prefix);
  text += cause.Text();
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

Error Error::WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
  }
  return false;
}

Error FromException(std::string_view prefix, const std::exception& e) {
  return Error::New(std::string(prefix) + e.what());
}

Error FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(errnum);
  return Error::New(std::move(text));
}

namespace result_internal {

void DieOnValueOfFailure(const Error& err) {
  std::fprintf(stderr, "Result::value() read on a failure: %s\n", err.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

Error EmptyErrorGiven() {
  static constexpr const char* kText = "Result built from an empty Error: a success passed as a failure";
  std::fprintf(stderr, "%s\n", kText);
  std::fflush(stderr);
#ifndef NDEBUG
  std::abort();
#else
  return Error::New(kText);
#endif
}

}  // namespace result_internal

}  // namespace qor
