#include "Mutex_posix.h"

Mutex_posix::Mutex_posix() {
  initError = pthread_mutex_init(&mutex, nullptr);
  initialised = initError == 0;
}

Mutex_posix::~Mutex_posix() {
  // Destroying a mutex that was never initialised is undefined behaviour.
  if (initialised) {
    pthread_mutex_destroy(&mutex);
  }
}

void Mutex_posix::lock() { pthread_mutex_lock(&mutex); }

void Mutex_posix::unlock() { pthread_mutex_unlock(&mutex); }

bool Mutex_posix::tryLock() { return pthread_mutex_trylock(&mutex) == 0; }

Synchronized::Synchronized(Mutex_posix& mutex) : mutex_(mutex) { mutex_.lock(); }

Synchronized::Synchronized(Mutex_posix& mutex, Adopt) : mutex_(mutex) {}

Synchronized::~Synchronized() { mutex_.unlock(); }
