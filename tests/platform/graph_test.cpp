// Capture and replay, in inline and asynchronous mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modes.h"
#include "platform/blas_rocblas.h"
#include "platform/hip_runtime.h"

namespace {

using Graphs = StreamModes;
// Both modes run the same test bodies, so the results of queued work are read only after a
// synchronise call, and a step that needs work still pending checks async() first.
INSTANTIATE_STREAM_MODES(Graphs);

// Turns a captured graph into an executable and uses the graph up: g is destroyed here, so callers
// must not touch it again, and they own the returned executable. The checks are EXPECT because
// gtest's ASSERT macros need a function that returns void.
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
  // i is captured by value, so each recorded body keeps its own number, while log is captured by
  // reference and must outlive the last replay.
  for (int i = 0; i < 5; ++i) run_on(s, [&log, i] { log.push_back(i); });
  hipGraph_t g = nullptr;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(hipStreamIsCapturing(s, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  // Waiting first gives the empty check its force: a body queued by mistake instead of recorded
  // would have filled log by now.
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_TRUE(log.empty());
  hipGraphExec_t x = instantiate(g);
  // One replay goes to the default stream and one to s. A stream created without the non-blocking
  // flag is ordered against the default stream, so the two replays cannot interleave or touch log
  // at the same time.
  ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
  // The replays sit on two streams, so the wait covers the whole device before log is read.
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
  // The bodies and the checks below dereference the device pointers directly, so this test relies
  // on device memory being readable and writable from host code.
  int *token_host, *d_token, *d_pos, *d_out;
  ASSERT_EQ(hipHostMalloc(&token_host, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_token, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_pos, sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_out, 64 * sizeof(int)), hipSuccess);
  std::vector<int> pageable{1000};
  // The position word has to be cleared before the capture begins, because a plain hipMemset is
  // refused during a global capture.
  ASSERT_EQ(hipMemset(d_pos, 0, sizeof(int)), hipSuccess);
  int scale = 10;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(d_token, token_host, sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  // The pageable source is also read at each replay, so the vector must stay alive and must not
  // reallocate until the last launch is done. Slot 32 is a landing place well away from the output
  // slots 0 to 3.
  ASSERT_EQ(hipMemcpyAsync(d_out + 32, pageable.data(), sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  // The capture copies scale as 10 along with the pointers; the words behind the pointers are read
  // when the node runs.
  run_on(s, [=] { d_out[*d_pos] = *d_token * scale + d_out[32]; });
  // Recorded after the write, so replay t fills slot t and leaves the position at t + 1 for the
  // next replay.
  run_on(s, [=] { *d_pos += 1; });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t x = instantiate(g);
  scale = 99;  // changes nothing: the argument was frozen
  for (int t = 0; t < 4; ++t) {
    *token_host = t + 1;
    pageable[0] = 1000 * (t + 1);
    ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
    // The wait ends each round because the next one overwrites both copy sources, which a replay
    // still in flight could be reading.
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  }
  // For t = 2 the replay copies 3 and 3000, so slot 2 holds 3 * 10 + 3000 = 3030. Had scale been
  // read at replay, it would hold 3 * 99 + 3000 = 3297.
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
  // Recorded before any capture and on a stream that is not captured, so the hipEventSynchronize
  // row waits on an event that has nothing to do with the capture and must still be refused.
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
  // Each call is expected to be refused, so the rows release nothing they might allocate, and dev
  // and pinned remain usable for the rows that follow.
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
  // Every row opens a new capture on the same stream, which also shows that a spoiled capture does
  // not block the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
    run_on(s, [&ran] { ran = true; });
    EXPECT_EQ(c.call(), hipErrorStreamCaptureUnsupported);
    hipStreamCaptureStatus st;
    ASSERT_EQ(hipStreamIsCapturing(s, &st), hipSuccess);
    EXPECT_EQ(st, hipStreamCaptureStatusInvalidated);
    // g starts as a non-null dummy so that the null check below proves the failing
    // hipStreamEndCapture wrote to it.
    hipGraph_t g = reinterpret_cast<hipGraph_t>(&host);
    EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorStreamCaptureInvalidated);
    EXPECT_EQ(g, nullptr);
    // The stored error is the later one, from ending the capture, not the one from the refused
    // call. Reading it also clears it for the next row.
    EXPECT_EQ(hipGetLastError(), hipErrorStreamCaptureInvalidated);
    // The body recorded before the refused call has to be dropped with the capture; after this
    // wait it would have run if it had merely been delayed.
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
  // Allocates and frees on a fresh thread while the caller's capture is still open, and returns
  // what hipMalloc said. The join makes e readable here.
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
  // own is the expected result of hipMalloc on the capturing thread, other the result on a
  // different thread.
  struct Case {
    hipStreamCaptureMode mode;
    hipError_t own, other;
  };
  // Global mode refuses both threads, thread-local mode refuses only the capturing one, and
  // relaxed mode refuses neither.
  for (const Case& c : {Case{hipStreamCaptureModeGlobal, hipErrorStreamCaptureUnsupported,
                             hipErrorStreamCaptureUnsupported},
                        Case{hipStreamCaptureModeThreadLocal, hipErrorStreamCaptureUnsupported, hipSuccess},
                        Case{hipStreamCaptureModeRelaxed, hipSuccess, hipSuccess}}) {
    SCOPED_TRACE(c.mode);
    // Another thread's refused call leaves this thread's capture intact.
    ASSERT_EQ(hipStreamBeginCapture(s, c.mode), hipSuccess);
    EXPECT_EQ(other_thread_malloc(), c.other);
    hipGraph_t g;
    // Ending succeeds in all three modes, even in global mode where the other thread was refused.
    ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
    EXPECT_EQ(hipGraphDestroy(g), hipSuccess);

    // The capturing thread's own call gets a second capture, because a refusal here spoils it and
    // would hide the result of the first check.
    ASSERT_EQ(hipStreamBeginCapture(s, c.mode), hipSuccess);
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, 16), c.own);
    EXPECT_EQ(hipStreamEndCapture(s, &g),
              c.own == hipSuccess ? hipSuccess : hipErrorStreamCaptureInvalidated);
    // A spoiled capture leaves g null and a refused hipMalloc leaves p null, so only what was
    // really made is released. The free waits until the capture has ended, as a free inside it
    // could be refused too.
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
  // side is non-blocking, so no implicit ordering through the default stream links it to origin;
  // the events alone do that.
  ASSERT_EQ(hipStreamCreateWithFlags(&side, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&fork, hipEventDisableTiming), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&join, hipEventDisableTiming), hipSuccess);
  std::vector<std::string> log;
  ASSERT_EQ(hipStreamBeginCapture(origin, hipStreamCaptureModeGlobal), hipSuccess);
  for (int w = 0; w < 2; ++w) {
    run_on(origin, [&log, w] { log.push_back("intra" + std::to_string(w)); });
    // An event recorded on a capturing stream marks a point in the capture, and waiting for it on
    // side draws that stream into the same capture, as the status check shows. The second round
    // records the same event again while side is already part of it.
    ASSERT_EQ(hipEventRecord(fork, origin), hipSuccess);
    ASSERT_EQ(hipStreamWaitEvent(side, fork, 0), hipSuccess);
    hipStreamCaptureStatus st;
    ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
    EXPECT_EQ(st, hipStreamCaptureStatusActive);
    run_on(side, [&log, w] { log.push_back("inter" + std::to_string(w)); });
    ASSERT_EQ(hipEventRecord(join, side), hipSuccess);
  }
  // One wait is enough for both rounds: the last record of join comes after inter0 and inter1 on
  // side, so waiting for it joins everything side has recorded.
  ASSERT_EQ(hipStreamWaitEvent(origin, join, 0), hipSuccess);
  run_on(origin, [&log] { log.push_back("tail"); });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(origin, &g), hipSuccess);
  hipStreamCaptureStatus st;
  // Ending on origin ends the capture for side as well, with no call on side itself.
  ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_TRUE(log.empty());
  hipGraphExec_t x = instantiate(g);
  ASSERT_EQ(hipGraphLaunch(x, nullptr), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  // The events alone leave inter0 and intra1 unordered. Replay in enqueue order is what makes this
  // list exact and lets the bodies share log without a lock.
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
  // This body has no path back to origin, since nothing there waits for an event recorded on side
  // after it.
  run_on(side, [&ran] { ran = true; });
  hipGraph_t g;
  // The failed end still closes the capture on both streams and hands out no graph.
  EXPECT_EQ(hipStreamEndCapture(origin, &g), hipErrorStreamCaptureUnjoined);
  EXPECT_EQ(g, nullptr);
  hipStreamCaptureStatus st;
  ASSERT_EQ(hipStreamIsCapturing(side, &st), hipSuccess);
  EXPECT_EQ(st, hipStreamCaptureStatusNone);
  // The wait covers side too, so a body left behind in its queue would have run before the check.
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
  // The null handle means the default stream, which cannot be captured.
  EXPECT_EQ(hipStreamBeginCapture(nullptr, hipStreamCaptureModeGlobal), hipErrorStreamCaptureUnsupported);
  // The cast makes a value that is none of the three capture modes.
  EXPECT_EQ(hipStreamBeginCapture(s, static_cast<hipStreamCaptureMode>(3)), hipErrorInvalidValue);
  EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorIllegalState);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  // The next three calls are refused without spoiling the capture, unlike hipStreamSynchronize:
  // the hipStreamEndCapture further down still succeeds.
  EXPECT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipErrorIllegalState);
  EXPECT_EQ(hipStreamQuery(s), hipErrorStreamCaptureUnsupported);
  EXPECT_EQ(hipStreamDestroy(s), hipErrorStreamCaptureUnsupported);
  // Ending from another thread is refused; the capture goes on.
  hipError_t from_other;
  // Joined at once, so from_other is set before it is read and this thread does not use g at the
  // same time.
  std::thread([&] { from_other = hipStreamEndCapture(s, &g); }).join();
  EXPECT_EQ(from_other, hipErrorStreamCaptureWrongThread);
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  EXPECT_EQ(hipGraphDestroy(g), hipSuccess);

  // Default-stream work while a blocking stream captures cannot be ordered.
  ASSERT_EQ(hipStreamBeginCapture(t, hipStreamCaptureModeRelaxed), hipSuccess);
  bool ran = false;
  // The null stream is implicitly ordered with blocking streams such as t, so this launch would
  // depend on work that is only being recorded. It is refused even in relaxed mode, its body is
  // dropped, and the capture is spoiled.
  EXPECT_EQ(tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, nullptr, [&ran] { ran = true; }),
            hipErrorStreamCaptureImplicit);
  EXPECT_FALSE(ran);
  EXPECT_EQ(hipStreamEndCapture(t, &g), hipErrorStreamCaptureInvalidated);

  // A capture may not wait for outside work still in flight.
  if (async()) {
    hipEvent_t outside;
    ASSERT_EQ(hipEventCreate(&outside), hipSuccess);
    Gate gate;
    // The held gate keeps s busy, so the event recorded behind it stays pending while the capture
    // tries to wait for it.
    gate.hold(s);
    ASSERT_EQ(hipEventRecord(outside, s), hipSuccess);
    ASSERT_EQ(hipStreamBeginCapture(t, hipStreamCaptureModeGlobal), hipSuccess);
    EXPECT_EQ(hipStreamWaitEvent(t, outside, 0), hipErrorStreamCaptureIsolation);
    EXPECT_EQ(hipStreamEndCapture(t, &g), hipErrorStreamCaptureInvalidated);
    // The gate must open before the wait on the event, which otherwise could not finish.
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
  // Both recorded bodies hold a reference to this local, so it must outlive the last launch.
  int counter = 0;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  run_on(s, [&counter] { counter += 1; });
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t inner = instantiate(g);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  // While s captures, the launch does not run inner; its work becomes part of the graph being
  // recorded.
  ASSERT_EQ(hipGraphLaunch(inner, s), hipSuccess);
  run_on(s, [&counter] { counter *= 10; });
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t outer = instantiate(g);
  // inner goes away before outer is launched for the first time, so outer has to keep what it
  // needs from it.
  EXPECT_EQ(hipGraphExecDestroy(inner), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(outer, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  // The replay gives (0 + 1) * 10 = 10. The opposite order would give 1, and losing the inner
  // graph would give 0.
  EXPECT_EQ(counter, 10);
  EXPECT_EQ(hipGraphExecDestroy(outer), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// Copies recorded in a capture hold their addresses only: device-to-device,
// device-to-pinned and pinned-to-device copies move what the memory holds
// when the graph replays.
TEST_P(Graphs, CopiesReadTheirSourceAtReplay) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int *d_a, *d_b, *pinned_in, *pinned_out;
  ASSERT_EQ(hipMalloc(&d_a, 4 * sizeof(int)), hipSuccess);
  ASSERT_EQ(hipMalloc(&d_b, 4 * sizeof(int)), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&pinned_in, 4 * sizeof(int)), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&pinned_out, 4 * sizeof(int)), hipSuccess);
  // -1 is a marker that no replay produces, since the replayed results start at 100.
  for (int i = 0; i < 4; ++i) d_a[i] = d_b[i] = pinned_in[i] = pinned_out[i] = -1;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(d_a, pinned_in, 4 * sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  run_on(s, [=] {
    for (int i = 0; i < 4; ++i) d_a[i] += 100;
  });
  // Each step reads what the one before it wrote: pinned_in to d_a, plus 100, to d_b, to
  // pinned_out. A source saved at capture or a step out of order would show up in the final
  // values.
  ASSERT_EQ(hipMemcpyAsync(d_b, d_a, 4 * sizeof(int), hipMemcpyDeviceToDevice, s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(pinned_out, d_b, 4 * sizeof(int), hipMemcpyDeviceToHost, s), hipSuccess);
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pinned_out[i], -1) << "nothing moved at capture";
  hipGraphExec_t x = instantiate(g);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) pinned_in[i] = 10 * round + i;
    ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    // In round 2 element 3 goes in as 23 and comes out as 123.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pinned_out[i], 10 * round + i + 100) << round << " " << i;
  }
  EXPECT_EQ(hipGraphExecDestroy(x), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  for (void* p : {(void*)d_a, (void*)d_b}) EXPECT_EQ(hipFree(p), hipSuccess);
  for (void* p : {(void*)pinned_in, (void*)pinned_out}) EXPECT_EQ(hipHostFree(p), hipSuccess);
}

// A library product enqueued while its stream captures is a node of the
// graph: nothing is computed at capture, and each replay computes from what
// the operands hold then; alpha and beta are taken by value.
TEST_P(Graphs, LibraryCallsAreRecordedAsNodes) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  rocblas_handle h;
  ASSERT_EQ(rocblas_create_handle(&h), rocblas_status_success);
  // The product is queued on the stream set in the handle, so this line is what puts the later
  // call into the capture of s.
  ASSERT_EQ(rocblas_set_stream(h, s), rocblas_status_success);
  // C (2 x 2) = alpha A (2 x 3) B (3 x 2), column-major.
  float *A, *B, *C;
  ASSERT_EQ(hipMalloc(&A, 6 * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&B, 6 * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&C, 4 * sizeof(float)), hipSuccess);
  // Stored by columns, A has the rows 1 3 5 and 2 4 6, and the columns of B are 0 1 0 and 1 0 1.
  for (int i = 0; i < 6; ++i) {
    A[i] = float(i + 1);
    B[i] = i % 2 ? 1.0f : 0.0f;
  }
  // With these operands no result is negative, so -5 reveals whether C was written.
  for (int i = 0; i < 4; ++i) C[i] = -5.0f;
  float alpha = 2.0f, beta = 0.0f;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(rocblas_sgemm(h, rocblas_operation_none, rocblas_operation_none, 2, 2, 3, &alpha, A, 2, B, 3, &beta, C, 2),
            rocblas_status_success);
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(C[i], -5.0f) << "computed at capture";
  hipGraphExec_t x = instantiate(g);
  alpha = 100.0f;  // no effect: taken at the call
  // Computes the expected element from the current A and B with the alpha of the call, 2. The
  // values are small whole numbers, exact in float, so the results can be compared for equality.
  // In round 0, C holds 6, 8, 12, 16 in memory order.
  auto want = [&](int r, int c) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += double(A[r + 2 * k]) * double(B[k + 3 * c]);
    return float(2.0 * sum);
  };
  for (int round = 0; round < 2; ++round) {
    // Round 0 repeats the values from capture time and round 1 doubles them, so only a replay that
    // reads A afresh passes both.
    for (int i = 0; i < 6; ++i) A[i] = float((i + 1) * (round + 1));
    ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(C[r + 2 * c], want(r, c)) << round << " " << r << " " << c;
  }
  EXPECT_EQ(hipGraphExecDestroy(x), hipSuccess);
  EXPECT_EQ(rocblas_destroy_handle(h), rocblas_status_success);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  for (void* p : {(void*)A, (void*)B, (void*)C}) EXPECT_EQ(hipFree(p), hipSuccess);
}

// The verify-graph pattern: segments captured one after another on one
// stream with eager work between them, which runs at once (in stream order)
// and is in neither graph; replays interleave with eager work in stream
// order, and a device word written by an eager copy just before a launch is
// what the graph reads.
TEST_P(Graphs, EagerWorkBetweenCapturesAndReplaysKeepsStreamOrder) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int* d_word;
  ASSERT_EQ(hipMalloc(&d_word, sizeof(int)), hipSuccess);
  *d_word = 0;
  std::vector<std::string> log;
  hipGraph_t g;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  // The text is built when the body runs, so it shows the value the word holds at replay.
  run_on(s, [&log, d_word] { log.push_back("seg0:" + std::to_string(*d_word)); });
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t seg0 = instantiate(g);
  run_on(s, [&log] { log.push_back("eager-between"); });
  // After this wait the eager entry must be there alone, which shows that s runs work again and
  // that seg0 has only been recorded.
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"eager-between"}));
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  run_on(s, [&log, d_word] { log.push_back("seg1:" + std::to_string(*d_word)); });
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t seg1 = instantiate(g);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  // The single entry is still the eager one; recording seg1 added nothing.
  EXPECT_EQ(log.size(), 1u);
  log.clear();
  for (int round = 1; round <= 2; ++round) {
    // value dies at the end of the round while the copy may still be queued. That is allowed only
    // because an eager copy from pageable memory takes its source during the call, unlike the
    // recorded copy in the test of frozen arguments.
    int value = 10 * round;  // pageable: read at the call
    ASSERT_EQ(hipMemcpyAsync(d_word, &value, sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
    ASSERT_EQ(hipGraphLaunch(seg0, s), hipSuccess);
    // Adds one between the two segments, so seg1 must see a different word from seg0 in the same
    // round.
    run_on(s, [&log, d_word] {
      log.push_back("eager:" + std::to_string(*d_word));
      *d_word += 1;
    });
    ASSERT_EQ(hipGraphLaunch(seg1, s), hipSuccess);
  }
  // The only wait comes after both rounds, so stream order alone keeps the entries in sequence. In
  // round 1 the copy sets 10, seg0 and the eager body log 10, and seg1 logs 11; round 2 then
  // overwrites the word with 20.
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"seg0:10", "eager:10", "seg1:11", "seg0:20", "eager:20", "seg1:21"}));
  EXPECT_EQ(hipGraphExecDestroy(seg0), hipSuccess);
  EXPECT_EQ(hipGraphExecDestroy(seg1), hipSuccess);
  EXPECT_EQ(hipFree(d_word), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// A capture spoiled by a call that is illegal while capturing fails at its
// end; the error is cleared, and later captures on the same stream, and the
// graphs made before, work as before.
TEST_P(Graphs, FailedCaptureLeavesLaterCapturesWorking) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int* d;
  ASSERT_EQ(hipMalloc(&d, 4 * sizeof(int)), hipSuccess);
  int counter = 0;
  hipGraph_t g;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  // The three bodies add 1, 1000 and 10, so the final sum tells which captures took part in it.
  run_on(s, [&counter] { counter += 1; });
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t before = instantiate(g);
  struct Case {
    const char* name;
    std::function<hipError_t()> call;
  };
  int host[4] = {};
  const std::vector<Case> cases = {
      {"synchronous copy", [&] { return hipMemcpy(host, d, sizeof host, hipMemcpyDeviceToHost); }},
      {"stream synchronise", [&] { return hipStreamSynchronize(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
    run_on(s, [&counter] { counter += 1000; });
    EXPECT_NE(c.call(), hipSuccess);
    EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorStreamCaptureInvalidated);
    EXPECT_EQ(g, nullptr);
    (void)hipGetLastError();
    // The read before this one returned and cleared the error, so a second read must find none.
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    // The next capture on the same stream is a good one.
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
    run_on(s, [&counter] { counter += 10; });
    ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
    hipGraphExec_t after = instantiate(g);
    // The previous case ended with a wait, so nothing is in flight that could still change
    // counter.
    counter = 0;
    ASSERT_EQ(hipGraphLaunch(before, s), hipSuccess);
    ASSERT_EQ(hipGraphLaunch(after, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    // 1 from the graph made before the failure plus 10 from the one made after it. Any trace of
    // the spoiled capture would add 1000.
    EXPECT_EQ(counter, 11);
    EXPECT_EQ(hipGraphExecDestroy(after), hipSuccess);
  }
  EXPECT_EQ(hipGraphExecDestroy(before), hipSuccess);
  EXPECT_EQ(hipFree(d), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

}  // namespace
