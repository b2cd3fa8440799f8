#pragma once

// Random texts from the operating system's cryptographic random source.

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace qor::randstring {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// `n` characters, each drawn independently and uniformly from kAlphabet, or
// the random source's error.
Result<std::string> RandomN(std::size_t n);

}  // namespace qor::randstring
