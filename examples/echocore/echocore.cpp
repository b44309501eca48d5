// A native core that echoes every frame back unchanged: the benchmark's core, so its figures
// measure the plug-in rather than an interpreter. Started like any core (plumocore -E -OO -B
// <script> <plugin dir> ...); reads its socket from core-instance.json in the plug-in directory.
#include <cstdio>
#include <string>

#include "echo_loop.h"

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
