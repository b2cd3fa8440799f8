#pragma once

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "libs/base/thread_annotations.h"

namespace qor {

// The one bounded queue of the system: a fixed capacity, a blocking Send
// that waits for room, a Receive that returns nothing once the channel is
// closed and drained, and Close. Safe for any number of senders and
// receivers.
//
// The other side is woken only when someone waits there, and after the lock
// is released: a woken thread then finds the lock free instead of blocking
// on it again, and the common case (a reader that keeps up) makes no futex
// call at all. Callers keep the channel alive while they use it (it is
// shared through a shared_ptr), so notifying after the unlock is safe.
//
// Values live in a ring of slots that grows (doubling) up to the capacity
// and is then reused: a busy channel allocates nothing per value, where a
// deque would take and free a block every few values of an event's size,
// and a large capacity costs memory only once it is used.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues the value. Returns false, without queuing,
  // when the channel is closed (before or while waiting).
  bool Send(T value) QOR_EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (!closed_ && count_ >= capacity_) {
        ++senders_waiting_;
        while (!closed_ && count_ >= capacity_) lock.Wait(not_full_);
        --senders_waiting_;
      }
      if (closed_) return false;
      push(std::move(value));
      wake = receivers_waiting_ > 0;
    }
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Queues the value only if there is room now and the channel is open.
  bool TrySend(T value) QOR_EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (closed_ || count_ >= capacity_) return false;
      push(std::move(value));
      wake = receivers_waiting_ > 0;
    }
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Receive() QOR_EXCLUDES(mu_) {
    return ReceiveUntil(std::chrono::steady_clock::time_point::max());
  }

  // Like Receive, but gives up after `timeout` (nothing is returned then).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) QOR_EXCLUDES(mu_) {
    return ReceiveUntil(std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }

  std::optional<T> TryReceive() QOR_EXCLUDES(mu_) { return ReceiveUntil(std::chrono::steady_clock::time_point::min()); }

  // Closes the channel: waiting senders give up, receivers drain what is
  // queued and then see the end. Closing twice is harmless.
  void Close() QOR_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const QOR_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const QOR_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }

  // How many threads wait in Send for room, and in Receive for a value.
  std::size_t SendersWaiting() const QOR_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return senders_waiting_;
  }
  std::size_t ReceiversWaiting() const QOR_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return receivers_waiting_;
  }

 private:
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline) QOR_EXCLUDES(mu_) {
    std::optional<T> v;
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (!closed_ && count_ == 0 && deadline > std::chrono::steady_clock::now()) {
        ++receivers_waiting_;
        while (!closed_ && count_ == 0) {
          if (deadline == std::chrono::steady_clock::time_point::max()) {
            lock.Wait(not_empty_);
          } else if (!lock.WaitUntil(not_empty_, deadline)) {
            break;
          }
        }
        --receivers_waiting_;
      }
      if (count_ == 0) return std::nullopt;
      std::optional<T>& slot = slots_[head_];
      v.emplace(std::move(*slot));
      slot.reset();
      if (++head_ == slots_.size()) head_ = 0;
      --count_;
      wake = senders_waiting_ > 0;
    }
    if (wake) not_full_.notify_one();
    return v;
  }

  // Puts a value behind the last one; the caller has checked for room.
  void push(T&& value) QOR_REQUIRES(mu_) {
    if (count_ == slots_.size()) grow();
    std::size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail].emplace(std::move(value));
    ++count_;
  }

  // A full ring below the capacity: twice the slots (at most the capacity),
  // the queued values moved to the front in their order.
  void grow() QOR_REQUIRES(mu_) {
    const std::size_t size = std::min(capacity_, std::max<std::size_t>(2 * slots_.size(), 4));
    std::vector<std::optional<T>> next;
    next.reserve(size);
    for (std::size_t i = 0, at = head_; i < count_; ++i) {
      next.emplace_back(std::move(slots_[at]));
      if (++at == slots_.size()) at = 0;
    }
    next.resize(size);
    slots_.swap(next);
    head_ = 0;
  }

  const std::size_t capacity_;
  // mutable: the read-only accessors lock too.
  mutable Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  // The ring: count_ values from head_ on, wrapping at the end.
  std::vector<std::optional<T>> slots_ QOR_GUARDED_BY(mu_);
  std::size_t head_ QOR_GUARDED_BY(mu_) = 0;
  std::size_t count_ QOR_GUARDED_BY(mu_) = 0;
  std::size_t senders_waiting_ QOR_GUARDED_BY(mu_) = 0;
  std::size_t receivers_waiting_ QOR_GUARDED_BY(mu_) = 0;
  bool closed_ QOR_GUARDED_BY(mu_) = false;
};

}  // namespace qor
