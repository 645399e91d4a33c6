// Progress and replies: SNAP before any request, the progress phase written
// only by the prompt-progress and decode-progress writers (at most once a
// second) and by the end of a request, X for an id not in flight, and the
// draft-length announcement of the first request of each kind, whatever its
// mode.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "line_client.h"
#include "running_server.h"
#include "slot_engine.h"

using namespace tolvex;
using tolvex::testing_server::LineClient;
using tolvex::testing_server::SlotEngine;

namespace {

struct Running : tolvex::testing_server::RunningServer<SlotEngine> {
  Running() : RunningServer({}, 32, 64) {}
  ~Running() { eng.open_gate(); }
};

// The SNAP reply without its time stamp.
std::string snap(LineClient& c) {
  c.send("SNAP\n");
  const std::string l = c.line();
  const size_t sp = l.find(' ', 2);
  return sp == std::string::npos ? l : l.substr(sp + 1);
}

}  // namespace

TEST(ServeProgress, PhaseOnlyFromTheProgressWriters) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port()), watch(r.port());
  EXPECT_EQ(snap(watch), "0 0 0.0 0 0 0.0 0.0 -1.0");  // before any request
  // A request held in its first decode step, well within a second: neither
  // writer has run, so the record still reads idle.
  r.eng.close_gate();
  c.send("GEN 5 4 0 2 1 2 0\n");
  EXPECT_EQ(c.line().rfind("T 5 ", 0), 0u);
  EXPECT_EQ(snap(watch), "0 0 0.0 0 0 0.0 0.0 -1.0");
  r.eng.open_gate();
  EXPECT_EQ(c.reply().back().rfind("D 5 length 2 4 ", 0), 0u);
  EXPECT_EQ(snap(watch).substr(0, 2), "0 ");
  // X for an id that was never in flight: the cancel line for that id.
  watch.send("X 12345\n");
  EXPECT_EQ(watch.line(), "D 12345 cancel 0 0 0.0 0.0");
}

TEST(ServeProgress, DraftLengthAnnouncedForTheFirstRequestOfEachKind) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  ::testing::internal::CaptureStderr();
  c.send("GEN 1 2 0 2 1 2 0\n");  // plain decoding
  c.reply();
  c.send("GEN 2 2 0 2 1 2 NGRAM\n");
  c.reply();
  c.send("GEN 3 2 0 2 1 2 0 SAMPLE 0.8 4 0 0 9\n");
  c.reply();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[gamma] TOLVEX_SPEC_GAMMA 未设：greedy 请求默认 gamma=4\n"
            "[gamma] TOLVEX_SPEC_GAMMA 未设：采样 请求自适应 gamma（起点 3）\n");
}
