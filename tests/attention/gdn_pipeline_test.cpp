// The windowed split scan with its inter passes on a second stream, in both
// stream modes: with worker threads per stream (asynchronous mode) only the
// events order the two streams, so a missing wait shows up as a different
// state or output. Windows are whole chunks, so every windowed form computes
// exactly what one window computes: compared bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform/modes.h"
#include "attention/gdn.h"
#include "gdn_batch_fixture.h"
#include "gdn_fixture.h"

using namespace gdntest;
using tolvex::GdnRoutes;

namespace {

class GdnPipeline : public StreamModes {};

struct Result {
  std::vector<float> S, convb;
  std::vector<uint16_t> rows;
};

Result run(Batch& b, const GdnRoutes& r) {
  b.run(r);
  return {b.S.copy(), b.convb.copy(), b.xbf16b.copy()};
}

TEST_P(GdnPipeline, PipelinedWindowsEqualUnpipelined) {
  struct Case {
    int P, window_chunks;
  };
  // 300 rows in windows of 4 chunks (256 + 44 rows); 200 rows in windows of
  // one chunk: four windows, so windows 2 and 3 reuse the workspace halves
  // of windows 0 and 1 and must wait for their inter passes.
  for (const Case c : {Case{300, 4}, Case{200, 1}, Case{130, 2}}) {
    SCOPED_TRACE("P=" + std::to_string(c.P) + " window_chunks=" + std::to_string(c.window_chunks));
    Batch b(kShapes[1].dims(), c.P, 91 + c.P);
    const Result one = run(b, GdnRoutes{});
    GdnRoutes windows;
    windows.stream = true;
    windows.window_chunks = c.window_chunks;
    GdnRoutes piped = windows;
    piped.pipe = true;
    for (const GdnRoutes& r : {windows, piped, piped}) {
      const Result got = run(b, r);
      EXPECT_TRUE(got.S == one.S);
      EXPECT_TRUE(got.convb == one.convb);
      EXPECT_TRUE(got.rows == one.rows);
    }
  }
}

// A pipelined pass followed at once by work on the current stream: that work
// sees the state of the last inter pass.
TEST_P(GdnPipeline, CurrentStreamWaitsForTheLastInterPass) {
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 200, 95);
  GdnRoutes piped;
  piped.stream = piped.pipe = true;
  piped.window_chunks = 1;
  b.reset();
  tolvex::gdn_batch_mix(b.args(piped));
  // Copy the state on the current stream before any host wait.
  Dev<float> copy(size_t(d.state_floats()));
  ASSERT_EQ(hipMemcpyAsync(copy.p, b.S.p, sizeof(float) * copy.n, hipMemcpyDeviceToDevice,
                           b.args(piped).stream),
            hipSuccess);
  wait_idle();
  EXPECT_TRUE(same_bits(copy.p, b.S.p, copy.n));
  const Result one = run(b, GdnRoutes{});
  EXPECT_TRUE(copy.copy() == one.S);
}

INSTANTIATE_STREAM_MODES(GdnPipeline);

}  // namespace
