// The base address of a page: what the core is told it was started from, and the directory the
// core package is fetched from.
//
// The query and the fragment go first: a "/" in them ("index.html#/inbox",
// "index.html?next=/inbox") is no part of the page's directory. What is left is cut at the
// last "/" of its path, the slash dropped. An address whose path has no "/" (or that has no
// path) stays whole.
//
//   pageBaseUrl("https://mail.example.com/app/index.html#/inbox") == "https://mail.example.com/app"
//
// Threads: no state; any thread.
#pragma once

#include <string>

[[nodiscard]] std::string pageBaseUrl(const std::string& pageUrl);
