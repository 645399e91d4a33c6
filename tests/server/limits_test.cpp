// Bounds across connections: a connection limit and a bound on the image
// frame bytes all connections keep together, each refused with a line and a
// close while the server goes on serving; both are settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../cli/fake_engine.h"
#include "line_client.h"
#include "running_server.h"

using namespace tolvex;
using namespace tolvex::serve;
using tolvex::testing_server::image_frame;
using tolvex::testing_server::LineClient;
using Running = tolvex::testing_server::RunningServer<clitest::FakeEngine>;

TEST(ServeLimits, ConnectionLimit) {
  Running r({{"TOLVEX_SERVE_MAX_CONNS", "2"}}, 32, 64, 8);
  ASSERT_TRUE(r.start());
  LineClient a(r.port()), b(r.port());
  a.send("PING\n");
  b.send("PING\n");
  EXPECT_EQ(a.line(), "PONG") << r.log_text();
  EXPECT_EQ(b.line(), "PONG");
  {
    LineClient c(r.port());
    EXPECT_EQ(c.line(), "E busy: the server is at its limit of 2 connections");
    EXPECT_EQ(c.line(), "<closed>");
  }
  EXPECT_NE(r.log_text().find("serve: refusing a client: 2 connections open (TOLVEX_SERVE_MAX_CONNS 2)"),
            std::string::npos);
  // A place comes free when a client leaves.
  a.close();
  for (int i = 0; i < 200; ++i) {
    LineClient d(r.port());
    d.send("PING\n");
    const std::string l = d.line();
    if (l == "PONG") break;
    ASSERT_EQ(l.rfind("E busy", 0), 0u) << l;
  }
  b.send("PING\n");
  EXPECT_EQ(b.line(), "PONG");
}

// One client's frame is kept while its payload is still coming; another
// client's frame would pass the server-wide bound: it gets its error line and
// is closed, and the first request goes on.
TEST(ServeLimits, FrameBytesAcrossConnections) {
  Running r({{"TOLVEX_SERVE_FRAME_MB", "1"}}, 32, 64, 8);
  ASSERT_TRUE(r.start());
  const std::string frame = image_frame(100);  // 614,400 bytes of patches: one fits in 1 MiB, two do not
  LineClient a(r.port());
  a.send("GEN 1 2 0 1 5 MROPE 1 1 10 10 VIMG 1\n" + frame.substr(0, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the header is read, the bytes taken
  {
    LineClient b(r.port());
    b.send("GEN 2 2 0 1 5 MROPE 1 1 10 10 VIMG 1\n" + frame);
    EXPECT_EQ(b.line(), "D 2 error 1 0 0 0");
    EXPECT_EQ(b.line(), "<closed>");
  }
  EXPECT_NE(r.log_text().find("vision: req 2: image frames of all connections would exceed 1048576 bytes"),
            std::string::npos);
  // The first request's frame arrives whole: it is refused only for want of
  // the vision tower, and its connection stays.
  a.send(frame.substr(1000));
  EXPECT_EQ(a.line(), "D 1 error 1 0 0 0");
  a.send("PING\n");
  EXPECT_EQ(a.line(), "PONG");
  // Its bytes were given back: another client's frame fits now.
  LineClient c(r.port());
  c.send("GEN 3 2 0 1 5 MROPE 1 1 10 10 VIMG 1\n" + frame + "PING\n");
  std::vector<std::string> two{c.line(), c.line()};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"D 3 error 1 0 0 0", "PONG"}));
}

TEST(ServeLimits, BadSettingsRefuseStartUp) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"TOLVEX_SERVE_MAX_CONNS", "0", "serve: TOLVEX_SERVE_MAX_CONNS must be an integer from 1 to 65536\n"},
      {"TOLVEX_SERVE_MAX_CONNS", "12x", "serve: TOLVEX_SERVE_MAX_CONNS must be an integer from 1 to 65536\n"},
      {"TOLVEX_SERVE_FRAME_MB", "", "serve: TOLVEX_SERVE_FRAME_MB must be an integer from 1 to 1073741824\n"},
      {"TOLVEX_SERVE_FRAME_MB", "-5", "serve: TOLVEX_SERVE_FRAME_MB must be an integer from 1 to 1073741824\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value);
    Running r({{k.name, k.value}}, 32, 64, 8);
    EXPECT_FALSE(r.start());
    EXPECT_EQ(r.log_text(), k.message);
  }
}
