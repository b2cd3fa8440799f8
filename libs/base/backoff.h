#pragma once

// The growing pause between the tries of something that fails for a while
// (the remote service, the engine, an update pass). Every owner of such a
// thing retries with one of these, so that the whole program backs off the
// same way: the pause starts at `first`, doubles after each failure up to
// `max`, and each pause is spread by up to ±`jitter` of itself so that many
// workstations that lost the same service do not all come back in step.

#include <chrono>
#include <cstdint>
#include <string>

namespace qor {

class Backoff {
 public:
  struct Policy {
    std::chrono::milliseconds first{5000};
    std::chrono::milliseconds max{300000};
    // Fraction of each pause, in [0, 1), by which it may be shorter or
    // longer. 0 makes the pauses exact (tests).
    double jitter = 0.2;
  };

  explicit Backoff(Policy p);

  // The pause to wait before the next try, after one more failure.
  std::chrono::milliseconds Next();
  // After a success: the next failure starts again from `first`.
  void Reset() { failures_ = 0; }
  // Failures since the last Reset.
  int Failures() const { return failures_; }
  const Policy& policy() const { return policy_; }

 private:
  Policy policy_;
  int failures_ = 0;
  std::uint64_t seed_;
};

// What a failure is, for telling a change of outage in the log: its text
// with every run of digits blanked, as the same outage reads "after 12 ms"
// at one try and "after 37 ms" at the next.
std::string FailureKind(const std::string& text);

// "5s", "1m20s": a pause as the log shows it, rounded to the second.
std::string PauseText(std::chrono::milliseconds d);

}  // namespace qor
