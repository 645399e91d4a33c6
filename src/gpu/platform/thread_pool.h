// The process-wide pool that kernel bodies and host loops split their work
// over.
//
// parallel_for(begin, end, grain, fn) calls fn(b, e) on contiguous pieces that
// cover [begin, end) exactly once, each of at least `grain` items (one piece
// when the range is smaller), and returns when all are done. The calling
// thread works on its own call too, so a pool of one thread runs everything
// inline. Several threads may call at once (stream workers, upload threads);
// a call made from inside a piece runs inline, so nesting cannot deadlock. An
// exception thrown by fn stops the handing out of further pieces and is
// rethrown to the caller. No allocation per call.
//
// How the work is shared: the range is cut into steps (at most 16 a thread,
// each at least `grain` items), and every thread taking part starts on its own
// contiguous share of them, walking it in order (so a product's weight is
// read in long streams). A thread whose share runs out steals the upper half
// of the largest share left. A thread the system takes away for a while
// therefore holds back at most the one step it is in, never its whole share;
// and nothing else waits for it: a thread that comes late finds the work done
// and leaves without being waited for. The hand-out takes no lock.
//
// On a machine whose cores other programs hold, the threads of a call are
// taken off their cores in turn, and a call waits for the step such a thread
// was in. The pool then narrows: a call that waited far longer than its
// steps take (a thread was away) soon after another such call lowers the
// number of threads a call is shared among, down to half the pool (a lone
// wait leaves the width alone); a tenth of a second without such a wait
// widens it again, one thread at a time.
//
// The process-wide pool has std::thread::hardware_concurrency threads, or
// TOLVEX_THREADS (a whole number from 1 to 1024). When it starts, OpenBLAS's
// own pool (when the program links it) is lowered to the same count.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvex {

class ThreadPool {
 public:
  // `threads` counts the caller: threads - 1 workers are started.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return size_; }

  template <class Fn>
  void parallel_for(int64_t begin, int64_t end, int64_t grain, Fn&& fn) {
    using F = std::remove_reference_t<Fn>;
    run(begin, end, grain,
        [](void* ctx, int64_t b, int64_t e) { (*static_cast<F*>(ctx))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // True on a thread that is running a piece of some pool's work.
  static bool inside_piece();

  // Steps a thread's share holds at most.
  static constexpr int64_t kStepsPerThread = 16;

  // Threads a call is shared among now (the caller included).
  int width() const { return width_.load(std::memory_order_relaxed); }

 private:
  using Call = void (*)(void*, int64_t, int64_t);
  struct Slot;
  void run(int64_t begin, int64_t end, int64_t grain, Call call, void* ctx);
  bool help(Slot& slot);
  static void run_step(Slot& slot, int64_t s);
  static int64_t work_call(Slot& slot, uint64_t gen, uint64_t me, uint64_t nshares);
  void adapt_width(int width, int64_t own_steps, int64_t own_ns, int64_t wait_ns, int64_t now_ns);
  void worker_main();

  static constexpr int kSlots = 8;       // calls spread over the pool at once
  static constexpr int kSpinMicros = 80;  // a worker's wait for work before it sleeps

  int size_;
  Slot* slots_ = nullptr;
  std::atomic<uint32_t> epoch_{0};  // bumped whenever a call is posted (workers sleep on it)
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> width_{1};  // threads a call is shared among
  std::atomic<int64_t> calm_since_ns_{0};  // the last long wait or widening (steady clock)
  std::atomic<int> since_away_{1 << 20};  // the same, counted up to the nearness limit only
  std::vector<std::thread> workers_;
};

// The process-wide pool (created on first use, never destroyed).
ThreadPool& thread_pool();

// Thread count from TOLVEX_THREADS (unset or empty: the hardware's); a value
// that is not a whole number from 1 to 1024 ends the process with status 2.
int thread_count_setting();

template <class Fn>
void parallel_for(int64_t begin, int64_t end, int64_t grain, Fn&& fn) {
  thread_pool().parallel_for(begin, end, grain, std::forward<Fn>(fn));
}

}  // namespace tolvex
