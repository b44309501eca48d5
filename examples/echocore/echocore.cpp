// A native core that echoes every frame back unchanged: the benchmark's core, so its figures
// measure the plug-in rather than an interpreter. Started like any core (plumocore -E -OO -B
// <script> <plugin dir> ...); reads its socket from core-instance.json in the plug-in directory.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "echo_loop.h"

namespace {

// The "ui_connection" line of core-instance.json: `    "ui_connection": "7"`.
int socketFromConfig(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "\"ui_connection\": \"";
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at != std::string::npos) {
      return std::atoi(line.c_str() + at + key.size());
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "echocore: expected the plug-in's argument vector\n");
    return 2;
  }
  const int fd = socketFromConfig(std::string(argv[5]) + "/core-instance.json");
  if (fd < 0) {
    std::fprintf(stderr, "echocore: no ui_connection in core-instance.json\n");
    return 2;
  }
  return echoFrames(fd);
}
