/*
 * Builds, splits and normalizes paths as plain strings, and wraps the POSIX calls that test,
 * create, rename, list and delete entries. String results are built in a local before they reach
 * an out argument, so an input may be overwritten in place. makeDirs climbs the path through
 * splitPath and creates directories from the top down, while deleteTree walks downwards through
 * listDir and removes contents before their directory. pathIsUnder compares what normPath makes of
 * both paths, one component at a time.
 */
#include "osutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <boost/regex.hpp>

#include "formattstring.h"
#include "textutil.h"

namespace osutil {

std::string getLastError() {
  std::string text;
  formattstringA(text, "errno %d", errno);
  return text;
}

namespace {

// Adds a slash only when a doesn't already end in one: "a" and "a/" with "b" both give "a/b". An
// empty a gives "/b".
std::string joined(const std::string& a, const std::string& b) {
  std::string out = a;
  if (a.empty() || a.back() != '/') {
    out += '/';
  }
  out += b;
  return out;
}

}  // namespace

void concatPath(const std::string& a, const std::string& b, std::string& out) {
  out = joined(a, b);
}

void concatPath(const std::string& a, const std::string& b, const std::string& c, std::string& out) {
  out = joined(joined(a, b), c);
}

void concatPath(const std::string& a, const std::string& b, const std::string& c,
                const std::string& d, std::string& out) {
  out = joined(joined(joined(a, b), c), d);
}

bool makeDirs(const std::string& path) {
  if (pathExists(path)) {
    return true;
  }
  std::string head;
  std::string tail;
  // The recursion ends at an existing ancestor or an empty head: for "x/y/z" with only "x"
  // present, "x/y" is made before "x/y/z".
  splitPath(path, head, tail);
  if (!head.empty() && !makeDirs(head)) {
    return false;
  }
  if (mkdir(path.c_str(), 0700) == 0) {
    return true;
  }
  // "a/b/" has the head "a/b", so making the head already made the path itself.
  return errno == EEXIST && pathIsDir(path);
}

bool pathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool pathIsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void splitPath(const std::string& path, std::string& head, std::string& tail) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    std::string whole = path;
    head.clear();
    tail.swap(whole);
    return;
  }
  std::string after = path.substr(slash + 1);
  std::string before = path.substr(0, slash);
  // Trailing slashes of the head go, so "a//b" gives "a" and "b"; a head of slashes alone stays,
  // so "//b" gives "/".
  if (before.find_first_not_of('/') != std::string::npos) {
    before = textutil::rstrip(before, "/");
  }
  head.swap(before);
  tail.swap(after);
}

void splitDrive(const std::string& path, std::string& drive, std::string& rest) {
  std::string whole = path;
  drive.clear();
  rest.swap(whole);
}

void normPath(const std::string& path, std::string& out) {
  static const boost::regex separator("/+");
  std::vector<std::string> entries;
  textutil::split(textutil::strip(path, "/"), entries, separator, -1);
  size_t i = 0;
  while (i < entries.size()) {
    if (entries[i] == ".") {
      entries.erase(entries.begin() + static_cast<long>(i));
    } else if (entries[i] == ".." && i > 0 && entries[i - 1] != "..") {
      entries.erase(entries.begin() + static_cast<long>(i - 1),
                    entries.begin() + static_cast<long>(i + 1));
      // The next unread entry has moved to i - 1. "a/b/../../c" becomes "a/../c" and then "c".
      --i;
    } else {
      ++i;
    }
  }
  textutil::join(entries, "/", out);
  if (out.empty()) {
    out = ".";
  }
}

void normPathCase(const std::string& path, std::string& out) { out = path; }

bool pathIsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool pathIsUnder(const std::string& path, const std::string& base) {
  std::string normalPath;
  std::string normalBase;
  normPath(path, normalPath);
  normPath(base, normalBase);
  // Cutting whole components keeps "a/bc" from counting as under "a/b"; a path equal to the base
  // does count.
  while (!normalPath.empty() && normalPath != normalBase) {
    std::string tail;
    splitPath(normalPath, normalPath, tail);
  }
  return normalPath == normalBase;
}

bool deleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool deleteDir(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool deleteTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return deleteFile(path);
  }
  std::vector<std::string> entries;
  (void)listDir(path, entries);
  for (const std::string& entry : entries) {
    std::string child;
    concatPath(path, entry, child);
    if (!deleteTree(child)) {
      return false;
    }
  }
  return deleteDir(path);
}

bool rename(const std::string& from, const std::string& to) {
  // Without the leading :: the name would resolve to this very function, whose std::string
  // parameters accept the C strings, and it would recurse without end.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool listDir(const std::string& path, std::vector<std::string>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) {
    return false;
  }
  out.clear();
  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // deleteTree recurses into each name, and these two would lead it back to the directory itself
    // or its parent.
    if (name != "." && name != "..") {
      out.push_back(name);
    }
  }
  return true;
}

}  // namespace osutil
