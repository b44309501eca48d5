// A stand-in for zenity/kdialog (and for xdg-open): records its argument vector and answers what
// the test told it, the way the real program answers a user.
//
// FAKE_DIALOG_DIR names the test's directory. Each run writes its arguments (argv[0] included),
// each followed by a NUL byte, to a new file call-1, call-2, ...; then copies the file "reply" (if
// any) to its standard output byte for byte and exits with the number in the file "status" (0 when
// there is none). Without FAKE_DIALOG_DIR it exits 255, as a broken dialog would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_files.h"

namespace {

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool recordCall(const std::string& dir, int argc, char** argv) {
  std::string record;
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record.push_back('\0');
  }
  for (int n = 1; n < 10000; ++n) {
    std::string path = dir + "/call-" + std::to_string(n);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    bool ok = writeAll(fd, record);
    return close(fd) == 0 && ok;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("FAKE_DIALOG_DIR");
  if (dir == nullptr || !recordCall(dir, argc, argv)) {
    fprintf(stderr, "fake_dialog: cannot record the call (FAKE_DIALOG_DIR)\n");
    return 255;
  }
  const std::optional<std::string> reply = testsupport::readFileIfAny(std::string(dir) + "/reply");
  if (reply && !writeAll(1, *reply)) return 255;
  const std::optional<std::string> status = testsupport::readFileIfAny(std::string(dir) + "/status");
  if (!status) return 0;
  return atoi(status->c_str());
}
