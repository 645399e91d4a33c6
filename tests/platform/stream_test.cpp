// Stream ordering, events, waits and the default stream's legacy
// synchronisation, in inline and asynchronous mode.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "modes.h"
#include "platform/hip_runtime.h"

namespace {

using Streams = StreamModes;
// Each TEST_P below runs in both modes. Gates are held only when async() is true; in inline mode
// an operation is finished within the call that issues it, so there is no queue to hold back.
INSTANTIATE_STREAM_MODES(Streams);

// Feeds two streams in turn and checks the order within each. The vectors need no lock, because
// each is touched by one stream only and read after the device has been synchronised.
TEST_P(Streams, OperationsOfOneStreamRunInOrderPerStream) {
  hipStream_t a, b;
  ASSERT_EQ(hipStreamCreate(&a), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&b, hipStreamNonBlocking), hipSuccess);
  std::vector<int> va, vb;
  for (int i = 0; i < 500; ++i) {
    run_on(a, [&va, i] { va.push_back(i); });
    run_on(b, [&vb, i] { vb.push_back(i); });
  }
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  std::vector<int> want(500);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(va, want);
  EXPECT_EQ(vb, want);
  EXPECT_EQ(hipStreamDestroy(a), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(b), hipSuccess);
}

// Sends one pattern along the chain src, d1, d2, pinned, back on a single stream. Each copy reads
// what the one before it wrote, so the final comparison covers the four directions and their
// order.
TEST_P(Streams, CopiesInEveryDirection) {
  const size_t n = 3 << 20;  // large enough for the split copy
  std::vector<unsigned char> src(n), back(n);
  // The factor is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138,
  // 13 and so on. A piece that is lost or shifted by less than 256 bytes shows up.
  for (size_t i = 0; i < n; ++i) src[i] = (unsigned char)(i * 131 + 7);
  void *d1, *d2, *pinned;
  ASSERT_EQ(hipMalloc(&d1, n), hipSuccess);
  ASSERT_EQ(hipMalloc(&d2, n), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&pinned, n), hipSuccess);
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  // The first round names each direction explicitly; the second passes hipMemcpyDefault throughout
  // and leaves the runtime to work out the direction from the pointers.
  for (hipMemcpyKind k : {hipMemcpyHostToDevice, hipMemcpyDefault}) {
    SCOPED_TRACE(k);
    // Cleared so that the second round cannot pass on bytes left in back by the first.
    std::memset(back.data(), 0, n);
    ASSERT_EQ(hipMemcpyAsync(d1, src.data(), n, k, s), hipSuccess);
    ASSERT_EQ(hipMemcpyAsync(d2, d1, n, k == hipMemcpyDefault ? k : hipMemcpyDeviceToDevice, s), hipSuccess);
    ASSERT_EQ(hipMemcpyAsync(pinned, d2, n, k == hipMemcpyDefault ? k : hipMemcpyDeviceToHost, s), hipSuccess);
    ASSERT_EQ(hipMemcpyAsync(back.data(), pinned, n, k == hipMemcpyDefault ? k : hipMemcpyHostToHost, s),
              hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    EXPECT_EQ(back, src);
  }
  // The synchronous form is done on return.
  std::vector<unsigned char> back2(n);
  // No synchronisation follows this call: the data must be in back2 as soon as it returns.
  ASSERT_EQ(hipMemcpy(back2.data(), d2, n, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(back2, src);
  EXPECT_EQ(hipMemcpyAsync(d1, src.data(), n, static_cast<hipMemcpyKind>(7), s), hipErrorInvalidMemcpyDirection);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipFree(d1), hipSuccess);
  EXPECT_EQ(hipFree(d2), hipSuccess);
  EXPECT_EQ(hipHostFree(pinned), hipSuccess);
}

// Changes both sources after the copies have been issued. The pageable value must be the one from
// the time of the call, while the pinned one may be read as late as the moment the copy runs.
TEST_P(Streams, PageableSourceIsReadAtTheCallPinnedSourceWhenReached) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int* dev;
  int* pinned;
  ASSERT_EQ(hipMalloc(&dev, 2 * sizeof(int)), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&pinned, sizeof(int)), hipSuccess);
  Gate gate;
  // Holding the stream makes sure that neither copy has run when the sources are overwritten
  // below.
  if (async()) gate.hold(s);
  std::vector<int> pageable(1, 11);
  *pinned = 21;
  ASSERT_EQ(hipMemcpyAsync(dev, pageable.data(), sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(dev + 1, pinned, sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  pageable[0] = 12;  // the caller may reuse a pageable buffer at once
  *pinned = 22;      // a pinned one is read when the copy is reached
  gate.release();
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(dev[0], 11);
  // Queued, the copy runs after the overwrite and reads 22; inline, it ran during the call and
  // read 21.
  EXPECT_EQ(dev[1], async() ? 22 : 21);
  // Staged sources larger than the small inline buffer too.
  std::vector<int> big(1000, 5);
  int* dbig;
  ASSERT_EQ(hipMalloc(&dbig, big.size() * sizeof(int)), hipSuccess);
  Gate gate2;
  if (async()) gate2.hold(s);
  // 4000 bytes are copied here. The first and last elements are checked after the source was
  // refilled with 6, so both must still show the 5 from the time of the call.
  ASSERT_EQ(hipMemcpyAsync(dbig, big.data(), big.size() * sizeof(int), hipMemcpyHostToDevice, s), hipSuccess);
  std::fill(big.begin(), big.end(), 6);
  gate2.release();
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(dbig[0], 5);
  EXPECT_EQ(dbig[999], 5);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipFree(dbig), hipSuccess);
  EXPECT_EQ(hipFree(dev), hipSuccess);
  EXPECT_EQ(hipHostFree(pinned), hipSuccess);
}

// Puts a record behind a queued operation and follows the event from not ready to complete. Once
// the event is complete, the work queued ahead of it must be complete too.
TEST_P(Streams, EventCompletesWhenItsPositionIsReached) {
  hipStream_t s;
  hipEvent_t ev;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&ev, hipEventDisableTiming), hipSuccess);
  // An event that was never recorded has nothing to wait for and counts as complete.
  EXPECT_EQ(hipEventQuery(ev), hipSuccess);  // never recorded
  Gate gate;
  if (async()) gate.hold(s);
  bool ran = false;
  run_on(s, [&ran] { ran = true; });
  ASSERT_EQ(hipEventRecord(ev, s), hipSuccess);
  if (async()) {
    EXPECT_EQ(hipEventQuery(ev), hipErrorNotReady);
    EXPECT_EQ(hipStreamQuery(s), hipErrorNotReady);
    // The two queries above returned hipErrorNotReady, but that must not be stored as the thread's
    // last error.
    EXPECT_EQ(hipPeekAtLastError(), hipSuccess);  // not ready is no error
  }
  gate.release();
  // Waits for the event alone, so ran can be true only if the record kept its place behind the
  // operation.
  ASSERT_EQ(hipEventSynchronize(ev), hipSuccess);
  EXPECT_TRUE(ran);
  EXPECT_EQ(hipEventQuery(ev), hipSuccess);
  EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(hipStreamQuery(s), hipSuccess);
  EXPECT_EQ(hipEventDestroy(ev), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// Makes one stream wait on an event recorded in another while the producer is held back. Both
// streams are non-blocking, so the event is the only thing that orders them.
TEST_P(Streams, StreamWaitingOnEventDoesNotRunAhead) {
  hipStream_t producer, consumer;
  hipEvent_t ev;
  ASSERT_EQ(hipStreamCreateWithFlags(&producer, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&consumer, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&ev, hipEventDisableTiming), hipSuccess);
  // Two rounds re-record the same event; each wait is for the record that was
  // last at the time of the wait.
  for (int round = 1; round <= 2; ++round) {
    Gate gate;
    if (async()) gate.hold(producer);
    // Fresh in each round: a consumer that ran too early would store 0 in seen, and one that never
    // ran would leave -1. In round 2 a wait tied to the completed first record would let it run
    // too early.
    int value = 0, seen = -1;
    run_on(producer, [&value, round] { value = round; });
    ASSERT_EQ(hipEventRecord(ev, producer), hipSuccess);
    ASSERT_EQ(hipStreamWaitEvent(consumer, ev, 0), hipSuccess);
    run_on(consumer, [&] { seen = value; });
    if (async()) {
      // Gives a consumer that ignores the wait time to run, so that the query below would notice
      // it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(hipStreamQuery(consumer), hipErrorNotReady);
    }
    gate.release();
    ASSERT_EQ(hipStreamSynchronize(consumer), hipSuccess);
    EXPECT_EQ(seen, round);
  }
  // Only 0 is accepted as flags. The call after this one reads, and thereby clears, the stored
  // error.
  EXPECT_EQ(hipStreamWaitEvent(consumer, ev, 1), hipErrorInvalidValue);
  (void)hipGetLastError();
  EXPECT_EQ(hipEventDestroy(ev), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(producer), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(consumer), hipSuccess);
}

// Two streams sharing double buffers through alternating event pairs: the
// second stream's pass over window k must see window k's data, and the first
// stream may refill a half only after the second has finished with it.
TEST_P(Streams, TwoStreamPipelineKeepsWindowOrder) {
  hipStream_t cur, second;
  ASSERT_EQ(hipStreamCreate(&cur), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&second, hipStreamNonBlocking), hipSuccess);
  // A[i] marks that half i has been filled, B[i] that the second stream has finished reading it.
  // Each is recorded again every second window, so a wait has to be issued before the next record
  // of the same event.
  hipEvent_t A[2], B[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(hipEventCreateWithFlags(&A[i], hipEventDisableTiming), hipSuccess);
    ASSERT_EQ(hipEventCreateWithFlags(&B[i], hipEventDisableTiming), hipSuccess);
  }
  int half[2] = {-1, -1};
  std::vector<int> seen;
  const int windows = 8;
  for (int k = 0; k < windows; ++k) {
    // The first two windows fill halves that nobody has read yet, so there is no B record to wait
    // for. Window 2 refills half 0 and must wait for B[0], recorded after window 0 was read.
    if (k >= 2) {
      ASSERT_EQ(hipStreamWaitEvent(cur, B[k % 2], 0), hipSuccess);
    }
    // Without the wait above, window 2 could replace the 0 in half[0] before the second stream had
    // read it, and seen would begin with 2.
    run_on(cur, [&half, k] { half[k % 2] = k; });
    ASSERT_EQ(hipEventRecord(A[k % 2], cur), hipSuccess);
    ASSERT_EQ(hipStreamWaitEvent(second, A[k % 2], 0), hipSuccess);
    run_on(second, [&half, &seen, k] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the other stream run ahead
      seen.push_back(half[k % 2]);
    });
    ASSERT_EQ(hipEventRecord(B[k % 2], second), hipSuccess);
  }
  // The last B record, B[1] for window 7, comes after all the second stream's passes. Once cur has
  // waited for it, synchronising cur alone is enough before seen is read.
  ASSERT_EQ(hipStreamWaitEvent(cur, B[(windows - 1) % 2], 0), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(cur), hipSuccess);
  ASSERT_EQ(seen.size(), size_t(windows));
  for (int k = 0; k < windows; ++k) EXPECT_EQ(seen[k], k);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hipEventDestroy(A[i]), hipSuccess);
    EXPECT_EQ(hipEventDestroy(B[i]), hipSuccess);
  }
  EXPECT_EQ(hipStreamDestroy(cur), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(second), hipSuccess);
}

// Checks both sides of the default stream's ordering rule: it takes its turn with blocking streams
// in issue order, but is independent of non-blocking ones.
TEST_P(Streams, DefaultStreamSynchronisesWithBlockingStreamsOnly) {
  hipStream_t blocking, nonblocking;
  ASSERT_EQ(hipStreamCreate(&blocking), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&nonblocking, hipStreamNonBlocking), hipSuccess);
  std::atomic<int> x{0};
  int seen = -1;
  Gate gate;
  // While the blocking stream is held, a default stream that did not wait would run first and
  // store 0 in seen.
  if (async()) gate.hold(blocking);
  run_on(blocking, [&] { x = 1; });
  run_on(nullptr, [&] { seen = x.load(); });  // after all earlier blocking work
  bool after = false;
  // Issued third, this reads seen after the default stream has written it. The chain is x = 1,
  // then seen = 1, then after = true, so synchronising the blocking stream covers all three steps.
  run_on(blocking, [&] { after = seen == 1; });  // after the default stream's work
  gate.release();
  ASSERT_EQ(hipStreamSynchronize(blocking), hipSuccess);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(after);

  if (async()) {
    // A non-blocking stream neither waits for nor holds the default stream.
    Gate held;
    held.hold(nonblocking);
    std::atomic<bool> ran{false};
    run_on(nullptr, [&] { ran = true; });
    // Would never return if the default stream waited for the held non-blocking stream.
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
    EXPECT_TRUE(ran);
    // The gate is still closed, which proves that the default stream finished without this one.
    EXPECT_EQ(hipStreamQuery(nonblocking), hipErrorNotReady);
    held.release();
    Gate null_held;
    // The opposite case: the default stream is held and the non-blocking one must still finish.
    null_held.hold(nullptr);
    std::atomic<bool> nb_ran{false};
    run_on(nonblocking, [&] { nb_ran = true; });
    ASSERT_EQ(hipStreamSynchronize(nonblocking), hipSuccess);
    EXPECT_TRUE(nb_ran);
    null_held.release();
  }
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(blocking), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(nonblocking), hipSuccess);
}

// Reads device memory with a synchronous copy, without synchronising the stream that writes it.
// The copy itself has to wait for the blocking stream's queued work.
TEST_P(Streams, SynchronousCopyWaitsForBlockingStreams) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int* dev;
  ASSERT_EQ(hipMalloc(&dev, sizeof(int)), hipSuccess);
  Gate gate;
  if (async()) gate.hold(s);
  run_on(s, [dev] { *dev = 77; });
  // The copy below blocks this thread while the gate is closed, so another thread has to open it.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.release();
  });
  int host = 0;
  ASSERT_EQ(hipMemcpy(&host, dev, sizeof(int), hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(host, 77);
  opener.join();
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipFree(dev), hipSuccess);
}

// Counts finished operations to show that both calls return only after queued work is done: 3
// rounds on 2 streams give 6, and one more before the destroy gives 7.
TEST_P(Streams, DeviceSynchronizeAndStreamDestroyFinishQueuedWork) {
  hipStream_t a, b;
  ASSERT_EQ(hipStreamCreateWithFlags(&a, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipStreamCreateWithFlags(&b, hipStreamNonBlocking), hipSuccess);
  std::atomic<int> done{0};
  auto slow = [&done] {
    // The sleep makes it likely that work is still queued when the synchronising call starts, so a
    // call that returned too early would see a lower count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++done;
  };
  for (int i = 0; i < 3; ++i) {
    run_on(a, slow);
    run_on(b, slow);
  }
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(done.load(), 6);
  run_on(a, slow);
  EXPECT_EQ(hipStreamDestroy(a), hipSuccess);
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(hipStreamDestroy(b), hipSuccess);
}

// Frees memory that a queued operation still uses. The free must not return until that operation
// has run.
TEST_P(Streams, FreeWaitsForQueuedWork) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  int* dev;
  ASSERT_EQ(hipMalloc(&dev, sizeof(int)), hipSuccess);
  Gate gate;
  if (async()) gate.hold(s);
  std::atomic<int> seen{0};
  run_on(s, [dev, &seen] {
    *dev = 5;
    seen = *dev;
  });
  std::atomic<bool> freed{false};
  // The free blocks while the gate is closed, so it runs on its own thread and leaves this one
  // able to look at freed and open the gate.
  std::thread t([&] {
    EXPECT_EQ(hipFree(dev), hipSuccess);
    freed = true;
  });
  if (async()) {
    // Queued work may still use the memory: the free waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Must be checked before the release, while the queued operation cannot have run yet.
    EXPECT_FALSE(freed.load());
    gate.release();
    t.join();
  } else {
    // Nothing is queued: the free returns without waiting for anyone.
    t.join();
    EXPECT_TRUE(freed.load());
  }
  EXPECT_EQ(seen.load(), 5);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

// Measures a known delay between two records of one stream, then goes through the cases in which
// no time can be given.
TEST_P(Streams, ElapsedTimeInMilliseconds) {
  hipStream_t s;
  hipEvent_t start, stop, untimed, fresh;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipEventCreate(&start), hipSuccess);
  ASSERT_EQ(hipEventCreate(&stop), hipSuccess);
  ASSERT_EQ(hipEventCreate(&fresh), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&untimed, hipEventDisableTiming), hipSuccess);
  ASSERT_EQ(hipEventRecord(start, s), hipSuccess);
  // Recorded as well, so the refusal below comes from its disabled timing and not from a missing
  // record.
  ASSERT_EQ(hipEventRecord(untimed, s), hipSuccess);
  run_on(s, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  ASSERT_EQ(hipEventRecord(stop, s), hipSuccess);
  ASSERT_EQ(hipEventSynchronize(stop), hipSuccess);
  float ms = -1;
  ASSERT_EQ(hipEventElapsedTime(&ms, start, stop), hipSuccess);
  // Slightly under the 30 ms slept, to leave room for clock rounding; the upper bound only catches
  // a wrong unit or a stalled run.
  EXPECT_GE(ms, 29.0f);
  EXPECT_LT(ms, 5000.0f);
  EXPECT_EQ(hipEventElapsedTime(&ms, start, untimed), hipErrorInvalidHandle);
  // This event has timing enabled but was never recorded, which gives the same error as disabled
  // timing.
  EXPECT_EQ(hipEventElapsedTime(&ms, start, fresh), hipErrorInvalidHandle);
  EXPECT_EQ(hipEventElapsedTime(nullptr, start, stop), hipErrorInvalidValue);
  if (async()) {
    Gate gate;
    gate.hold(s);
    // Recording stop again replaces its completed time with one still pending behind the gate, so
    // the same pair of events that gave a result above is now not ready.
    ASSERT_EQ(hipEventRecord(stop, s), hipSuccess);
    EXPECT_EQ(hipEventElapsedTime(&ms, start, stop), hipErrorNotReady);
    gate.release();
  }
  (void)hipGetLastError();
  EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
  for (hipEvent_t e : {start, stop, untimed, fresh}) EXPECT_EQ(hipEventDestroy(e), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_P(Streams, StreamsUsedFromSeveralThreads) {
  // The upload pattern: each thread its own stream, copies and synchronisation.
  constexpr int kThreads = 4, kPieces = 50, kPiece = 4096;
  unsigned char* dev;
  // 4 threads with 50 pieces of 4096 bytes make 819200 bytes. Each thread writes only its own
  // range, so the threads need no lock among themselves.
  ASSERT_EQ(hipMalloc(&dev, size_t(kThreads) * kPieces * kPiece), hipSuccess);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([dev, t] {
      hipStream_t s;
      unsigned char* staging;
      ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
      ASSERT_EQ(hipHostMalloc(&staging, kPiece), hipSuccess);
      for (int p = 0; p < kPieces; ++p) {
        // Gives each piece its own byte value. The largest is 3 * 50 + 49 = 199, which fits in a
        // byte; with more than 256 pieces the values would repeat.
        std::memset(staging, t * kPieces + p, kPiece);
        ASSERT_EQ(hipMemcpyAsync(dev + size_t(t * kPieces + p) * kPiece, staging, kPiece,
                                 hipMemcpyHostToDevice, s),
                  hipSuccess);
        // The pinned buffer is read when the copy runs, so it may be refilled only after this
        // wait.
        ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
      }
      ASSERT_EQ(hipHostFree(staging), hipSuccess);
      ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads * kPieces; ++i) {
    // Checks the first and last byte of each piece, which shows a piece that was shifted, cut
    // short or overwritten by its neighbour.
    ASSERT_EQ(dev[size_t(i) * kPiece], (unsigned char)i);
    ASSERT_EQ(dev[size_t(i) * kPiece + kPiece - 1], (unsigned char)i);
  }
  EXPECT_EQ(hipFree(dev), hipSuccess);
}

// Passes unknown flags and null handles. Bad flags and a null output pointer count as invalid
// values, while a missing event or stream is an invalid handle.
TEST_P(Streams, BadHandlesAndFlags) {
  hipStream_t s;
  hipEvent_t e;
  EXPECT_EQ(hipStreamCreateWithFlags(&s, 4), hipErrorInvalidValue);
  EXPECT_EQ(hipStreamCreate(nullptr), hipErrorInvalidValue);
  EXPECT_EQ(hipEventCreateWithFlags(&e, 8), hipErrorInvalidValue);
  EXPECT_EQ(hipEventRecord(nullptr, nullptr), hipErrorInvalidHandle);
  // A null handle names the default stream, which can be used but not destroyed.
  EXPECT_EQ(hipStreamDestroy(nullptr), hipErrorInvalidHandle);
  EXPECT_EQ(hipStreamWaitEvent(nullptr, nullptr, 0), hipErrorInvalidHandle);
  // The stored error is that of the latest failures, not hipErrorInvalidValue from the first
  // calls.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

}  // namespace
