#include "platform/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/kernel_profile.h"

// OpenBLAS, when the program links it (weak: the engine itself makes no
// library call that would wake its pool).
extern "C" int openblas_get_num_threads(void) __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace tolvex {

namespace {
thread_local bool t_inside_piece = false;

struct PieceScope {
  bool saved = t_inside_piece;
  PieceScope() { t_inside_piece = true; }
  ~PieceScope() { t_inside_piece = saved; }
};

// A share of steps [lo, hi) and the arrival word pack a 24-bit generation of
// their call with two 20-bit fields into one word, so one compare-exchange
// both checks that the word still belongs to the call a thread saw and
// changes it. A generation comes back only after 2^24 further calls through
// the same slot, far beyond the time a thread is ever kept off a core.
constexpr uint64_t kField = (uint64_t(1) << 20) - 1;
constexpr uint64_t kGenMask = (uint64_t(1) << 24) - 1;
constexpr uint64_t pack(uint64_t gen, uint64_t a, uint64_t b) { return (gen << 40) | (a << 20) | b; }
constexpr uint64_t gen_of(uint64_t w) { return w >> 40; }
constexpr uint64_t first_of(uint64_t w) { return (w >> 20) & kField; }
constexpr uint64_t second_of(uint64_t w) { return w & kField; }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct alignas(64) ThreadPool::Slot {
  struct alignas(64) Share {
    std::atomic<uint64_t> w{0};  // generation, lo, hi
  };
  // Owner only.
  std::atomic<bool> busy{false};
  uint64_t gen = 0;
  // Read by helpers once they hold a step of the call (stable until its last
  // step is done).
  Call call = nullptr;
  void* ctx = nullptr;
  int64_t begin = 0, base = 0, extra = 0, steps = 0;
  bool timed = false;                   // the call belongs to a profiled kernel
  std::atomic<uint64_t> busy_ns{0};     // its steps' time, every thread (when timed)
  // When timed: the post's time, and the helpers that joined and their summed
  // delay from the post (how long a parallel region takes to fill).
  std::atomic<int64_t> post_ns{0};
  std::atomic<uint64_t> joins{0}, join_ns{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::exception_ptr error;
  // Generation, shares, threads that joined (the owner is the first).
  alignas(64) std::atomic<uint64_t> arrive{0};
  alignas(64) std::atomic<int64_t> done{0};
  std::atomic<bool> owner_sleeping{false};
  std::unique_ptr<Share[]> shares;
};

ThreadPool::ThreadPool(int threads) : size_(std::max(1, threads)) {
  width_.store(size_);
  slots_ = new Slot[kSlots];
  for (int i = 0; i < kSlots; ++i) slots_[i].shares.reset(new Slot::Share[size_t(size_)]);
  workers_.reserve(size_ - 1);
  for (int i = 1; i < size_; ++i) workers_.emplace_back([this] { worker_main(); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  epoch_.fetch_add(1);
  epoch_.notify_all();
  for (auto& t : workers_) t.join();
  delete[] slots_;
}

bool ThreadPool::inside_piece() { return t_inside_piece; }

// Runs step `s` of the slot's call and counts it done.
void ThreadPool::run_step(Slot& slot, int64_t s) {
  // Everything the step needs is read before it is counted: the last count
  // lets the owner reuse the slot.
  const int64_t b = slot.begin + s * slot.base + std::min(s, slot.extra);
  const int64_t e = b + slot.base + (s < slot.extra ? 1 : 0);
  const int64_t steps = slot.steps;
  if (!slot.failed.load(std::memory_order_relaxed)) {
    const bool timed = slot.timed;
    const auto t0 = timed ? Clock::now() : Clock::time_point{};
    try {
      slot.call(slot.ctx, b, e);
    } catch (...) {
      std::lock_guard<std::mutex> lk(slot.error_mu);
      if (!slot.failed.exchange(true)) slot.error = std::current_exception();
    }
    if (timed)
      slot.busy_ns.fetch_add(
          uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
          std::memory_order_relaxed);
  }
  if (slot.done.fetch_add(1) + 1 == steps && slot.owner_sleeping.load()) slot.done.notify_all();
}

// Works the call of generation `gen` as thread `me` of `nshares`: its own
// share in order, then the upper halves of the others' shares, until no step
// is left to take.
int64_t ThreadPool::work_call(Slot& slot, uint64_t gen, uint64_t me, uint64_t nshares) {
  PieceScope scope;
  auto* sh = slot.shares.get();
  int64_t ran = 0;
  for (;;) {
    for (uint64_t w = sh[me].w.load(std::memory_order_acquire);;) {
      const uint64_t lo = first_of(w), hi = second_of(w);
      if (gen_of(w) != gen || lo >= hi) break;
      if (sh[me].w.compare_exchange_weak(w, pack(gen, lo + 1, hi), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        run_step(slot, int64_t(lo));
        ++ran;
        w = sh[me].w.load(std::memory_order_acquire);
      }
    }
    // Own share empty: take the upper half of the largest one left.
    bool stole = false;
    for (;;) {
      uint64_t best = nshares, best_w = 0, best_rem = 0;
      for (uint64_t j = 0; j < nshares; ++j) {
        const uint64_t w = sh[j].w.load(std::memory_order_acquire);
        if (gen_of(w) != gen || first_of(w) >= second_of(w)) continue;
        const uint64_t rem = second_of(w) - first_of(w);
        if (rem > best_rem) {
          best = j;
          best_w = w;
          best_rem = rem;
        }
      }
      if (best == nshares) break;
      const uint64_t lo = first_of(best_w), hi = second_of(best_w);
      const uint64_t cut = hi - (best_rem + 1) / 2;
      if (sh[best].w.compare_exchange_strong(best_w, pack(gen, lo, cut), std::memory_order_acq_rel)) {
        // The stolen steps become this thread's share (empty until now, so
        // no other thread changes it), where others may steal from in turn.
        sh[me].w.store(pack(gen, cut, hi), std::memory_order_release);
        stole = true;
        break;
      }
    }
    if (!stole) return ran;
  }
}

void ThreadPool::adapt_width(int width, int64_t own_steps, int64_t own_ns, int64_t wait_ns, int64_t now_ns) {
  // A wait of many steps' time (and more than a scheduler's wake-up) means a
  // thread was kept off its core while it held a step. The caller's own
  // steps price a step: with fewer than two of them (its share stolen, or
  // one piece a thread of uneven pieces) a long wait says nothing of the
  // kind. One such wait now and then (a machine where other programs run
  // briefly, pages touched for the first time) is cheaper to bear than a
  // narrower pool on every call; two within kNearCalls calls of each other
  // mean the cores are being shared. The pool widens again, a thread at a
  // time, after kCalmNs without such a wait: counted in time rather than
  // calls, so that a program of a few long calls (a batched pass) widens as
  // soon as one of many short ones (decode).
  constexpr int64_t kAwayNs = 300000;
  constexpr int64_t kCalmNs = 100000000;
  constexpr int kNearCalls = 256;
  const int64_t step_ns = own_ns / std::max<int64_t>(own_steps, 1);
  if (own_steps >= 2 && wait_ns > kAwayNs && wait_ns > 8 * step_ns) {
    calm_since_ns_.store(now_ns, std::memory_order_relaxed);
    const int since = since_away_.exchange(0, std::memory_order_relaxed);
    const int floor = std::max(2, size_ / 2);
    if (since < kNearCalls && width > floor) width_.store(width - 1, std::memory_order_relaxed);
    return;
  }
  if (since_away_.load(std::memory_order_relaxed) < kNearCalls) since_away_.fetch_add(1, std::memory_order_relaxed);
  if (width < size_) {
    int64_t since = calm_since_ns_.load(std::memory_order_relaxed);
    if (now_ns - since >= kCalmNs &&
        calm_since_ns_.compare_exchange_strong(since, now_ns, std::memory_order_relaxed))
      width_.store(width + 1, std::memory_order_relaxed);
  }
}

bool ThreadPool::help(Slot& slot) {
  uint64_t a = slot.arrive.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t n = first_of(a), c = second_of(a);
    if (c >= n) return false;
    if (slot.arrive.compare_exchange_weak(a, a + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (const int64_t post = slot.post_ns.load(std::memory_order_relaxed); post != 0) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        slot.joins.fetch_add(1, std::memory_order_relaxed);
        slot.join_ns.fetch_add(uint64_t(std::max<int64_t>(0, now - post)), std::memory_order_relaxed);
      }
      work_call(slot, gen_of(a), c, n);
      return true;
    }
  }
}

void ThreadPool::worker_main() {
  for (;;) {
    const uint32_t seen = epoch_.load();
    if (stop_.load(std::memory_order_relaxed)) return;
    bool worked = false;
    for (int i = 0; i < kSlots; ++i) {
      const uint64_t a = slots_[i].arrive.load(std::memory_order_relaxed);
      if (second_of(a) < first_of(a)) worked |= help(slots_[i]);
    }
    if (worked) continue;
    // Kernels come back to back: stay awake a little while before sleeping,
    // so the next call does not pay for waking the thread.
    const auto until = Clock::now() + std::chrono::microseconds(kSpinMicros);
    bool fresh = false;
    for (int i = 1;; ++i) {
      if (epoch_.load(std::memory_order_acquire) != seen) {
        fresh = true;
        break;
      }
      cpu_relax();
      if (i % 64 == 0 && Clock::now() >= until) break;
    }
    if (fresh) continue;
    sleepers_.fetch_add(1);
    epoch_.wait(seen);
    sleepers_.fetch_sub(1);
  }
}

void ThreadPool::run(int64_t begin, int64_t end, int64_t grain, Call call, void* ctx) {
  if (end <= begin) return;
  const int64_t n = end - begin;
  grain = std::max<int64_t>(grain, 1);
  const int64_t steps = std::clamp<int64_t>(n / grain, 1, int64_t(size_) * kStepsPerThread);
  Slot* slot = nullptr;
  if (steps > 1 && size_ > 1 && !t_inside_piece) {
    for (int i = 0; i < kSlots && !slot; ++i) {
      bool expect = false;
      if (!slots_[i].busy.load(std::memory_order_relaxed) &&
          slots_[i].busy.compare_exchange_strong(expect, true, std::memory_order_acquire))
        slot = &slots_[i];
    }
  }
  if (!slot) {
    // Too small to split, a nested call, or every slot taken: all here.
    if (platform::region_profiled()) platform::note_region(false, 0);
    PieceScope scope;
    call(ctx, begin, end);
    return;
  }
  Slot& s = *slot;
  s.gen = (s.gen + 1) & kGenMask;
  const uint64_t gen = s.gen;
  s.call = call;
  s.ctx = ctx;
  s.begin = begin;
  s.base = n / steps;
  s.extra = n % steps;
  s.steps = steps;
  s.failed.store(false, std::memory_order_relaxed);
  s.error = nullptr;
  s.done.store(0, std::memory_order_relaxed);
  const bool profiled = platform::region_profiled();
  s.timed = profiled;
  s.busy_ns.store(0, std::memory_order_relaxed);
  s.joins.store(0, std::memory_order_relaxed);
  s.join_ns.store(0, std::memory_order_relaxed);
  s.post_ns.store(profiled ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 Clock::now().time_since_epoch()).count()
                           : 0,
                  std::memory_order_relaxed);
  const int width = std::clamp(width_.load(std::memory_order_relaxed), 1, size_);
  const uint64_t nshares = uint64_t(std::min<int64_t>(width, steps));
  for (uint64_t i = 0; i < nshares; ++i)
    s.shares[i].w.store(pack(gen, i * uint64_t(steps) / nshares, (i + 1) * uint64_t(steps) / nshares),
                        std::memory_order_relaxed);
  s.arrive.store(pack(gen, nshares, 1), std::memory_order_release);
  epoch_.fetch_add(1);
  if (sleepers_.load() > 0) epoch_.notify_all();

  const auto t0 = Clock::now();
  const int64_t own_steps = work_call(s, gen, 0, nshares);

  // Wait for the steps other threads hold: spin a little, then give the core
  // away (the thread being waited for may need it), then sleep.
  const auto w0 = Clock::now();
  if (s.done.load() != steps) {
    for (int i = 1; s.done.load(std::memory_order_acquire) != steps; ++i) {
      cpu_relax();
      if (i % 256 != 0) continue;
      const auto waited = Clock::now() - w0;
      if (waited < std::chrono::microseconds(40)) continue;
      if (waited < std::chrono::microseconds(1000)) {
        std::this_thread::yield();
        continue;
      }
      s.owner_sleeping.store(true);
      for (int64_t d = s.done.load(); d != steps; d = s.done.load()) s.done.wait(d);
      s.owner_sleeping.store(false);
      break;
    }
  }
  // Late threads find nothing left and no place to join.
  s.arrive.store(pack(gen, nshares, nshares), std::memory_order_relaxed);
  const auto t1 = Clock::now();
  const int64_t wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - w0).count();
  adapt_width(width, own_steps, std::chrono::duration_cast<std::chrono::nanoseconds>(w0 - t0).count(), wait_ns,
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count());
  if (profiled)
    platform::note_region(true, uint64_t(wait_ns),
                          uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
                          s.busy_ns.load(std::memory_order_relaxed), s.joins.load(std::memory_order_relaxed),
                          s.join_ns.load(std::memory_order_relaxed));
  std::exception_ptr error = s.error;
  s.error = nullptr;
  s.busy.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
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

namespace {
// The process's thread budget bounds the libraries' own pools too. OpenBLAS
// starts a pool the size of the machine when it is loaded, whose threads
// spin for a while before they sleep; a program calling it beside the engine
// (a benchmark's reference product) would wake that many. Its count is
// lowered to the engine's and its idle threads are ended (a later threaded
// call of the library starts them again).
ThreadPool* make_pool() {
  const int n = thread_count_setting();
  if (openblas_get_num_threads && openblas_set_num_threads && openblas_get_num_threads() > n)
    openblas_set_num_threads(n);
  if (blas_thread_shutdown_) blas_thread_shutdown_();
  return new ThreadPool(n);
}
}  // namespace

ThreadPool& thread_pool() {
  // Never destroyed: stream workers may still run kernel bodies while the
  // process exits.
  static ThreadPool* pool = make_pool();
  return *pool;
}

}  // namespace tolvex
