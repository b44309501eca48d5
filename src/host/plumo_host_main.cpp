// plumo-host: the native-messaging host the Plumo extension talks to. The browser starts one
// per page and talks to it over standard input and output; see HostSession.h for the messages.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "BrowserOutput.h"
#include "BuildInfo.h"
#include "Desktop_linux.h"
#include "HostLoop.h"
#include "HostWorker.h"
#include "HostSession.h"
#include "Log.h"
#include "ProcessReaper.h"
#include "ScopedFd.h"
#include "tarsel_paths.h"

namespace {

// The browser's pipes move above the standard descriptors, close-on-exec, and 0 and 1 point at
// /dev/null: no core or dialog program may read the browser's messages or write into them.
bool takeBrowserStreams(ScopedFd& in, ScopedFd& out) {
  in.reset(fcntl(0, F_DUPFD_CLOEXEC, 3));
  out.reset(fcntl(1, F_DUPFD_CLOEXEC, 3));
  const ScopedFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  return in.valid() && out.valid() && devNull.valid() && dup2(devNull.get(), 0) == 0 &&
         dup2(devNull.get(), 1) == 1;
}

const char kUsage[] =
    "Usage: plumo-host [--version | --help]\n"
    "\n"
    "The native-messaging host of the Plumo extension (host name org.tarsel.plumo). Chromium\n"
    "and Firefox start it for each page of the product's site and talk to it over standard\n"
    "input and output: it starts the page's core, installs core packages and shows the file\n"
    "dialogs. It is not meant to be run by hand; the browser finds it through its host\n"
    "manifest, org.tarsel.plumo.json, in the browser's native-messaging-hosts directory.\n"
    "\n"
    "It logs to plugin.log in $XDG_DATA_HOME/Tarsel/Plugin (~/.local/share/Tarsel/Plugin),\n"
    "beside the plug-in's log; the first line of each run names the version and build.\n"
    "\n"
    "  --version  print the version, the build kind and the allowed origins\n"
    "  --help     print this text\n";

// The browser passes arguments of its own (an origin, a manifest path, an extension ID): only
// these two, alone, are ours.
bool answeredCommandLine(int argc, char** argv, int& status) {
  if (argc != 2) return false;
  const std::string option = argv[1];
  if (option == "--version") {
    std::printf("%s\n", build_info::summary("plumo-host").c_str());
  } else if (option == "--help" || option == "-h") {
    std::fputs(kUsage, stdout);
  } else {
    return false;
  }
  status = std::fflush(stdout) == 0 ? 0 : 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (answeredCommandLine(argc, argv, status)) return status;
  signal(SIGPIPE, SIG_IGN);
  ScopedFd in;
  ScopedFd out;
  if (!takeBrowserStreams(in, out)) {
    const char text[] = "plumo-host: cannot set up its standard streams\n";
    (void)!write(2, text, sizeof text - 1);
    return 1;
  }
  // A user's log must say which build wrote it before anything else.
  if (tarsel_paths::openPluginLog()) DLOG("%s", build_info::summary("plumo-host").c_str());
  DLOG("plumo-host starting.");
  // Never destroyed: a worker still in a dialog at exit may post to it.
  static HostLoop* const loopHolder = new HostLoop;
  HostLoop& loop = *loopHolder;
  MainThreadPoster::setBackend(&loop);
  {
    // Written from the loop and from the links' receive threads; the loop watches the pipe
    // once output waits.
    BrowserOutput output(out.get(), [&loop] { loop.wake(); });
    HostSession session(loop, [&output](std::string frames) {
      return output.write(std::move(frames));
    });
    // The snapshot goes out when the background asks for it with the page's address.
    loop.run(in.get(), [&session](const char* data, size_t length) {
      return session.onInput(data, length);
    }, &output);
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
