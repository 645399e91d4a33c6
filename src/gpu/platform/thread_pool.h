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
// The process-wide pool has std::thread::hardware_concurrency threads, or
// TOLVEX_THREADS (a whole number from 1 to 1024).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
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

 private:
  using Call = void (*)(void*, int64_t, int64_t);
  struct Job;
  void run(int64_t begin, int64_t end, int64_t grain, Call call, void* ctx);
  void work_on(Job& job);
  void worker_main();

  static constexpr int kSpinMicros = 50;

  int size_;
  std::atomic<uint64_t> epoch_{0};  // bumped whenever a job is posted
  int sleepers_ = 0;                // workers blocked on work_cv_
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  Job* jobs_ = nullptr;  // intrusive list of jobs with pieces left
  bool stop_ = false;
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
