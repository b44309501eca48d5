// Unlinks the files of a directory tree with several threads, so that removing an old core (a
// hundred megabytes in thousands of files, long since written to disk) is not one unlink after
// another, each waiting for the file system. Directories stay, and so does whatever could not
// be unlinked: the caller's own removal walks what is left, and removes and logs as before.
//
// Nothing is followed: each directory is reached below the tree's root with no link on the
// way (BeneathPath), and only names that its listing calls no directory are unlinked (an
// unlink never follows a link; a directory put there meanwhile refuses it).
//
// Threads: the calling thread, and when the root holds directories, helpers up to one per
// processor (at most 8 in all), joined before it returns. On one processor it does nothing.
//
//   tree_emptier::unlinkFiles(rootFd);   // then remove the tree as before
#pragma once

namespace tree_emptier {

// rootFd: the tree's root, open as a directory. Silent; what fails is left in place.
void unlinkFiles(int rootFd);

}  // namespace tree_emptier
