// Capture and replay, in inline and asynchronous mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modes.h"
#include "platform/hip_runtime.h"

namespace {

using Graphs = StreamModes;
INSTANTIATE_STREAM_MODES(Graphs);

hipGraphExec_t instantiate(hipGraph_t g) {
  hipGraphExec_t x = nullptr;
  EXPECT_EQ(hipGraphInstantiate(&x, g, nullptr, nullptr, 0), hipSuccess);
  EXPECT_EQ(hipGraphDestroy(g), hipSuccess);  // the executable keeps what it needs
  return x;
}

TEST_P(Graphs, CaptureRecordsWithoutRunningAndReplaysInOrder) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  std::vector<int> log;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  hipStreamCaptureStatus st;
  ASSERT_EQ(hipStreamIsCapturing(s, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusActive);
  for (int i = 0; i < 5; ++i) run_on(s, [&log, i] { log.push_back(i); });
  hipGraph_t g = nullptr;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(hipStreamIsCapturing(s, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_TRUE(log.empty());
  hipGraphExec_t x = instantiate(g);
  ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  EXPECT_EQ(hipGraphExecDestroy(x), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// The decode-step pattern: a token word in pinned memory, a position word on
// the device, a kernel argument fixed at capture.
TEST_P(Graphs, ArgumentsFrozenAtCaptureMemoryReadAtReplay) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int *token_host, *d_token, *d_pos, *d_out;
  ASSERT_EQ(hipHostMalloc(&token_host, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_token, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_pos, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_out, 64 * sizeof(int)), hipSuccess);
  std::vector<int> pageable{1000};
  ASSERT_EQ(hipMemset(d_pos, 0, sizeof(int)), hipSuccess);
  int scale = 10;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(d_token, token_host, sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(d_out + 32, pageable.data(), sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  run_on(s, [=] { d_out[*d_pos] = *d_token * scale + d_out[32]; });
  run_on(s, [=] { *d_pos += 1; });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t x = instantiate(g);
  scale = 99;  // changes nothing: the argument was frozen
  for (int t = 0; t < 4; ++t) {
    *token_host = t + 1;
    pageable[0] = 1000 * (t + 1);
    ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(d_out[t], (t + 1) * 10 + 1000 * (t + 1)) << t;
  EXPECT_EQ(*d_pos, 4);
  EXPECT_EQ(hipGraphExecDestroy(x), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  for (void* p : {(void*)d_token, (void*)d_pos, (void*)d_out}) EXPECT_EQ(hipFree(p), hipSuccess);
  EXPECT_EQ(hipHostFree(token_host), hipSuccess);
}

// Every call that would synchronise or allocate during a global capture fails
// and spoils the capture.
TEST_P(Graphs, UnsafeCallsDuringGlobalCaptureInvalidateIt) {
  hipStream_t s, other;
  hipEvent_t ev;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&other, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipEventCreate(&ev), hipSuccess);
  ASSERT_EQ(hipEventRecord(ev, other), hipSuccess);
  void* dev;
  void* pinned;
  ASSERT_EQ(hipMalloc(&dev, 64), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&pinned, 64), hipSuccess);
  char host[64] = {};
  struct Case {
    const char* name;
    std::function<hipError_t()> call;
  };
  const std::vector<Case> cases = {
      {"hipMalloc", [] { void* p; return hipMalloc(&p, 16); }},
      {"hipFree", [&] { return hipFree(dev); }},
      {"hipHostMalloc", [] { void* p; return hipHostMalloc(&p, 16); }},
      {"hipHostFree", [&] { return hipHostFree(pinned); }},
      {"hipMemcpy", [&] { return hipMemcpy(host, dev, 64, hipMemcpyDeviceToHost); }},
      {"hipMemset", [&] { return hipMemset(dev, 0, 64); }},
      {"hipStreamSynchronize(capturing)", [&] { return hipStreamSynchronize(s); }},
      {"hipStreamSynchronize(other)", [&] { return hipStreamSynchronize(other); }},
      {"hipDeviceSynchronize", [] { return hipDeviceSynchronize(); }},
      {"hipEventSynchronize", [&] { return hipEventSynchronize(ev); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
    run_on(s, [&ran] { ran = true; });
    EXPECT_EQ(c.call(), hipErrorStreamCaptureUnsupported);
    hipStreamCaptureStatus st;
    ASSERT_EQ(hipStreamIsCapturing(s, &st), hipSuccess);
    EXPECT_EQ(st, hipStreamCaptureStatusInvalidated);
    hipGraph_t g = reinterpret_cast<hipGraph_t>(&host);
    EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorStreamCaptureInvalidated);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(hipGetLastError(), hipErrorStreamCaptureInvalidated);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    EXPECT_FALSE(ran);
  }
  // Nothing was freed by the refused calls.
  EXPECT_TRUE(tolvex::platform::is_device_memory(dev));
  EXPECT_TRUE(tolvex::platform::is_pinned_host(pinned));
  EXPECT_EQ(hipFree(dev), hipSuccess);
  EXPECT_EQ(hipHostFree(pinned), hipSuccess);
  EXPECT_EQ(hipEventDestroy(ev), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(other), hipSuccess);
}

TEST_P(Graphs, CaptureModesDecideWhoMayAllocate) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  auto other_thread_malloc = [] {
    hipError_t e;
    std::thread t([&e] {
      void* p = nullptr;
      e = hipMalloc(&p, 16);
      if (e == hipSuccess) (void)hipFree(p);
    });
    t.join();
    return e;
  };
  struct Case {
    hipStreamCaptureMode mode;
    hipError_t own, other;
  };
  for (const Case& c : {Case{hipStreamCaptureModeGlobal, hipErrorStreamCaptureUnsupported,
                             hipErrorStreamCaptureUnsupported},
                        Case{hipStreamCaptureModeThreadLocal, hipErrorStreamCaptureUnsupported, hipSuccess},
                        Case{hipStreamCaptureModeRelaxed, hipSuccess, hipSuccess}}) {
    SCOPED_TRACE(c.mode);
    // Another thread's refused call leaves this thread's capture intact.
    ASSERT_EQ(hipStreamBeginCapture(s, c.mode), hipSuccess);
    EXPECT_EQ(other_thread_malloc(), c.other);
    hipGraph_t g;
    ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
    EXPECT_EQ(hipGraphDestroy(g), hipSuccess);

    ASSERT_EQ(hipStreamBeginCapture(s, c.mode), hipSuccess);
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, 16), c.own);
    EXPECT_EQ(hipStreamEndCapture(s, &g),
              c.own == hipSuccess ? hipSuccess : hipErrorStreamCaptureInvalidated);
    if (g) {
      EXPECT_EQ(hipGraphDestroy(g), hipSuccess);
    }
    if (p) {
      EXPECT_EQ(hipFree(p), hipSuccess);
    }
    (void)hipGetLastError();
  }
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// The pipeline pattern: work forked onto a second stream with events and
// joined back is recorded into the same graph, in enqueue order.
TEST_P(Graphs, ForkedStreamJoinsTheCapture) {
  hipStream_t origin, side;
  hipEvent_t fork, join;
  ASSERT_EQ(hipStreamCreate(&origin), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&side, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&fork, hipEventDisableTiming), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&join, hipEventDisableTiming), hipSuccess);
  std::vector<std::string> log;
  ASSERT_EQ(hipStreamBeginCapture(origin, hipStreamCaptureModeGlobal), hipSuccess);
  for (int w = 0; w < 2; ++w) {
    run_on(origin, [&log, w] { log.push_back("intra" + std::to_string(w)); });
    ASSERT_EQ(hipEventRecord(fork, origin), hipSuccess);
    ASSERT_EQ(hipStreamWaitEvent(side, fork, 0), hipSuccess);
    hipStreamCaptureStatus st;
    ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
    EXPECT_EQ(st, hipStreamCaptureStatusActive);
    run_on(side, [&log, w] { log.push_back("inter" + std::to_string(w)); });
    ASSERT_EQ(hipEventRecord(join, side), hipSuccess);
  }
  ASSERT_EQ(hipStreamWaitEvent(origin, join, 0), hipSuccess);
  run_on(origin, [&log] { log.push_back("tail"); });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(origin, &g), hipSuccess);
  hipStreamCaptureStatus st;
  ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_TRUE(log.empty());
  hipGraphExec_t x = instantiate(g);
  ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"intra0", "inter0", "intra1", "inter1", "tail"}));
  // The side stream is an ordinary stream again.
  bool ran = false;
  run_on(side, [&ran] { ran = true; });
  ASSERT_EQ(hipStreamSynchronize(side), hipSuccess);
  EXPECT_TRUE(ran);
  EXPECT_EQ(hipGraphExecDestroy(x), hipSuccess);
  for (hipEvent_t e : {fork, join}) EXPECT_EQ(hipEventDestroy(e), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(origin), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(side), hipSuccess);
}

TEST_P(Graphs, ForkNotJoinedBackFailsTheCapture) {
  hipStream_t origin, side;
  hipEvent_t fork;
  ASSERT_EQ(hipStreamCreate(&origin), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&side, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipEventCreate(&fork), hipSuccess);
  ASSERT_EQ(hipStreamBeginCapture(origin, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipEventRecord(fork, origin), hipSuccess);
  ASSERT_EQ(hipStreamWaitEvent(side, fork, 0), hipSuccess);
  bool ran = false;
  run_on(side, [&ran] { ran = true; });
  hipGraph_t g;
  EXPECT_EQ(hipStreamEndCapture(origin, &g), hipErrorStreamCaptureUnjoined);
  EXPECT_EQ(g, nullptr);
  hipStreamCaptureStatus st;
  ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_FALSE(ran);
  (void)hipGetLastError();
  EXPECT_EQ(hipEventDestroy(fork), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(origin), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(side), hipSuccess);
}

TEST_P(Graphs, MisuseIsRefused) {
  hipStream_t s, t;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipStreamCreate(&t), hipSuccess);
  hipGraph_t g;
  EXPECT_EQ(hipStreamBeginCapture(nullptr, hipStreamCaptureModeGlobal), hipErrorStreamCaptureUnsupported);
  EXPECT_EQ(hipStreamBeginCapture(s, static_cast<hipStreamCaptureMode>(3)), hipErrorInvalidValue);
  EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorIllegalState);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  EXPECT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipErrorIllegalState);
  EXPECT_EQ(hipStreamQuery(s), hipErrorStreamCaptureUnsupported);
  EXPECT_EQ(hipStreamDestroy(s), hipErrorStreamCaptureUnsupported);
  // Ending from another thread is refused; the capture goes on.
  hipError_t from_other;
  std::thread([&] { from_other = hipStreamEndCapture(s, &g); }).join();
  EXPECT_EQ(from_other, hipErrorStreamCaptureWrongThread);
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  EXPECT_EQ(hipGraphDestroy(g), hipSuccess);

  // Default-stream work while a blocking stream captures cannot be ordered.
  ASSERT_EQ(hipStreamBeginCapture(t, hipStreamCaptureModeRelaxed), hipSuccess);
  bool ran = false;
  EXPECT_EQ(tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, nullptr, [&ran] { ran = true; }),
            hipErrorStreamCaptureImplicit);
  EXPECT_FALSE(ran);
  EXPECT_EQ(hipStreamEndCapture(t, &g), hipErrorStreamCaptureInvalidated);

  // A capture may not wait for outside work still in flight.
  if (async()) {
    hipEvent_t outside;
    ASSERT_EQ(hipEventCreate(&outside), hipSuccess);
    Gate gate;
    gate.hold(s);
    ASSERT_EQ(hipEventRecord(outside, s), hipSuccess);
    ASSERT_EQ(hipStreamBeginCapture(t, hipStreamCaptureModeGlobal), hipSuccess);
    EXPECT_EQ(hipStreamWaitEvent(t, outside, 0), hipErrorStreamCaptureIsolation);
    EXPECT_EQ(hipStreamEndCapture(t, &g), hipErrorStreamCaptureInvalidated);
    gate.release();
    ASSERT_EQ(hipEventSynchronize(outside), hipSuccess);
    EXPECT_EQ(hipEventDestroy(outside), hipSuccess);
  }
  EXPECT_EQ(hipGraphLaunch(nullptr, s), hipErrorInvalidHandle);
  (void)hipGetLastError();
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(t), hipSuccess);
}

TEST_P(Graphs, GraphLaunchedInsideACaptureIsReplayedWithIt) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int counter = 0;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  run_on(s, [&counter] { counter += 1; });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t inner = instantiate(g);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(inner, s), hipSuccess);
  run_on(s, [&counter] { counter *= 10; });
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t outer = instantiate(g);
  EXPECT_EQ(hipGraphExecDestroy(inner), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(outer, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(counter, 10);
  EXPECT_EQ(hipGraphExecDestroy(outer), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

}  // namespace
