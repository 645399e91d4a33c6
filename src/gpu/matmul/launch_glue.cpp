#include "matmul/launch_glue.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex::mm {

namespace {

std::atomic<uint64_t> g_refused{0};

// A small fixed pool: one job at a time, pieces handed out by an atomic index.
// Calls from inside a body (or while another job runs) execute inline.
class Pool {
 public:
  Pool() {
    unsigned n = std::thread::hardware_concurrency();
    if (const char* v = std::getenv("TOLVEX_THREADS")) {
      long t = std::atol(v);
      if (t > 0) n = unsigned(t);
    }
    if (n == 0) n = 1;
    for (unsigned i = 1; i < n; ++i) workers_.emplace_back([this] { loop(); });
    size_ = n;
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  unsigned size() const { return size_; }

  void run(uint64_t begin, uint64_t end, uint64_t grain,
           const std::function<void(uint64_t, uint64_t)>& fn) {
    if (end <= begin) return;
    if (grain == 0) grain = 1;
    const uint64_t pieces = (end - begin + grain - 1) / grain;
    std::unique_lock<std::mutex> busy(job_m_, std::try_to_lock);
    if (size_ == 1 || pieces == 1 || !busy.owns_lock() || tl_inside_) {
      fn(begin, end);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      fn_ = &fn;
      begin_ = begin;
      end_ = end;
      grain_ = grain;
      next_.store(0);
      pieces_ = pieces;
      active_ = unsigned(workers_.size());
      ++gen_;
    }
    cv_.notify_all();
    work();
    std::unique_lock<std::mutex> l(m_);
    done_cv_.wait(l, [this] { return active_ == 0; });
    fn_ = nullptr;
  }

 private:
  void work() {
    tl_inside_ = true;
    for (;;) {
      uint64_t i = next_.fetch_add(1);
      if (i >= pieces_) break;
      uint64_t b = begin_ + i * grain_;
      uint64_t e = b + grain_ < end_ ? b + grain_ : end_;
      (*fn_)(b, e);
    }
    tl_inside_ = false;
  }
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || gen_ != seen; });
        if (stop_) return;
        seen = gen_;
      }
      work();
      std::lock_guard<std::mutex> l(m_);
      if (--active_ == 0) done_cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  unsigned size_ = 1;
  std::mutex m_, job_m_;
  std::condition_variable cv_, done_cv_;
  bool stop_ = false;
  uint64_t gen_ = 0;
  const std::function<void(uint64_t, uint64_t)>* fn_ = nullptr;
  uint64_t begin_ = 0, end_ = 0, grain_ = 1, pieces_ = 0;
  std::atomic<uint64_t> next_{0};
  unsigned active_ = 0;
  static thread_local bool tl_inside_;
};
thread_local bool Pool::tl_inside_ = false;

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

bool launch_ok(Dim3 grid, Dim3 block, size_t shmem) {
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) return false;
  if (uint64_t(block.x) * block.y * block.z > 1024) return false;
  if (grid.y > 65535 || grid.z > 65535) return false;
  return shmem <= 65536;
}

namespace {
std::vector<LaunchRecord>* g_trace = nullptr;
std::mutex g_fault_m;
std::string g_fault;
}  // namespace

void set_launch_trace(std::vector<LaunchRecord>* trace) { g_trace = trace; }

void launch(const char* name, Dim3 grid, Dim3 block, size_t shmem, Stream,
            std::function<void()> body) {
  const bool ok = launch_ok(grid, block, shmem);
  if (g_trace) g_trace->push_back({name, grid, block, shmem, ok});
  if (!ok) {
    g_refused.fetch_add(1);
    return;
  }
  body();
}

void kernel_fault(const std::string& what) {
  std::lock_guard<std::mutex> l(g_fault_m);
  if (g_fault.empty()) {
    g_fault = what;
    std::fprintf(stderr, "kernel fault: %s\n", what.c_str());
  }
}

std::string take_kernel_fault() {
  std::lock_guard<std::mutex> l(g_fault_m);
  std::string f;
  f.swap(g_fault);
  return f;
}

void parallel_for(uint64_t begin, uint64_t end, uint64_t grain,
                  const std::function<void(uint64_t, uint64_t)>& fn) {
  pool().run(begin, end, grain, fn);
}

Stream& current_stream() {
  static Stream s = nullptr;
  return s;
}

uint64_t refused_launches() { return g_refused.load(); }

}  // namespace tolvex::mm
