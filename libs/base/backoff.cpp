#include "libs/base/backoff.h"

#include <algorithm>
#include <random>
#include <string>

namespace qor {

Backoff::Backoff(Policy p) : policy_(p), seed_(std::random_device{}()) {
  if (policy_.first < std::chrono::milliseconds(1)) policy_.first = std::chrono::milliseconds(1);
  if (policy_.max < policy_.first) policy_.max = policy_.first;
  policy_.jitter = std::clamp(policy_.jitter, 0.0, 0.99);
}

std::chrono::milliseconds Backoff::Next() {
  using std::chrono::milliseconds;
  // Doubling stops at the cap; the shift is bounded so that it never
  // overflows however long the outage lasts.
  const int shift = std::min(failures_, 30);
  ++failures_;
  const long double base =
      std::min<long double>(static_cast<long double>(policy_.first.count()) * static_cast<long double>(1ULL << shift),
                            static_cast<long double>(policy_.max.count()));
  if (policy_.jitter == 0.0) return milliseconds(static_cast<milliseconds::rep>(base));
  // A small generator of our own: the spread needs no strength, only to
  // differ between processes, which the seed gives.
  seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
  const double unit = static_cast<double>(seed_ >> 11) / static_cast<double>(1ULL << 53);  // [0, 1)
  const long double spread = base * policy_.jitter * (2.0L * unit - 1.0L);
  return milliseconds(std::max<milliseconds::rep>(1, static_cast<milliseconds::rep>(base + spread)));
}

std::string FailureKind(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string PauseText(std::chrono::milliseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (secs < 60) return std::to_string(secs) + "s";
  return std::to_string(secs / 60) + "m" + (secs % 60 ? std::to_string(secs % 60) + "s" : "");
}

}  // namespace qor
