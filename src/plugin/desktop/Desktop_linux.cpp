#include "Desktop_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>

#include "ChildLauncher.h"
#include "Desktop.h"
#include "FileChooserPortal_linux.h"
#include "Log.h"
#include "Mutex_posix.h"
#include "ScopedFd.h"
#include "posix_io.h"

namespace desktop_linux {

const char* const kPathSeparator = "//";

namespace {

const char* const kDialogSetting = "TARSEL_DIALOG_PROGRAM";
const char* const kOpenSetting = "TARSEL_OPEN_PROGRAM";
const char* const kSaveAllText = "Save All";

std::string settingValue(const char* name) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string();
}

// Where programs are looked up: PATH, or where execvp looks when it is unset. An empty text
// would mean the working directory, which is not the user's choice of programs.
std::string programSearchPath() {
  const char* value = getenv("PATH");
  if (value != nullptr) return value;
  size_t size = confstr(_CS_PATH, nullptr, 0);
  std::string fallback(size, '\0');
  if (size == 0 || confstr(_CS_PATH, &fallback[0], size) == 0) return "/bin:/usr/bin";
  fallback.resize(size - 1);
  return fallback;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

DialogSyntax syntaxOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.compare(0, 7, "kdialog") == 0 ? DialogSyntax::kdialog : DialogSyntax::zenity;
}

// Option values are joined to their option ("--title=-x"), so a page's text that starts with
// '-' can never be read as an option of its own.
void addValue(std::vector<std::string>& args, const char* option, const std::string& value) {
  if (!value.empty()) args.push_back(std::string(option) + "=" + value);
}

// Programs started and not reaped yet, so that a process that ends can end them first.
class RunningPrograms {
 public:
  static RunningPrograms& get() {
    static RunningPrograms* instance = new RunningPrograms;  // never destroyed: used at exit
    return *instance;
  }
  void add(pid_t pid) {
    Synchronized guard(lock_);
    pids_.insert(pid);
  }
  void remove(pid_t pid) {
    Synchronized guard(lock_);
    pids_.erase(pid);
  }
  size_t signalAll(int signal) {
    Synchronized guard(lock_);
    for (pid_t pid : pids_) ::kill(pid, signal);
    return pids_.size();
  }

 private:
  Mutex_posix lock_;
  std::set<pid_t> pids_ GUARDED_BY(lock_);
};

// Waits until pid has ended without reaping it, so its number cannot be reused while it is
// still listed as running.
void waitEnded(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  RunningPrograms::get().remove(pid);
}

bool waitChild(pid_t pid, const std::string& program, ProgramResult& result) {
  waitEnded(pid);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    DLOG("waitpid for %s (pid %d) failed: %s", program.c_str(), static_cast<int>(pid),
         strerror(errno));
    return false;
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  if (!result.exited) {
    DLOG("%s (pid %d) ended by signal %d.", program.c_str(), static_cast<int>(pid),
         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return true;
}

}  // namespace

// Standard input from /dev/null, standard output captured (or /dev/null), standard error to
// /dev/null, every other descriptor closed, signals unblocked and at their defaults (the browser
// may block or ignore some).
bool runProgram(const std::string& program, const std::vector<std::string>& args,
                ProgramResult& result, bool captureOutput) {
  result = ProgramResult();
  ScopedFd readEnd;
  ScopedFd writeEnd;
  if (captureOutput) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      DLOG("pipe for %s failed: %s", program.c_str(), strerror(errno));
      return false;
    }
    readEnd.reset(out[0]);
    writeEnd.reset(out[1]);
  }
  ChildLauncher launcher(program, args);
  launcher.mapToDevNull(0);
  if (captureOutput) {
    launcher.mapDescriptor(1, writeEnd.get());
  } else {
    launcher.mapToDevNull(1);
  }
  launcher.mapToDevNull(2);
  launcher.closeUnmapped();
  launcher.resetSignals();
  // A dialog or opener left behind by a process that was killed would stay on screen.
  launcher.endWithParent();
  launcher.waitForExec();
  pid_t pid = 0;
  int error = 0;
  switch (launcher.launch(pid, error)) {
    case ChildLauncher::Result::started:
      break;
    case ChildLauncher::Result::prepareFailed:
      DLOG("pipe for %s failed: %s", program.c_str(), strerror(error));
      return false;
    case ChildLauncher::Result::forkFailed:
      DLOG("fork for %s failed: %s", program.c_str(), strerror(error));
      return false;
    case ChildLauncher::Result::execFailed:
      DLOG("Failed to start %s: %s", program.c_str(), strerror(error));
      return false;
  }
  RunningPrograms::get().add(pid);
  // Our copy of the write end must go, or the read below would never see end of file.
  writeEnd.reset();
  if (captureOutput) (void)posix_io::readAll(readEnd.get(), result.output);
  return waitChild(pid, program, result);
}

namespace {

// A panel: runs the dialog and answers whether the user confirmed, with what it printed.
bool runPanel(const DialogProgram& dialog, const std::vector<std::string>& args,
              std::string& output) {
  ProgramResult result;
  if (!runProgram(dialog.path, args, result)) return false;
  if (!result.exited) return false;
  // zenity and kdialog exit 1 on cancel; anything else but 0 is an error of theirs.
  if (result.status != 0) {
    if (result.status != 1) {
      DLOG("%s exited with status %d.", dialog.path.c_str(), result.status);
    }
    return false;
  }
  output = result.output;
  return true;
}

const char* separatorFor(DialogSyntax syntax) {
  return syntax == DialogSyntax::kdialog ? "\n" : kPathSeparator;
}

bool runSinglePathPanel(const DialogProgram& dialog, const std::vector<std::string>& args,
                        std::string& path) {
  std::string output;
  if (!runPanel(dialog, args, output)) return false;
  std::vector<std::string> paths = splitDialogOutput(output, std::string());
  if (paths.empty() || paths[0].empty()) return false;
  path = paths[0];
  return true;
}

// The portal first, unless a dialog program is set: that setting is a choice of program. True
// when the portal settled the panel (chosen says how); false when it could not be asked, and
// the dialog program is to be shown instead.
[[nodiscard]] bool settledByPortal(const desktop_portal::Dialog& dialog,
                                   std::vector<std::string>& paths, bool& chosen) {
  if (!settingValue(kDialogSetting).empty()) return false;
  const desktop_portal::Outcome outcome = desktop_portal::run(dialog, paths);
  chosen = outcome == desktop_portal::Outcome::chosen;
  return outcome != desktop_portal::Outcome::unavailable;
}

[[nodiscard]] bool settledByPortal(const desktop_portal::Dialog& dialog, std::string& path,
                                   bool& chosen) {
  std::vector<std::string> paths;
  if (!settledByPortal(dialog, paths, chosen)) return false;
  if (chosen) path = paths[0];
  return true;
}

}  // namespace

size_t endRunningPrograms() { return RunningPrograms::get().signalAll(SIGTERM); }

bool findProgram(const std::string& name, const std::string& searchPath, std::string& out) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) {
    if (!isExecutableFile(name)) return false;
    out = name;
    return true;
  }
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type colon = searchPath.find(':', start);
    std::string dir = searchPath.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) {
      out = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

bool findDialogProgram(DialogProgram& out) {
  std::string searchPath = programSearchPath();
  std::string setting = settingValue(kDialogSetting);
  if (!setting.empty()) {
    if (!findProgram(setting, searchPath, out.path)) {
      DLOG("The dialog program %s (%s) was not found.", setting.c_str(), kDialogSetting);
      return false;
    }
    out.syntax = syntaxOf(out.path);
    return true;
  }
  if (findProgram("zenity", searchPath, out.path)) {
    out.syntax = DialogSyntax::zenity;
    return true;
  }
  if (findProgram("kdialog", searchPath, out.path)) {
    out.syntax = DialogSyntax::kdialog;
    return true;
  }
  DLOG("No dialog program found: neither zenity nor kdialog is in PATH.");
  return false;
}

std::vector<std::string> openPanelArgs(DialogSyntax syntax, const std::string& title) {
  std::vector<std::string> args;
  if (syntax == DialogSyntax::kdialog) {
    addValue(args, "--title", title);
    args.insert(args.end(), {"--getopenfilename", "--multiple", "--separate-output"});
    return args;
  }
  args.insert(args.end(), {"--file-selection", "--multiple",
                           std::string("--separator=") + kPathSeparator});
  addValue(args, "--title", title);
  return args;
}

std::vector<std::string> savePanelArgs(DialogSyntax syntax, const std::string& title,
                                       const std::string& fileName) {
  std::vector<std::string> args;
  if (syntax == DialogSyntax::kdialog) {
    addValue(args, "--title", title);
    args.push_back("--getsavefilename");
    if (!fileName.empty()) {
      // kdialog takes the suggestion as a positional argument; "--" ends its options.
      args.insert(args.end(), {"--", fileName});
    }
    return args;
  }
  args.insert(args.end(), {"--file-selection", "--save", "--confirm-overwrite"});
  addValue(args, "--title", title);
  addValue(args, "--filename", fileName);
  return args;
}

std::vector<std::string> saveAllPanelArgs(DialogSyntax syntax, const std::string& title) {
  const std::string shown = title.empty() ? std::string(kSaveAllText) : title;
  std::vector<std::string> args;
  if (syntax == DialogSyntax::kdialog) {
    addValue(args, "--title", shown);
    args.push_back("--getexistingdirectory");
    return args;
  }
  // Neither program can rename the confirming button or the name field's label.
  args.insert(args.end(), {"--file-selection", "--directory"});
  addValue(args, "--title", shown);
  return args;
}

std::vector<std::string> splitDialogOutput(const std::string& output,
                                           const std::string& separator) {
  std::string text = output;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> paths;
  if (text.empty()) return paths;
  if (separator.empty()) {
    paths.push_back(text);
    return paths;
  }
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type at = text.find(separator, start);
    if (at == std::string::npos) {
      paths.push_back(text.substr(start));
      return paths;
    }
    paths.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace desktop_linux

namespace desktop_platform {

using namespace desktop_linux;

bool openDocument(const std::string& path) {
  std::string opener = settingValue(kOpenSetting);
  if (opener.empty()) opener = "xdg-open";
  std::string program;
  if (!findProgram(opener, programSearchPath(), program)) {
    DLOG("The document opener %s was not found.", opener.c_str());
    return false;
  }
  // Not captured: an application the opener starts may keep its standard output for as long
  // as it runs.
  ProgramResult result;
  if (!runProgram(program, {path}, result, false)) return false;
  if (!result.exited || result.status != 0) {
    DLOG("%s failed with status %d for %s", program.c_str(), result.status, path.c_str());
    return false;
  }
  return true;
}

bool runOpenPanel(const std::string& title, std::vector<std::string>& paths) {
  bool picked = false;
  if (settledByPortal({desktop_portal::Kind::openFiles, title, ""}, paths, picked)) {
    return picked;
  }
  DialogProgram dialog;
  if (!findDialogProgram(dialog)) return false;
  std::string output;
  if (!runPanel(dialog, openPanelArgs(dialog.syntax, title), output)) return false;
  std::vector<std::string> chosen = splitDialogOutput(output, separatorFor(dialog.syntax));
  if (chosen.empty()) return false;
  paths.swap(chosen);
  return true;
}

bool runSavePanel(const std::string& title, const std::string& fileName, std::string& path) {
  bool chosen = false;
  if (settledByPortal({desktop_portal::Kind::saveFile, title, fileName}, path, chosen)) {
    return chosen;
  }
  DialogProgram dialog;
  if (!findDialogProgram(dialog)) return false;
  return runSinglePathPanel(dialog, savePanelArgs(dialog.syntax, title, fileName), path);
}

bool runSaveAllPanel(const std::string& title, std::string& directory) {
  bool chosen = false;
  if (settledByPortal({desktop_portal::Kind::chooseDirectory, title, ""}, directory,
                      chosen)) {
    return chosen;
  }
  DialogProgram dialog;
  if (!findDialogProgram(dialog)) return false;
  return runSinglePathPanel(dialog, saveAllPanelArgs(dialog.syntax, title), directory);
}

}  // namespace desktop_platform
