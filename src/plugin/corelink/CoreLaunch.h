// How a core process is started, one recipe for the plug-in's Core object and for plumo-host:
//
//   program      <core>/Python/bin/plumocore, the core directory from core.ini, else the
//                included core
//   arguments    -E -OO -B <startup script> <plug-in dir> <text1> <text2> <page base> d|p c|n
//                (the script: the first of Code/tarsel/startup.py, .pyc, .pyo that exists)
//   environment  the browser's (or the host's), unchanged; so is the working directory
//   descriptors  3: the core's end of its socket; 4: a shared lock on the core directory,
//                held for the core's life (CoreDirectoryLock.h); 1 and 2: python-debug.log
//   file         core-instance.json in the plug-in directory: "included_components" and
//                "ui_connection" (3)
//
//   CoreLaunch::Page page{text1, text2, flag1, flag2, pageBaseUrl(pageUrl)};
//   std::unique_ptr<CoreConnection::CoreProcessInfo> info = CoreLaunch::prepare(page);
//   if (!info) { ... no core or no startup script: logged ... }
//
// Threads: prepare on the thread that starts the link (the page's); the rest on any thread.
#pragma once

#include <memory>
#include <string>

#include "CoreConnection.h"

class CoreInstanceConfig;

class CoreLaunch {
 public:
  // What the page passes on to its core.
  struct Page {
    std::string text1;
    std::string text2;
    bool flag1 = false;
    bool flag2 = false;
    std::string baseUrl;
  };

  static constexpr int kSocketDescriptor = 3;
  static constexpr int kDirectoryLockDescriptor = 4;

  // The program, the argument vector and the directory's lock for a start; null when there is
  // no core directory (or it is being deleted) or no startup script (logged).
  [[nodiscard]] static std::unique_ptr<CoreConnection::CoreProcessInfo> prepare(const Page& page);
  // The first of startup.py, startup.pyc, startup.pyo under <core>/Code/tarsel that exists.
  [[nodiscard]] static bool findStartupScript(const std::string& coreDirectory,
                                              std::string& script);
  // core-instance.json's path, and what every start writes in it before the socket's number
  // (components: the included components directory written).
  static std::string instanceConfigPath();
  static void addInstanceEntries(CoreInstanceConfig& config, std::string& components);
};
