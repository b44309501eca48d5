// A descriptor with exactly one owner: closed when the owner goes, moved but never copied.
//
//   ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) { ... errno ... }
//   read(fd.get(), ...);
//   if (!fd.close()) { ... errno: a close that failed can be a lost write ... }
//
// -1 is the one invalid value. The destructor ignores a failed close (there is nobody to tell);
// code that must know calls close() itself. Not thread-safe: one thread at a time uses an owner.
#pragma once

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~ScopedFd();
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ != -1; }
  // Gives the descriptor up without closing it; the owner is empty afterwards.
  [[nodiscard]] int release();
  // Closes the current descriptor (ignoring a failure) and owns fd instead.
  void reset(int fd = -1);
  // Closes now. False, with errno set, when close reported an error (the descriptor is gone
  // either way: Linux never leaves it open). True for an empty owner.
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};
