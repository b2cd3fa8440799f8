#include "driver-manager/internal/randstring/randstring.h"

#include <sys/random.h>

#include <cerrno>

namespace qor::randstring {

namespace {

// Fills `buf` from the system's random source, waiting for it to be seeded.
Error Fill(unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FromErrno("getrandom", "", errno);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

Result<std::string> RandomN(std::size_t n) {
  // Bytes at or above the largest multiple of the alphabet's size are
  // drawn again, so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (Error err = Fill(buf, sizeof buf)) return {{}, err};
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return {std::move(out), {}};
}

}  // namespace qor::randstring
