// The host's loop, session and core links together, with the native echo core behind them and a
// pipe in place of the browser: threaded, so it runs under TSan as well.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostLoop.h"
#include "HostSession.h"
#include "InstallThread.h"
#include "MainThreadPoster.h"
#include "NativeMessaging.h"
#include "temp_data_home.h"
#include "test_files.h"

namespace {

const char* const kUrl = "http://127.0.0.1:8000/app/page.html";

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    input_ = fds[0];
    browser_ = fds[1];
    ASSERT_TRUE(testsupport::writeFile(home.pluginDirectory() + "/core.ini",
                                       std::string("[install]\nlocation=") + TARSEL_BINARY_DIR +
                                           "/examples/echocore/core\n"));
    MainThreadPoster::setBackend(&loop);
  }
  void TearDown() override {
    if (browser_ >= 0) close(browser_);
    close(input_);
    MainThreadPoster::setBackend(nullptr);
  }

  void send(nlohmann::json request, const char* url = kUrl) {
    request["url"] = url;
    const std::string frame = native_messaging::encodeFrame(request.dump());
    ASSERT_EQ(write(browser_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // Runs the loop until `count` messages of op have been written to the browser.
  std::vector<nlohmann::json> runUntil(HostSession& session, const std::string& op, size_t count) {
    std::vector<nlohmann::json> got;
    wanted_ = op;
    want_ = count;
    seen_ = &got;
    loop.run(input_, [&session](const char* data, size_t length) {
      return session.onInput(data, length);
    });
    seen_ = nullptr;
    return got;
  }
  HostSession::Writer writer() {
    return [this](const std::string& body) {
      const nlohmann::json message = nlohmann::json::parse(body);
      if (seen_ != nullptr && message.value("op", "") == wanted_) {
        seen_->push_back(message);
        if (seen_->size() == want_) loop.stop();
      }
      return true;
    };
  }

  testsupport::TempDataHome home;
  HostLoop loop;
  int input_ = -1;
  int browser_ = -1;
  std::string wanted_;
  size_t want_ = 0;
  std::vector<nlohmann::json>* seen_ = nullptr;
};

TEST_F(HostSessionTest, LinksDeliverInOrderAndEndWithTheSession) {
  HostSession session(loop, writer());
  send({{"op", "snapshot"}});
  const auto snapshots = runUntil(session, "snapshot", 1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0]["coreStartable"].get<bool>());

  for (int link : {1, 2}) {
    send({{"op", "startup"}, {"link", link}, {"text1", ""}, {"text2", ""}, {"flag1", false},
          {"flag2", false}});
  }
  for (int i = 0; i < 50; ++i) {
    send({{"op", "send"}, {"link", 1 + i % 2}, {"json", std::to_string(i)},
          {"className", "echo"}, {"version", i}});
  }
  const auto messages = runUntil(session, "message", 50);
  ASSERT_EQ(messages.size(), 50u);
  int next[3] = {0, 0, 1};
  for (const auto& m : messages) {
    const int link = m["link"].get<int>();
    ASSERT_TRUE(link == 1 || link == 2) << m;
    EXPECT_EQ(m["version"].get<int>(), next[link]) << "order within a link";
    EXPECT_EQ(m["json"].get<std::string>(), std::to_string(next[link]));
    next[link] += 2;
  }
  session.closeAll();
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

// The installer's completion reaches the page as the host's reply: a fresh snapshot, then the
// outcome with the request's id. Nothing listens on port 1, so the download fails at once.
TEST_F(HostSessionTest, InstallIsAnsweredWithItsOutcome) {
  HostSession session(loop, writer());
  send({{"op", "install"}, {"id", 7}}, "http://127.0.0.1:1/site/index.html#/inbox");
  const auto answers = runUntil(session, "installed", 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"].get<int>(), 7);
  EXPECT_FALSE(answers[0]["ok"].get<bool>());
  EXPECT_FALSE(answers[0].contains("refused"));
  session.closeAll();
  // The detached install thread logs until it has left; the data home must outlive it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (InstallThread::liveThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(InstallThread::liveThreadCount(), 0);
}

TEST_F(HostSessionTest, EndOfInputEndsTheLoop) {
  HostSession session(loop, writer());
  send({{"op", "startup"}, {"link", 1}, {"text1", ""}, {"text2", ""}, {"flag1", false},
        {"flag2", false}});
  close(browser_);
  browser_ = -1;
  EXPECT_TRUE(runUntil(session, "message", 1).empty());
  session.closeAll();
}

}  // namespace
