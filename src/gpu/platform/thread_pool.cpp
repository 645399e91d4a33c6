#include "platform/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel_profile.h"

namespace tolvex {

namespace {
thread_local bool t_inside_piece = false;

struct PieceScope {
  bool saved = t_inside_piece;
  PieceScope() { t_inside_piece = true; }
  ~PieceScope() { t_inside_piece = saved; }
};
}  // namespace

struct ThreadPool::Job {
  Call call;
  void* ctx;
  int64_t begin;
  int64_t base;    // items per piece
  int64_t extra;   // the first `extra` pieces take one item more
  int64_t pieces;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // guarded by the pool mutex
  int helpers = 0;           // workers inside work_on; guarded by the pool mutex
  Job* link = nullptr;
};

ThreadPool::ThreadPool(int threads) : size_(std::max(1, threads)) {
  workers_.reserve(size_ - 1);
  for (int i = 1; i < size_; ++i) workers_.emplace_back([this] { worker_main(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

bool ThreadPool::inside_piece() { return t_inside_piece; }

void ThreadPool::work_on(Job& job) {
  PieceScope scope;
  for (;;) {
    const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.pieces) return;
    if (!job.failed.load(std::memory_order_relaxed)) {
      const int64_t b = job.begin + i * job.base + std::min(i, job.extra);
      const int64_t e = b + job.base + (i < job.extra ? 1 : 0);
      try {
        job.call(job.ctx, b, e);
      } catch (...) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!job.failed.exchange(true)) job.error = std::current_exception();
      }
    }
    job.done.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::worker_main() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    Job* job = jobs_;
    while (job && job->next.load(std::memory_order_relaxed) >= job->pieces) job = job->link;
    if (!job) {
      if (stop_) return;
      // Kernels come back to back: stay awake a little while before sleeping,
      // so the next call does not pay for waking the thread.
      const uint64_t seen = epoch_.load(std::memory_order_relaxed);
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
      bool fresh = false;
      for (int i = 1;; ++i) {
        if (epoch_.load(std::memory_order_acquire) != seen) {
          fresh = true;
          break;
        }
        if (i % 64 == 0) {
          if (std::chrono::steady_clock::now() >= until) break;
          std::this_thread::yield();
        }
      }
      lk.lock();
      if (!fresh) {
        ++sleepers_;
        work_cv_.wait(lk, [&] { return stop_ || epoch_.load(std::memory_order_relaxed) != seen; });
        --sleepers_;
      }
      continue;
    }
    ++job->helpers;
    lk.unlock();
    work_on(*job);
    lk.lock();
    // The owner waits for its helpers to leave before its job (on its stack)
    // goes away; the last one out tells it.
    if (--job->helpers == 0) done_cv_.notify_all();
  }
}

void ThreadPool::run(int64_t begin, int64_t end, int64_t grain, Call call, void* ctx) {
  if (end <= begin) return;
  const int64_t n = end - begin;
  grain = std::max<int64_t>(grain, 1);
  // At most four pieces per thread: enough to even out uneven pieces without
  // paying the hand-out cost for tiny ones.
  const int64_t pieces = std::clamp<int64_t>(n / grain, 1, int64_t(size_) * 4);
  if (pieces == 1 || size_ == 1 || t_inside_piece) {
    if (platform::region_profiled()) platform::note_region(false, 0);
    PieceScope scope;
    call(ctx, begin, end);
    return;
  }
  Job job;
  job.call = call;
  job.ctx = ctx;
  job.begin = begin;
  job.base = n / pieces;
  job.extra = n % pieces;
  job.pieces = pieces;
  int64_t wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    job.link = jobs_;
    jobs_ = &job;
    epoch_.fetch_add(1, std::memory_order_release);
    wake = std::min<int64_t>(pieces - 1, sleepers_);
  }
  for (int64_t i = 0; i < wake; ++i) work_cv_.notify_one();
  work_on(job);
  const bool profiled = platform::region_profiled();
  const auto w0 = profiled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [&] { return job.done.load() == job.pieces && job.helpers == 0; });
  for (Job** p = &jobs_; *p; p = &(*p)->link) {
    if (*p == &job) {
      *p = job.link;
      break;
    }
  }
  if (profiled)
    platform::note_region(true, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - w0)
                                             .count()));
  if (job.error) std::rethrow_exception(job.error);
}

int thread_count_setting() {
  const char* v = std::getenv("TOLVEX_THREADS");
  if (!v || !*v) {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : int(std::min(hw, 1024u));
  }
  char* endp = nullptr;
  errno = 0;
  const long n = std::strtol(v, &endp, 10);
  if (*v < '0' || *v > '9' || *endp != '\0' || errno != 0 || n < 1 || n > 1024) {
    std::fprintf(stderr, "TOLVEX_THREADS: expected a whole number of threads from 1 to 1024, got \"%s\"\n", v);
    std::exit(2);
  }
  return int(n);
}

ThreadPool& thread_pool() {
  // Never destroyed: stream workers may still run kernel bodies while the
  // process exits.
  static ThreadPool* pool = new ThreadPool(thread_count_setting());
  return *pool;
}

}  // namespace tolvex
