#include "Thread_posix.h"

#include <cinttypes>
#include <cstdint>

#include "Log.h"

pthread_key_t Thread_posix::tlsKey;
std::atomic<bool> Thread_posix::tlsKeyExists{false};

namespace {

std::string unnamedThreadName() {
  std::string name;
  formattstringA(name, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pthread_self()));
  return name;
}

}  // namespace

bool Thread_posix::ensureTls() {
  // The first Thread_posix is constructed before any other thread constructs one, so this needs
  // no lock; the flag is atomic because any thread reads it when it logs.
  if (!tlsKeyExists.load(std::memory_order_acquire)) {
    const int rc = pthread_key_create(&tlsKey, nullptr);
    if (rc != 0) {
      TLOG_ABORT(dlog)("pthread_key_create failed, error %d.", rc);
    }
    tlsKeyExists.store(true, std::memory_order_release);
  }
  return true;
}

std::string Thread_posix::getCurrentThreadName() {
  if (tlsKeyExists.load(std::memory_order_acquire)) {
    const auto* self = static_cast<const Thread_posix*>(pthread_getspecific(tlsKey));
    if (self != nullptr) {
      return self->name_;
    }
  }
  return unnamedThreadName();
}

Thread_posix::Thread_posix(const std::string& name, bool detached)
    : startEvent_(false, false), name_(name), detached_(detached) {
  (void)ensureTls();
  // A thread that cannot be made (a process limit, no memory for its stack) is a start that
  // fails, reported by start(): a page can make the plug-in try as often as it likes.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    DLOG("pthread_attr_init failed, error %d.", rc);
    return;
  }
  if (detached_) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
      DLOG("pthread_attr_setdetachedstate failed, error %d.", rc);
      pthread_attr_destroy(&attr);
      return;
    }
  }
  rc = pthread_create(&thread_, &attr, &Thread_posix::threadStart, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    DLOG("Unable to create thread, error %d.", rc);
    return;
  }
  created_ = true;
  // The new thread reads name_ only after start(), so setting it here does not race.
  if (name_.empty()) {
    name_ = unnamedThreadName();
  }
  DLOG("Created thread %s.", name_.c_str());
}

Thread_posix::~Thread_posix() = default;

bool Thread_posix::start() {
  if (!created_) {
    return false;
  }
  return startEvent_.set();
}

bool Thread_posix::join() {
  if (!created_ || pthread_join(thread_, nullptr) != 0) {
    DLOG("Unable to join thread %s.", name_.c_str());
    return false;
  }
  return true;
}

void Thread_posix::disposeUnstarted() {
  abandoned_ = true;
  if (created_ && start()) {
    (void)join();
  }
}

void Thread_posix::exit(int code) {
  DLOG("Exiting thread.");
  if (detached_) {
    // Nothing may find the freed object through the name key afterwards.
    pthread_setspecific(tlsKey, nullptr);
    delete this;
  }
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

void* Thread_posix::threadStart(void* arg) {
  auto* self = static_cast<Thread_posix*>(arg);
  pthread_setspecific(tlsKey, self);
  (void)self->startEvent_.wait(-1);
  if (!self->abandoned_) {
    self->run();
  }
  self->exit(0);
}
