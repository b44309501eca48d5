// plumo-host: the native-messaging host the Plumo extension talks to. The browser starts one
// per page and talks to it over standard input and output; see HostSession.h for the messages.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Desktop_linux.h"
#include "HostLoop.h"
#include "HostWorker.h"
#include "HostSession.h"
#include "Log.h"
#include "NativeMessaging.h"
#include "Plugin.h"
#include "ProcessReaper.h"

namespace {

// The browser's pipes move above the standard descriptors, close-on-exec, and 0 and 1 point at
// /dev/null: no core or dialog program may read the browser's messages or write into them.
bool takeBrowserStreams(int& in, int& out) {
  in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (in < 0 || out < 0 || devNull < 0 || dup2(devNull, 0) != 0 || dup2(devNull, 1) != 1) {
    return false;
  }
  close(devNull);
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  int in = -1;
  int out = -1;
  if (!takeBrowserStreams(in, out)) {
    const char text[] = "plumo-host: cannot set up its standard streams\n";
    (void)!write(2, text, sizeof text - 1);
    return 1;
  }
  openLog();
  DLOG("plumo-host starting.");
  // Never destroyed: a worker still in a dialog at exit may post to it.
  static HostLoop* const loopHolder = new HostLoop;
  HostLoop& loop = *loopHolder;
  MainThreadPoster::setBackend(&loop);
  {
    HostSession session(loop, [out](const std::string& body) {
      return writeAll(out, native_messaging::encodeFrame(body));
    });
    // The snapshot goes out when the background asks for it with the page's address.
    loop.run(in, [&session](const char* data, size_t length) {
      return session.onInput(data, length);
    });
    // The page is gone (end of input) or the stream is bad: every core sees end of input now,
    // well before the browser's kill.
    session.closeAll();
  }
  process_reaper::shutdown();
  if (host_worker::running() > 0) {
    // A dialog is still open for a page that is gone: end it, and leave without waiting for
    // the worker blocked on it.
    const size_t ended = desktop_linux::endRunningPrograms();
    DLOG("plumo-host exiting; ended %u dialog program(s).", static_cast<unsigned>(ended));
    _exit(0);
  }
  DLOG("plumo-host exiting.");
  return 0;
}
