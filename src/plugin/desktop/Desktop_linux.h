// The Linux side of the Desktop module: documents are opened with xdg-open and the panels are
// the desktop portal's file chooser where a portal is on the session bus
// (FileChooserPortal_linux.h), else dialogs of zenity (GTK) or, where zenity is missing,
// kdialog. Every program is started from an argument vector (fork and execv, no shell) and
// waited for, so the panels are modal.
//
// Settings (environment variables, read at every call):
//   TARSEL_DIALOG_PROGRAM  the dialog program (a path, or a name looked up in PATH), used
//                          instead of the portal. Its argument syntax is kdialog's when its
//                          file name starts with "kdialog", zenity's otherwise.
//   TARSEL_OPEN_PROGRAM    the program that opens a document (default "xdg-open"); it gets the
//                          path as its only argument and succeeds by exiting 0.
//
// Threads: the browser's main thread calls these; they block until the program has ended.
#pragma once

#include <string>
#include <vector>

namespace desktop_linux {

enum class DialogSyntax { zenity, kdialog };

struct DialogProgram {
  std::string path;  // absolute, or containing '/'
  DialogSyntax syntax = DialogSyntax::zenity;
};

// Paths the dialogs print are split at this text; canonical absolute paths never contain it.
extern const char* const kPathSeparator;  // "//"

// The dialog program to use: the setting, else zenity, else kdialog from PATH. False (one log
// line) when none can be found.
[[nodiscard]] bool findDialogProgram(DialogProgram& out);

// The program named by `name`: itself when it contains '/', else the first executable match in
// the directories of `searchPath` (colon-separated; empty entries mean the working directory).
[[nodiscard]] bool findProgram(const std::string& name, const std::string& searchPath,
                               std::string& out);

// Argument vectors (without the program itself) for the three panels.
std::vector<std::string> openPanelArgs(DialogSyntax syntax, const std::string& title);
std::vector<std::string> savePanelArgs(DialogSyntax syntax, const std::string& title,
                                       const std::string& fileName);
std::vector<std::string> saveAllPanelArgs(DialogSyntax syntax, const std::string& title);

// The paths in what a dialog printed: one trailing newline is dropped, the rest is split at
// `separator` (kdialog: "\n"). Empty output gives no paths.
std::vector<std::string> splitDialogOutput(const std::string& output, const std::string& separator);

struct ProgramResult {
  bool exited = false;   // ended by exit(), not by a signal
  int status = -1;       // its exit status when exited
  std::string output;    // everything it wrote to its standard output
};

// Starts program with argv (argv[0] is set to program), standard input from /dev/null,
// standard output captured (to /dev/null when captureOutput is false), standard error
// discarded, descriptors above 2 closed, signals at their defaults; waits for it to end. False
// (one log line) when it could not be started or waited for.
[[nodiscard]] bool runProgram(const std::string& program, const std::vector<std::string>& args,
                              ProgramResult& result, bool captureOutput = true);

// Sends SIGTERM to every program runProgram started that has not ended yet (a dialog left open
// when its process must go); returns how many. Any thread.
size_t endRunningPrograms();

}  // namespace desktop_linux
