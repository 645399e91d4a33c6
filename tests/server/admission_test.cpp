// Admission under failure: a throw inside admission (an allocation, a thread
// error) ends only its own request, with its reason in the log; the queue
// place and the GPU turn it held are given back, so the requests behind it
// are served.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>

#include "../cli/fake_engine.h"
#include "line_client.h"
#include "running_server.h"
#include "server/serve.h"

using namespace tolvex;
using namespace tolvex::serve;
using tolvex::testing_server::LineClient;

using Running = tolvex::testing_server::RunningServer<clitest::FakeEngine>;

TEST(ServeAdmission, ThrowInsideAdmissionFreesQueueAndTurn) {
  Running r({}, 32, 64, 8);
  std::atomic<int> calls{0};
  r.server->on_admission_turn = [&] {
    const int n = calls++;
    if (n == 0) throw std::bad_alloc();
    if (n == 1) throw 7;  // not a standard exception
  };
  ASSERT_TRUE(r.start());
  const int port = r.server->port();
  {
    LineClient a(port, 5000);
    a.send("GEN 1 3 0 2 1 2\n");
    EXPECT_EQ(a.line(), "D 1 error 2 0 0 0");
    a.send("GEN 4 3 0 2 1 2\n");
    EXPECT_EQ(a.line(), "D 4 error 2 0 0 0");
  }
  const std::string log = r.log_text();
  EXPECT_NE(log.find("serve: req 1 failed: std::bad_alloc\n"), std::string::npos) << log;
  EXPECT_NE(log.find("serve: req 4 failed: unknown exception\n"), std::string::npos) << log;
  // Another client, and the same connection again: both are served.
  LineClient b(port, 5000);
  b.send("GEN 2 3 0 2 1 2\n");
  const std::vector<std::string> rep = b.reply();
  ASSERT_EQ(rep.size(), 4u);
  EXPECT_EQ(rep.back().rfind("D 2 length 2 3 ", 0), 0u) << rep.back();
  b.send("GEN 3 1 0 1 5\n");
  EXPECT_EQ(b.reply().back().rfind("D 3 length 1 1 ", 0), 0u);
}
