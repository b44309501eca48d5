// The floor the bridge is measured against: a minimal native-messaging host that answers each
// "send" of the page's shim at once with the same JSON text, class and version, as if an echo
// core were behind it, with no core, no link threads and no process. Framing and chunks as
// plumo-host's, so the only difference is what plumo-host adds.
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "NativeMessaging.h"

namespace {

bool writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool send(const nlohmann::json& message) {
  for (const std::string& body : native_messaging::splitMessage(message.dump())) {
    if (!writeAll(native_messaging::encodeFrame(body))) return false;
  }
  return true;
}

}  // namespace

int main() {
  if (!send({{"op", "snapshot"}, {"pluginVersion", "0"}, {"coreVersion", "0"},
             {"coreInstalled", true}, {"writableDirectory", "/"}, {"memory", 0},
             {"coreStartable", true}})) {
    return 1;
  }
  native_messaging::FrameReader reader;
  native_messaging::ChunkJoiner joiner;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    reader.feed(buffer, static_cast<size_t>(n));
    std::string body;
    while (reader.next(body)) {
      nlohmann::json request;
      if (joiner.add(nlohmann::json::parse(body, nullptr, false), request) !=
          native_messaging::ChunkJoiner::Result::message) {
        continue;
      }
      if (request.value("op", "") != "send") continue;
      if (!send({{"op", "message"}, {"link", request["link"]}, {"json", request["json"]},
                 {"className", request["className"]}, {"version", request["version"]}})) {
        return 0;
      }
    }
  }
}
