// The plug-in's only mutex and its scoped lock.
//
// Mutex_posix is a plain, non-recursive POSIX mutex with default attributes. Any thread may lock
// it; it must outlive every Synchronized made on it.
//
//   Mutex_posix lock;
//   { Synchronized guard(lock); ... }
#pragma once

#include <pthread.h>

#include "ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex_posix {
 public:
  Mutex_posix();
  ~Mutex_posix();
  Mutex_posix(const Mutex_posix&) = delete;
  Mutex_posix& operator=(const Mutex_posix&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  // True when the lock was free and is now held.
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true);

  // Set when pthread_mutex_init succeeded; initError holds its result otherwise.
  bool initialised = false;
  pthread_mutex_t mutex;
  int initError = 0;
};

// Locks on construction, unlocks on destruction. Results are not looked at: the mutex does no
// error checking. The adopting form takes over a lock its caller holds (after tryLock):
//
//   if (!mu.tryLock()) return false;
//   Synchronized guard(mu, Synchronized::adopt);
class SCOPED_CAPABILITY Synchronized {
 public:
  enum Adopt { adopt };
  explicit Synchronized(Mutex_posix& mutex) ACQUIRE(mutex);
  Synchronized(Mutex_posix& mutex, Adopt) REQUIRES(mutex);
  ~Synchronized() RELEASE();
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

 private:
  Mutex_posix& mutex_;
};
