#pragma once

// Clang's thread-safety analysis (-Wthread-safety) checks at compile time
// that a member marked QOR_GUARDED_BY(mu_) is only touched with mu_ held.
// libstdc++'s mutexes carry no annotations, so the analysis needs these thin
// wrappers; under GCC the macros expand to nothing and the wrappers cost
// nothing either.
//
//   mutable qor::Mutex mu_;
//   std::string text_ QOR_GUARDED_BY(mu_);
//
//   void Set(std::string t) QOR_EXCLUDES(mu_) {
//     qor::MutexLock lock(mu_);
//     text_ = std::move(t);
//   }
//
// Condition waits go through the scoped lock. Write the predicate as a loop
// in the annotated function rather than as a lambda: the analysis does not
// know that a lambda runs with the lock held.
//
//   qor::MutexLock lock(mu_);
//   while (!ready_) lock.Wait(cv_);

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOR_THREAD_ANNOTATION(x)
#endif

#define QOR_CAPABILITY(x) QOR_THREAD_ANNOTATION(capability(x))
#define QOR_SCOPED_CAPABILITY QOR_THREAD_ANNOTATION(scoped_lockable)
#define QOR_GUARDED_BY(x) QOR_THREAD_ANNOTATION(guarded_by(x))
#define QOR_PT_GUARDED_BY(x) QOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define QOR_ACQUIRED_BEFORE(...) QOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QOR_ACQUIRED_AFTER(...) QOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QOR_REQUIRES(...) QOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QOR_REQUIRES_SHARED(...) QOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QOR_ACQUIRE(...) QOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QOR_ACQUIRE_SHARED(...) QOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QOR_RELEASE(...) QOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QOR_RELEASE_SHARED(...) QOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QOR_RELEASE_GENERIC(...) QOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QOR_TRY_ACQUIRE(...) QOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QOR_EXCLUDES(...) QOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QOR_RETURN_CAPABILITY(x) QOR_THREAD_ANNOTATION(lock_returned(x))
#define QOR_NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qor {

// std::mutex with a capability the analysis can follow.
class QOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QOR_ACQUIRE() { mu_.lock(); }
  void Unlock() QOR_RELEASE() { mu_.unlock(); }
  bool TryLock() QOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard mutex underneath, for the scoped lock's condition waits.
  std::mutex& Native() QOR_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex with a capability: writers take it whole, readers share.
class QOR_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QOR_ACQUIRE() { mu_.lock(); }
  void Unlock() QOR_RELEASE() { mu_.unlock(); }
  void LockShared() QOR_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() QOR_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope; condition waits release and retake it.
class QOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QOR_ACQUIRE(mu) : lock_(mu.Native()) {}
  ~MutexLock() QOR_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits for a notification (spurious wake-ups included: loop on the
  // condition).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Like Wait, with a time limit; false when it ran out.
  template <class Rep, class Period>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
    return cv.wait_for(lock_, d) == std::cv_status::no_timeout;
  }
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t) {
    return cv.wait_until(lock_, t) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex whole for its scope.
class QOR_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QOR_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QOR_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class QOR_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QOR_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() QOR_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qor
