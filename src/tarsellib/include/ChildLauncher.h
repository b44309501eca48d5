// Starts a program in a child process from an argument vector: fork and execv, never a shell.
//
// Everything the child needs (the argument vector, the descriptors it gets, the line it logs
// when execv fails) is made before fork; between fork and exec the child makes only
// async-signal-safe calls (dup2, close, fcntl, sigaction, open, write, execv, the exit call),
// so a fork from a thread of a busy process cannot deadlock on a lock another thread held.
//
// fork and execv rather than posix_spawn: posix_spawn needs the environment as an argument,
// and inside QtWebKit, which loads plug-ins with deep binding, a plug-in's `environ` is libc's
// own copy, not the program's (a dialog started that way had no DISPLAY). execv takes the
// environment from libc itself.
//
//   ChildLauncher launcher(path, {"--title=x"});
//   launcher.mapDescriptor(1, outputPipe.get());
//   launcher.mapToDevNull(0);
//   launcher.waitForExec();
//   pid_t pid = 0;
//   int error = 0;
//   if (launcher.launch(pid, error) != ChildLauncher::Result::started) { ... strerror(error) }
//
// Threads: one thread uses a launcher; launch may be called from any thread and blocks only
// with waitForExec, until the child has executed its program or failed to.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class ChildLauncher {
 public:
  enum class Result {
    started,        // pid is the child
    prepareFailed,  // no child: a descriptor or the error pipe could not be made (error)
    forkFailed,     // no child (error)
    execFailed,     // with waitForExec: the child could not run the program (error); reaped
  };

  ChildLauncher(const std::string& program, const std::vector<std::string>& arguments);
  ChildLauncher(const ChildLauncher&) = delete;
  ChildLauncher& operator=(const ChildLauncher&) = delete;

  // The child's descriptor `target` is a copy of the caller's `source`, which stays the
  // caller's and must be open during launch. Targets may equal any source: the copies are
  // made so that no mapping overwrites another's source.
  void mapDescriptor(int target, int source);
  void mapToDevNull(int target);
  // Every descriptor not mapped is closed in the child; without this only the close-on-exec
  // ones close at exec.
  void closeUnmapped() { closeUnmapped_ = true; }
  // Signals unblocked and at their default actions (the parent may block or ignore some).
  void resetSignals() { resetSignals_ = true; }
  // The child gets SIGTERM when the thread that launched it ends, the process killed with it
  // (PR_SET_PDEATHSIG): a program that must not outlive the one that shows it.
  void endWithParent() { endWithParent_ = true; }
  // When execv fails, the child appends linePrefix, errno's decimal value and "\n" in one write
  // to the file at path (if it exists). The prefix is a whole log line's start (see
  // Log::linePrefix), so the line reads like every other one in that log.
  void logExecFailure(const std::string& path, const std::string& linePrefix);
  // The child's exit status when it cannot run the program (default 127, as a shell's).
  void execFailureStatus(int status) { execFailureStatus_ = status; }
  // launch returns only once the child has run the program (Result::started) or failed to.
  void waitForExec() { waitForExec_ = true; }

  // Starts the child. error holds the errno of a failure.
  [[nodiscard]] Result launch(pid_t& pid, int& error);

 private:
  std::vector<std::string> argvStrings_;
  std::vector<std::pair<int, int>> mappings_;  // {target, source}; source -1: /dev/null
  bool closeUnmapped_ = false;
  bool resetSignals_ = false;
  bool endWithParent_ = false;
  bool waitForExec_ = false;
  int execFailureStatus_ = 127;
  std::string failureLogPath_;
  std::string failureLinePrefix_;
};
