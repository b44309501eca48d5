// Clang's thread-safety annotations (checked with -Wthread-safety in clang builds; nothing
// with other compilers). Members name their lock with GUARDED_BY, helpers that expect the
// caller to hold it with REQUIRES:
//
//   Mutex_posix lock_;
//   std::deque<Call> calls_ GUARDED_BY(lock_);
#pragma once

#if defined(__clang__)
#define TARSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARSEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARSEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARSEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARSEL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TARSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARSEL_THREAD_ANNOTATION(no_thread_safety_analysis)
