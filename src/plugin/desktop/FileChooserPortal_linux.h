// The desktop's file chooser through the xdg-desktop-portal (org.freedesktop.portal.FileChooser
// on the session bus): the dialog follows the user's desktop and its settings, and it is the one
// way out of a sandboxed browser. The Desktop layer asks it first and falls back to zenity or
// kdialog when it answers `unavailable`.
//
//   std::vector<std::string> paths;
//   desktop_portal::Dialog dialog{desktop_portal::Kind::openFiles, "Import", ""};
//   switch (desktop_portal::run(dialog, paths)) { ... }
//
// One call: a connection of its own to the session bus (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus), the request, then a wait for the request's Response signal, or for the
// portal to leave the bus. Blocks until the user has closed the dialog. Any thread; calls on
// different threads share nothing.
#pragma once

#include <string>
#include <vector>

namespace desktop_portal {

enum class Kind { openFiles, saveFile, chooseDirectory };

struct Dialog {
  Kind kind = Kind::openFiles;
  std::string title;     // empty: the caller's default is used ("Open", "Save", "Save All")
  std::string fileName;  // saveFile: the suggested name; empty for none
};

enum class Outcome {
  chosen,       // paths holds at least one absolute path
  cancelled,    // the user closed the dialog, or the portal failed after showing it
  unavailable,  // no session bus, no portal on it, or it refused the request: use another way
};

[[nodiscard]] Outcome run(const Dialog& dialog, std::vector<std::string>& paths);

// The local path a file:// URI names ("file:///tmp/a%20b" -> "/tmp/a b"). False for another
// scheme, a host other than "" or "localhost", a bad or NUL escape, or a path that is not
// absolute.
[[nodiscard]] bool pathFromFileUri(const std::string& uri, std::string& path);

}  // namespace desktop_portal
