/*
 * Implements the device runtime's calls on the host: device memory is mapped pages, and a stream
 * operation is a callable. An operation goes through submit, which runs it at once under the
 * stream's own lock, queues it for the stream's worker thread, or records it when the stream is
 * capturing. Operation counts and event generations, guarded by one mutex and announced on one
 * condition variable, carry the ordering between streams. A finished capture becomes a shared node
 * list that a graph launch replays as a single operation. Allocations sit in a separate table with
 * its own mutex, which copies and fills consult before submitting.
 */
#include "platform/hip_runtime.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel_profile.h"
#include "platform/stream_op.h"
#include "platform/thread_pool.h"

using tolvex::platform::StreamOp;

namespace {

using Clock = std::chrono::steady_clock;

// Operation counts of one stream, shared with the waits other streams queue
// on it (they may outlive the stream).
struct Progress {
  // Both counts only grow and are guarded by the runtime's mu. A waiter notes `enqueued` as its
  // target and is released once `completed` reaches it, so work added later does not prolong the
  // wait.
  uint64_t enqueued = 0;
  uint64_t completed = 0;
};

// What each stream of a capture is known to have recorded, per stream: a
// stream that waits on an event learns what the recorder knew. The origin
// must know every member's last operation when the capture ends.
using Frontier = std::vector<std::pair<const tvx_hip_stream*, uint64_t>>;

// An unlisted stream yields 0, which is also the count of a stream that has recorded nothing, so
// callers need no separate case.
uint64_t frontier_get(const Frontier& f, const tvx_hip_stream* s) {
  for (const auto& [k, v] : f)
    if (k == s) return v;
  return 0;
}
// Entries move only upwards: merging an older event must not make a stream forget operations it
// already knows of.
void frontier_raise(Frontier& f, const tvx_hip_stream* s, uint64_t v) {
  for (auto& [k, old] : f) {
    if (k == s) {
      old = std::max(old, v);
      return;
    }
  }
  f.emplace_back(s, v);
}

using NodeList = std::vector<StreamOp>;

// Shared by the member streams, by events recorded inside the capture and by the runtime's list.
// `invalid` is sticky and turns the end of the capture into an error; `active` goes false at the
// end, so events still holding this object stop counting as captured.
struct CaptureSeq {
  hipStreamCaptureMode mode = hipStreamCaptureModeGlobal;
  tvx_hip_stream* origin = nullptr;
  std::thread::id owner;
  // Held by shared pointer so that the graph, its executables and queued launches can keep the
  // nodes after the capture object is gone.
  std::shared_ptr<NodeList> nodes = std::make_shared<NodeList>();
  std::vector<tvx_hip_stream*> members;
  bool invalid = false;
  bool active = true;
};

// Operation ring of one stream (asynchronous mode); grows, never shrinks, so
// the steady state allocates nothing.
class OpQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(StreamOp&& op) {
    if (size_ == slots_.size()) grow();
    // The mask replaces a modulo and needs a power-of-two slot count, which grow keeps. With 16
    // slots, head 14 and 3 entries, the next one lands in slot (14 + 3) & 15 = 1.
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(op);
    ++size_;
  }
  // The queue must not be empty: nothing is checked here, and the worker tests before it calls.
  StreamOp pop() {
    StreamOp op = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return op;
  }

 private:
  void grow() {
    // Sizes run 16, 32, 64 and so on. Entries are moved out in queue order to the front of the new
    // ring, which is why the head returns to 0.
    std::vector<StreamOp> bigger(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<StreamOp> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// State of an event apart from its handle, so queued records and waits survive the handle's
// destruction. Each record outside a capture takes the next generation number, and the event
// counts as reached when `completed` has caught up with `recorded`. A never recorded event has 0
// for both and thus counts as reached.
struct EventState {
  unsigned flags = 0;
  uint64_t recorded = 0;   // records issued
  uint64_t completed = 0;  // newest record reached in its stream
  Clock::time_point when{};
  std::shared_ptr<CaptureSeq> cap;  // recorded inside this capture
  Frontier frontier;
};

}  // namespace

// One stream's state for both execution modes and for captures. The queue, the stop flag and the
// capture fields are guarded by the runtime's mu, while exec_mu is held for the length of an
// operation in inline mode. Event records take mu inside an operation, so the order is exec_mu
// first, then mu; taking exec_mu while holding mu could deadlock.
struct tvx_hip_stream {
  unsigned flags = 0;
  bool is_null = false;
  std::shared_ptr<Progress> prog = std::make_shared<Progress>();
  // Asynchronous mode.
  OpQueue queue;
  std::thread worker;
  std::condition_variable wake;
  bool stop = false;
  // Inline mode: operations of one stream never overlap.
  std::mutex exec_mu;
  // Capture.
  std::shared_ptr<CaptureSeq> cap;
  Frontier frontier;
  // Operations this stream has recorded in the current capture; the value doubles as the number of
  // its latest one in the frontiers.
  uint64_t cap_ops = 0;

  // True for streams that take part in the default stream's implicit ordering; the default stream
  // itself is excluded, since it is the other side of that ordering.
  bool blocking() const { return !is_null && !(flags & hipStreamNonBlocking); }
};

struct tvx_hip_event {
  std::shared_ptr<EventState> st = std::make_shared<EventState>();
};

// The list is const from here on, which lets several executables share it without a lock.
struct tvx_hip_graph {
  std::shared_ptr<const NodeList> nodes;
};

struct tvx_hip_graph_exec {
  std::shared_ptr<const NodeList> nodes;
};

namespace {

// The size is the one requested, not the page-rounded one, so range checks and the capacity count
// work in the caller's bytes.
struct Region {
  size_t size;
  bool pinned;
};

// Process-wide state under two locks, `mu` for ordering and `mem_mu` for memory. The functions
// here take them one after the other and never nested, which leaves no lock order between the two
// to break.
struct Runtime {
  // Streams, events, captures and the asynchronous queues.
  std::mutex mu;
  // The one condition variable for every kind of progress: stream counts and event generations.
  // Waiters test different conditions on it, so it has to be signalled with notify_all.
  std::condition_variable done_cv;
  tvx_hip_stream null_stream;
  // The default stream is not in this list, so code that means all streams must add it separately.
  std::vector<tvx_hip_stream*> streams;
  std::vector<std::shared_ptr<CaptureSeq>> captures;
  // Mirrors the size of `captures`, so the common case without a capture is decided by one atomic
  // load instead of taking mu.
  std::atomic<int> ncaptures{0};
  std::atomic<bool> async{false};

  // Memory.
  std::mutex mem_mu;
  std::map<uintptr_t, Region> regions;
  size_t capacity = 0;
  bool capacity_known = false;
  size_t allocated = 0;

  Runtime() {
    null_stream.is_null = true;
    const char* v = std::getenv("TOLVEX_STREAM_ASYNC");
    // Inline mode is the default; any value other than "0" turns on the worker threads.
    async = v && std::strcmp(v, "0") != 0;
  }
};

Runtime& rt() {
  // Never destroyed: stream workers may still be parked when the process exits.
  static Runtime* r = new Runtime;
  return *r;
}

// Set while this thread runs a stream operation. Device code cannot enqueue
// work; a body that tries would relock its own stream here.
thread_local bool t_in_op = false;

struct OpScope {
  OpScope() { t_in_op = true; }
  // Clears the flag rather than restoring an earlier value, so scopes must not nest: an inner one
  // would lift the guard for the rest of the outer operation.
  ~OpScope() { t_in_op = false; }
};

void run_op(const StreamOp& op) {
  OpScope scope;
  tolvex::platform::run_profiled(op);
}

// Enqueuing or waiting from inside device work would wait on itself.
void refuse_inside_op() {
  // The flag belongs to the thread, so other threads may go on submitting while this one runs an
  // operation. Aborting with a message replaces what would be a silent deadlock on exec_mu or on
  // the stream's own count.
  if (!t_in_op) return;
  std::fprintf(stderr, "device layer: a kernel body or stream operation called the runtime to enqueue or wait\n");
  std::abort();
}

thread_local hipError_t t_last = hipSuccess;
thread_local hipError_t t_pending = hipSuccess;  // a refused launch not yet cleared
thread_local tolvex::platform::RefusedAlloc t_refused;  // for the out-of-memory line

// Stores the error for hipGetLastError and passes it through. Queries return hipErrorNotReady
// without this helper, so polling does not overwrite a real error.
hipError_t fail(hipError_t e) {
  if (e != hipSuccess) t_last = e;
  return e;
}

// What a synchronising call reports once its own work succeeded.
hipError_t sync_result() { return t_pending != hipSuccess ? fail(t_pending) : hipSuccess; }

tvx_hip_stream* resolve(hipStream_t s) { return s ? s : &rt().null_stream; }

// Calls that synchronise or allocate may not run while a capture forbids them:
// a global capture forbids them on every thread, a thread-local one on its own
// thread. The refusal invalidates the captures of the calling thread.
hipError_t capture_guard() {
  Runtime& r = rt();
  if (r.ncaptures.load(std::memory_order_acquire) == 0) return hipSuccess;
  std::lock_guard<std::mutex> lk(r.mu);
  const auto me = std::this_thread::get_id();
  // Two passes, because refusal and invalidation differ: another thread's global capture refuses
  // this call but stays valid, whereas the caller's own non-relaxed captures are spoiled by it.
  bool refused = false;
  for (const auto& c : r.captures) {
    if (c->mode == hipStreamCaptureModeGlobal ||
        (c->mode == hipStreamCaptureModeThreadLocal && c->owner == me))
      refused = true;
  }
  if (!refused) return hipSuccess;
  for (const auto& c : r.captures)
    if (c->owner == me && c->mode != hipStreamCaptureModeRelaxed) c->invalid = true;
  return hipErrorStreamCaptureUnsupported;
}

// The default stream orders itself against every blocking stream; while one
// of them is capturing, that order cannot exist.
hipError_t legacy_conflict_locked(const tvx_hip_stream* s) {
  if (!s->is_null) return hipSuccess;
  hipError_t e = hipSuccess;
  // No early return: every capture with a blocking member has to be marked, not just the first one
  // found.
  for (const auto& c : rt().captures) {
    for (const tvx_hip_stream* m : c->members) {
      if (m->blocking()) {
        c->invalid = true;
        e = hipErrorStreamCaptureImplicit;
      }
    }
  }
  return e;
}

// Runs one stream's operations in order. The lock is dropped around the operation, because waits
// and event records take mu themselves and other streams must be able to progress.
void worker_main(tvx_hip_stream* s) {
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mu);
  for (;;) {
    s->wake.wait(lk, [&] { return s->stop || !s->queue.empty(); });
    // Reached with an empty queue only when stop is set; with work left, the loop goes on, so
    // stopping never drops operations.
    if (s->queue.empty()) return;  // stopped and drained
    StreamOp op = s->queue.pop();
    lk.unlock();
    run_op(op);
    // Releases what the operation holds, such as a staging buffer, before it is counted as
    // complete. A thread woken by the count can then rely on those resources being gone.
    op.reset();
    lk.lock();
    ++s->prog->completed;
    r.done_cv.notify_all();
  }
}

void push_locked(tvx_hip_stream* s, StreamOp&& op) {
  // The thread starts with the first operation, so a stream that stays unused costs none. The new
  // worker needs mu and therefore first looks at the queue once the caller lets go of it.
  if (!s->worker.joinable()) s->worker = std::thread(worker_main, s);
  s->queue.push(std::move(op));
  ++s->prog->enqueued;
  s->wake.notify_one();
}

// An operation that holds up its own stream until another has completed `target` operations.
// Targets are counts already issued when the wait is queued, so a wait refers to earlier work and
// two streams cannot end up waiting for each other.
StreamOp wait_progress(std::shared_ptr<Progress> p, uint64_t target) {
  return StreamOp([p = std::move(p), target] {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lk(r.mu);
    r.done_cv.wait(lk, [&] { return p->completed >= target; });
  });
}

// Asynchronous mode: queue an operation with the default stream's legacy
// ordering (it waits for all earlier work of blocking streams; a blocking
// stream waits for earlier default-stream work).
void enqueue_locked(tvx_hip_stream* s, StreamOp&& op) {
  Runtime& r = rt();
  if (s->is_null) {
    for (tvx_hip_stream* b : r.streams)
      if (b->blocking() && b->prog->enqueued > b->prog->completed)
        push_locked(s, wait_progress(b->prog, b->prog->enqueued));
  } else if (s->blocking()) {
    const auto& np = r.null_stream.prog;
    if (np->enqueued > np->completed) push_locked(s, wait_progress(np, np->enqueued));
  }
  push_locked(s, std::move(op));
}

// Needs a capturing stream and mu held. All members append to the one node list, so its order is
// the order of the calls across streams, which the replay relies on.
void record_locked(tvx_hip_stream* s, StreamOp&& op) {
  s->cap->nodes->push_back(std::move(op));
  ++s->cap_ops;
  frontier_raise(s->frontier, s, s->cap_ops);
}

// Streams whose work a synchronisation of `s` covers: the default stream
// covers itself and every blocking stream.
void sync_targets_locked(tvx_hip_stream* s,
                         std::vector<std::pair<std::shared_ptr<Progress>, uint64_t>>& out) {
  Runtime& r = rt();
  // Records shared counters with today's targets, so the caller can release mu while waiting even
  // if a stream is destroyed meanwhile.
  out.emplace_back(s->prog, s->prog->enqueued);
  if (s->is_null)
    for (tvx_hip_stream* b : r.streams)
      if (b->blocking()) out.emplace_back(b->prog, b->prog->enqueued);
}

void wait_targets_locked(std::unique_lock<std::mutex>& lk,
                         const std::vector<std::pair<std::shared_ptr<Progress>, uint64_t>>& t) {
  rt().done_cv.wait(lk, [&] {
    for (const auto& [p, n] : t)
      if (p->completed < n) return false;
    return true;
  });
}

// Waits for the work of `s` (null stream: also blocking streams), or of every
// stream when `s` is null.
void wait_streams(tvx_hip_stream* s) {
  // Must come before mu is taken: an operation waiting here would wait for its own completion.
  refuse_inside_op();
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mu);
  if (r.async) {
    std::vector<std::pair<std::shared_ptr<Progress>, uint64_t>> t;
    if (s) {
      sync_targets_locked(s, t);
    } else {
      // Blocking streams are listed twice this way, which is harmless because the wait only
      // compares counts; the second loop is what brings in the non-blocking ones.
      sync_targets_locked(&r.null_stream, t);
      for (tvx_hip_stream* b : r.streams) t.emplace_back(b->prog, b->prog->enqueued);
    }
    wait_targets_locked(lk, t);
    return;
  }
  // Inline mode: work is done when enqueued; wait only for operations other
  // threads are running right now.
  std::vector<tvx_hip_stream*> list;
  if (!s || s->is_null) list = r.streams;
  list.push_back(s ? s : &r.null_stream);
  // Released before any exec_mu is taken, since a running event record holds exec_mu and needs mu
  // to finish.
  lk.unlock();
  // Taking and at once dropping each lock waits for the operation in progress, if there is one.
  for (tvx_hip_stream* x : list) std::lock_guard<std::mutex> g(x->exec_mu);
}

void wait_all() { wait_streams(nullptr); }

// ---- memory -----------------------------------------------------------------

size_t default_capacity() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // When the system does not report its memory, 8 GiB is assumed. The rule below gives 12 GiB of
  // 16 and, at the cap, 56 GiB of 64.
  const size_t phys = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : size_t(8) << 30;
  // Leave the host a quarter of its memory, at most 8 GiB.
  return phys - std::min(phys / 4, size_t(8) << 30);
}

// Decides the capacity once, on first need, with mem_mu held; a later change of the environment
// has no effect.
void ensure_capacity_locked(Runtime& r) {
  if (r.capacity_known) return;
  r.capacity_known = true;
  const char* v = std::getenv("TOLVEX_DEVICE_MEM_MB");
  if (!v || !*v) {
    r.capacity = default_capacity();
    return;
  }
  char* endp = nullptr;
  errno = 0;
  const unsigned long long mb = std::strtoull(v, &endp, 10);
  // The first character is tested separately because strtoull also accepts blanks and a sign, and
  // would turn "-1" into a huge number. The last test keeps the shift below from overflowing. Zero
  // is accepted and leaves no room for any device allocation of a byte or more.
  if (*v < '0' || *v > '9' || *endp != '\0' || errno != 0 || mb > (SIZE_MAX >> 20)) {
    std::fprintf(stderr, "TOLVEX_DEVICE_MEM_MB: expected a whole number of MiB, got \"%s\"\n", v);
    std::exit(2);
  }
  r.capacity = size_t(mb) << 20;
}

// The region containing p, or end().
std::map<uintptr_t, Region>::const_iterator find_region_locked(const Runtime& r, const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // The first region starting after the address; the one before it is the only candidate, as
  // regions do not overlap. For a region at 0x1000 of 0x100 bytes, 0x10ff is inside and 0x1100 is
  // not.
  auto it = r.regions.upper_bound(a);
  if (it == r.regions.begin()) return r.regions.end();
  --it;
  return a < it->first + it->second.size ? it : r.regions.end();
}

// Pageable means not allocated through this runtime, whatever the memory really is.
enum class MemKind { pageable, pinned, device };

// Classifies [p, p + n); false when it starts inside a registered allocation
// and runs past its end.
bool classify(const void* p, size_t n, MemKind* kind) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  auto it = find_region_locked(r, p);
  if (it == r.regions.end()) {
    *kind = MemKind::pageable;
    return true;
  }
  *kind = it->second.pinned ? MemKind::pinned : MemKind::device;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Compared against the bytes left in the region rather than as p + n, which could overflow.
  // Starting 40 bytes into a region of 100, up to 60 are accepted.
  return n <= it->first + it->second.size - a;
}

void* map_pages(size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGE_SIZE));
  // Keeps the rounding on the next line from wrapping to a tiny length.
  if (bytes > SIZE_MAX - page) return nullptr;
  const size_t len = (bytes + page - 1) / page * page;
  // Fresh anonymous pages read as zero. Without swap reservation, a mapping can succeed for more
  // than is in use, and physical pages are taken as they are touched.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* p, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGE_SIZE));
  // Repeats the rounding of map_pages, so the requested size kept in the region is enough to
  // remove the whole mapping.
  munmap(p, (bytes + page - 1) / page * page);
}

hipError_t host_alloc(void** ptr, size_t bytes, bool pinned) {
  if (!ptr) return fail(hipErrorInvalidValue);
  *ptr = nullptr;
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  // A request for nothing succeeds with a null pointer and no region; freeing that pointer later
  // is a successful no-op.
  if (bytes == 0) return hipSuccess;
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  if (!pinned) {
    ensure_capacity_locked(r);
    // Written as a subtraction so that no sum can overflow, with the first test keeping the
    // subtraction from wrapping. With capacity 100 and 70 allocated, 30 more fit and 31 do not.
    // Pinned host memory is neither limited by the capacity nor counted.
    if (bytes > r.capacity || r.allocated > r.capacity - bytes) {
      t_refused = {bytes, true};
      return fail(hipErrorOutOfMemory);
    }
  }
  void* p = map_pages(bytes);
  if (!p) {
    // The false flag tells the out-of-memory text that the capacity would have allowed this and
    // the system refused.
    t_refused = {bytes, false};
    return fail(hipErrorOutOfMemory);
  }
  r.regions[reinterpret_cast<uintptr_t>(p)] = Region{bytes, pinned};
  // The lock has been held since the capacity test, so two threads cannot both claim the same
  // remaining room.
  if (!pinned) r.allocated += bytes;
  *ptr = p;
  return hipSuccess;
}

hipError_t host_free(void* p, bool pinned) {
  if (!p) return hipSuccess;
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  // Work still queued may use the memory.
  wait_all();
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  auto it = r.regions.find(reinterpret_cast<uintptr_t>(p));
  // Only the exact start address is accepted, and only by the free call that matches the
  // allocation: hipFree refuses pinned memory and hipHostFree refuses device memory.
  if (it == r.regions.end() || it->second.pinned != pinned) return fail(hipErrorInvalidValue);
  unmap_pages(p, it->second.size);
  if (!pinned) r.allocated -= it->second.size;
  r.regions.erase(it);
  return hipSuccess;
}

// ---- copies -------------------------------------------------------------------

// Large copies are split over the pool; a copy is one device operation either way.
void copy_bytes(void* dst, const void* src, size_t n) {
  constexpr size_t kPiece = size_t(1) << 18;
  if (n < 4 * kPiece) {
    std::memmove(dst, src, n);
    return;
  }
  // The piece count is rounded up: 1048577 bytes make 5 pieces of 256 KiB, the last holding 1
  // byte. The minimum below trims that last piece to the real length.
  tolvex::parallel_for(0, int64_t((n + kPiece - 1) / kPiece), 1, [=](int64_t b, int64_t e) {
    const size_t lo = size_t(b) * kPiece;
    const size_t hi = std::min(n, size_t(e) * kPiece);
    std::memcpy(static_cast<char*>(dst) + lo, static_cast<const char*>(src) + lo, hi - lo);
  });
}

// The answer can be out of date as soon as the lock is released, so a caller that acts on the
// capture has to look again under mu.
bool stream_capturing(tvx_hip_stream* s) {
  Runtime& r = rt();
  if (r.ncaptures.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lk(r.mu);
  return s->cap != nullptr;
}

// `waited`: the caller waits for the copy before returning, so the source
// needs no staging.
hipError_t copy_async(void* dst, const void* src, size_t n, hipMemcpyKind kind, hipStream_t stream,
                      bool waited = false) {
  // The kind is only checked to be a known value. Where each side lies is found from the region
  // table, because all memory is reachable from the host.
  if (kind < hipMemcpyHostToHost || kind > hipMemcpyDefault) return fail(hipErrorInvalidMemcpyDirection);
  if (n == 0) return hipSuccess;
  if (!dst || !src) return fail(hipErrorInvalidValue);
  MemKind dk, sk;
  if (!classify(dst, n, &dk) || !classify(src, n, &sk)) return fail(hipErrorInvalidValue);
  tvx_hip_stream* s = resolve(stream);
  // A pageable source is read at the call (the caller may reuse it at once),
  // except in a capture, where the replay reads it.
  if (sk == MemKind::pageable && !waited && rt().async.load() && !stream_capturing(s)) {
    constexpr size_t kSmall = 128;
    if (n <= kSmall) {
      // Up to 128 bytes travel inside the operation itself, which spares the separate staging
      // buffer used for larger sources.
      struct Small {
        void* dst;
        size_t n;
        unsigned char bytes[kSmall];
        void operator()() const { std::memcpy(dst, bytes, n); }
      } op{dst, n, {}};
      std::memcpy(op.bytes, src, n);
      return tolvex::platform::submit(stream, StreamOp(op));
    }
    std::unique_ptr<unsigned char[]> staged(new unsigned char[n]);
    std::memcpy(staged.get(), src, n);
    // The operation owns the staging buffer, and the worker frees it once the copy has run.
    return tolvex::platform::submit(
        stream, StreamOp([dst, n, staged = std::move(staged)] { copy_bytes(dst, staged.get(), n); }));
  }
  return tolvex::platform::submit(stream, StreamOp([dst, src, n] { copy_bytes(dst, src, n); }));
}

template <class T>
hipError_t fill_async(void* dst, T value, size_t count, hipStream_t stream) {
  if (count == 0) return hipSuccess;
  // The count is in elements, so the division guards the byte size computed next: a D32 fill of 10
  // is checked as 40 bytes.
  if (!dst || count > SIZE_MAX / sizeof(T)) return fail(hipErrorInvalidValue);
  MemKind dk;
  if (!classify(dst, count * sizeof(T), &dk)) return fail(hipErrorInvalidValue);
  return tolvex::platform::submit(stream, StreamOp([dst, value, count] {
                                    // The value of a one-byte fill can go straight to memset;
                                    // wider patterns are written element by element.
                                    if constexpr (sizeof(T) == 1) {
                                      std::memset(dst, value, count);
                                    } else {
                                      T* p = static_cast<T*>(dst);
                                      std::fill(p, p + count, value);
                                    }
                                  }));
}

// The synchronous form of a default-stream operation.
template <class F>
hipError_t run_sync(F&& enqueue) {
  // Checked before the enqueue: otherwise the operation could be carried out, or recorded, and the
  // call would still be refused.
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  if (hipError_t e = enqueue(); e != hipSuccess) return e;
  // Waiting on the default stream covers the blocking streams too, so on return their earlier work
  // is done as well.
  wait_streams(&rt().null_stream);
  return sync_result();
}

}  // namespace

// ---- errors -------------------------------------------------------------------

hipError_t hipGetLastError() {
  const hipError_t e = t_last;
  t_last = hipSuccess;
  // The one place where a refused launch is forgotten; until then it resurfaces at every
  // synchronising call of this thread.
  t_pending = hipSuccess;
  return e;
}

// Leaves both the last and the pending error in place, unlike hipGetLastError.
hipError_t hipPeekAtLastError() { return t_last; }

const char* hipGetErrorName(hipError_t e) {
  switch (e) {
    case hipSuccess: return "hipSuccess";
    case hipErrorInvalidValue: return "hipErrorInvalidValue";
    case hipErrorOutOfMemory: return "hipErrorOutOfMemory";
    case hipErrorInvalidConfiguration: return "hipErrorInvalidConfiguration";
    case hipErrorInvalidMemcpyDirection: return "hipErrorInvalidMemcpyDirection";
    case hipErrorInvalidDevice: return "hipErrorInvalidDevice";
    case hipErrorInvalidHandle: return "hipErrorInvalidHandle";
    case hipErrorIllegalState: return "hipErrorIllegalState";
    case hipErrorNotReady: return "hipErrorNotReady";
    case hipErrorStreamCaptureUnsupported: return "hipErrorStreamCaptureUnsupported";
    case hipErrorStreamCaptureInvalidated: return "hipErrorStreamCaptureInvalidated";
    case hipErrorStreamCaptureUnmatched: return "hipErrorStreamCaptureUnmatched";
    case hipErrorStreamCaptureUnjoined: return "hipErrorStreamCaptureUnjoined";
    case hipErrorStreamCaptureIsolation: return "hipErrorStreamCaptureIsolation";
    case hipErrorStreamCaptureImplicit: return "hipErrorStreamCaptureImplicit";
    case hipErrorStreamCaptureWrongThread: return "hipErrorStreamCaptureWrongThread";
  }
  // Reached for a value outside the list, so the caller always gets a printable string, with
  // static lifetime.
  return "hipErrorUnknown";
}

const char* hipGetErrorString(hipError_t e) {
  switch (e) {
    case hipSuccess: return "no error";
    case hipErrorInvalidValue: return "invalid argument";
    case hipErrorOutOfMemory: return "out of device memory";
    case hipErrorInvalidConfiguration: return "invalid kernel launch configuration";
    case hipErrorInvalidMemcpyDirection: return "invalid copy direction";
    case hipErrorInvalidDevice: return "invalid device ordinal";
    case hipErrorInvalidHandle: return "invalid stream, event or graph handle";
    case hipErrorIllegalState: return "operation not valid in the current state";
    case hipErrorNotReady: return "device work not finished yet";
    case hipErrorStreamCaptureUnsupported: return "operation not permitted while a stream is capturing";
    case hipErrorStreamCaptureInvalidated: return "stream capture was invalidated by an earlier error";
    case hipErrorStreamCaptureUnmatched: return "capture was not begun on this stream";
    case hipErrorStreamCaptureUnjoined: return "capture has work on a stream that was not joined back";
    case hipErrorStreamCaptureIsolation: return "operation would merge work from outside the capture";
    case hipErrorStreamCaptureImplicit: return "default-stream work would depend on a capturing stream";
    case hipErrorStreamCaptureWrongThread: return "capture must be ended by the thread that began it";
  }
  return "unknown error";
}

// ---- device ---------------------------------------------------------------------

hipError_t hipSetDevice(int device) { return device == 0 ? hipSuccess : fail(hipErrorInvalidDevice); }

// There is a single device with ordinal 0, the only one hipSetDevice accepts.
hipError_t hipGetDevice(int* device) {
  if (!device) return fail(hipErrorInvalidValue);
  *device = 0;
  return hipSuccess;
}

hipError_t hipGetDeviceCount(int* count) {
  if (!count) return fail(hipErrorInvalidValue);
  *count = 1;
  return hipSuccess;
}

// ---- memory -----------------------------------------------------------------------

hipError_t hipMalloc(void** ptr, size_t bytes) { return host_alloc(ptr, bytes, false); }
hipError_t hipFree(void* ptr) { return host_free(ptr, false); }

hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned flags) {
  if (flags != hipHostMallocDefault) {
    // Clears the output as host_alloc does on its own failures, so no refused call leaves an old
    // pointer behind.
    if (ptr) *ptr = nullptr;
    return fail(hipErrorInvalidValue);
  }
  return host_alloc(ptr, bytes, true);
}

hipError_t hipHostFree(void* ptr) { return host_free(ptr, true); }

hipError_t hipHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) {
  if (!device_ptr || flags != 0) return fail(hipErrorInvalidValue);
  // Any address inside a pinned region will do, not just its start. It is returned as it stands,
  // offset included, because the device uses host addresses.
  if (!tolvex::platform::is_pinned_host(host_ptr)) {
    *device_ptr = nullptr;
    return fail(hipErrorInvalidValue);
  }
  *device_ptr = host_ptr;
  return hipSuccess;
}

// Can end the process: the first call may be the one that reads a malformed capacity setting.
hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  if (!free_bytes || !total_bytes) return fail(hipErrorInvalidValue);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  ensure_capacity_locked(r);
  *total_bytes = r.capacity;
  *free_bytes = r.capacity > r.allocated ? r.capacity - r.allocated : 0;
  return hipSuccess;
}

// ---- copies and fills -------------------------------------------------------------

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream) {
  return copy_async(dst, src, bytes, kind, stream);
}

hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
  // The wait in run_sync outlasts the copy, so the source can be read in place without staging.
  return run_sync([&] { return copy_async(dst, src, bytes, kind, nullptr, true); });
}

hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream) {
  // Only the low byte counts: 0x1FF fills with 0xFF.
  return fill_async<unsigned char>(dst, static_cast<unsigned char>(value), bytes, stream);
}
hipError_t hipMemset(void* dst, int value, size_t bytes) {
  return run_sync([&] { return hipMemsetAsync(dst, value, bytes, nullptr); });
}
hipError_t hipMemsetD16Async(void* dst, unsigned short value, size_t count, hipStream_t stream) {
  // Here the count is in 16-bit elements, so a count of 3 writes 6 bytes.
  return fill_async<uint16_t>(dst, value, count, stream);
}
hipError_t hipMemsetD16(void* dst, unsigned short value, size_t count) {
  return run_sync([&] { return hipMemsetD16Async(dst, value, count, nullptr); });
}
hipError_t hipMemsetD32Async(void* dst, int value, size_t count, hipStream_t stream) {
  return fill_async<uint32_t>(dst, static_cast<uint32_t>(value), count, stream);
}
hipError_t hipMemsetD32(void* dst, int value, size_t count) {
  return run_sync([&] { return hipMemsetD32Async(dst, value, count, nullptr); });
}

hipError_t tolvex::platform::copy_to_symbol(void* symbol, size_t symbol_bytes, const void* src,
                                            size_t bytes, size_t offset, hipMemcpyKind kind,
                                            hipStream_t stream, bool async) {
  if (kind != hipMemcpyHostToDevice && kind != hipMemcpyDeviceToDevice && kind != hipMemcpyDefault)
    return fail(hipErrorInvalidMemcpyDirection);
  // The bounds come from the caller because storage outside the region table counts as pageable
  // and classify cannot limit it. For a symbol of 64 bytes and offset 48, at most 16 bytes pass.
  if (offset > symbol_bytes || bytes > symbol_bytes - offset) return fail(hipErrorInvalidValue);
  void* dst = static_cast<char*>(symbol) + offset;
  if (async) return copy_async(dst, src, bytes, kind, stream);
  // The synchronous form goes to the default stream whatever `stream` says.
  return run_sync([&] { return copy_async(dst, src, bytes, kind, nullptr, true); });
}

// ---- streams ---------------------------------------------------------------------------

hipError_t tolvex::platform::submit(hipStream_t stream, StreamOp&& op) {
  refuse_inside_op();
  Runtime& r = rt();
  tvx_hip_stream* s = resolve(stream);
  // The fast path: without workers or captures there is nothing to look up under mu. exec_mu still
  // keeps two threads from running operations of one stream at the same time.
  if (!r.async.load(std::memory_order_relaxed) && r.ncaptures.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> ex(s->exec_mu);
    run_op(op);
    return hipSuccess;
  }
  std::unique_lock<std::mutex> lk(r.mu);
  // A capturing stream runs nothing; the operation is only stored. After an invalidation further
  // calls fail at once rather than add to a graph that will not be made.
  if (s->cap) {
    if (s->cap->invalid) return fail(hipErrorStreamCaptureInvalidated);
    record_locked(s, std::move(op));
    return hipSuccess;
  }
  if (hipError_t e = legacy_conflict_locked(s); e != hipSuccess) return fail(e);
  if (!r.async) {
    // Must precede exec_mu, both for the lock order and because the operation may take mu itself.
    lk.unlock();
    std::lock_guard<std::mutex> ex(s->exec_mu);
    run_op(op);
    return hipSuccess;
  }
  enqueue_locked(s, std::move(op));
  return hipSuccess;
}

// For a launch rejected before it became an operation. The error is kept as pending so the next
// synchronising call reports it, and a capture on the stream is spoiled because its graph would
// lack the launch.
void tolvex::platform::refuse_launch(hipStream_t stream, hipError_t error) {
  t_last = error;
  t_pending = error;
  Runtime& r = rt();
  if (r.ncaptures.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lk(r.mu);
  tvx_hip_stream* s = resolve(stream);
  if (s->cap) s->cap->invalid = true;
}

hipError_t hipStreamCreate(hipStream_t* stream) { return hipStreamCreateWithFlags(stream, hipStreamDefault); }

hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned flags) {
  // Any bit besides the non-blocking one is rejected.
  if (!stream || (flags & ~hipStreamNonBlocking)) return fail(hipErrorInvalidValue);
  auto* s = new tvx_hip_stream;
  s->flags = flags;
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  r.streams.push_back(s);
  *stream = s;
  return hipSuccess;
}

hipError_t hipStreamDestroy(hipStream_t stream) {
  if (!stream) return fail(hipErrorInvalidHandle);
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mu);
  // Looked up before it is used: the handle of a destroyed stream is compared as an address and
  // refused without being read.
  auto it = std::find(r.streams.begin(), r.streams.end(), stream);
  if (it == r.streams.end()) return fail(hipErrorInvalidHandle);
  // Keeps the member pointers of an open capture valid until hipStreamEndCapture has gone through
  // them.
  if (stream->cap) return fail(hipErrorStreamCaptureUnsupported);
  // Queued work finishes first, as on the device.
  r.done_cv.wait(lk, [&] { return stream->prog->completed >= stream->prog->enqueued; });
  // Searched again, since the wait released mu and another thread may have changed the list, which
  // would leave the earlier iterator stale.
  r.streams.erase(std::find(r.streams.begin(), r.streams.end(), stream));
  stream->stop = true;
  stream->wake.notify_one();
  // The worker needs mu to notice the stop and return, so joining with the lock held would
  // deadlock.
  lk.unlock();
  if (stream->worker.joinable()) stream->worker.join();
  { std::lock_guard<std::mutex> ex(stream->exec_mu); }
  delete stream;
  return hipSuccess;
}

hipError_t hipStreamSynchronize(hipStream_t stream) {
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  tvx_hip_stream* s = resolve(stream);
  if (stream_capturing(s)) {
    std::lock_guard<std::mutex> lk(rt().mu);
    // A relaxed capture gets past capture_guard and is caught here. The pointer is tested again
    // because the capture may have ended since the check above.
    if (s->cap) s->cap->invalid = true;
    return fail(hipErrorStreamCaptureUnsupported);
  }
  wait_streams(s);
  return sync_result();
}

hipError_t hipStreamQuery(hipStream_t stream) {
  Runtime& r = rt();
  tvx_hip_stream* s = resolve(stream);
  std::lock_guard<std::mutex> lk(r.mu);
  if (s->cap) return fail(hipErrorStreamCaptureUnsupported);
  // Inline mode keeps no queue and does not advance the counts, so there is nothing to compare.
  if (!r.async) return hipSuccess;
  std::vector<std::pair<std::shared_ptr<Progress>, uint64_t>> t;
  sync_targets_locked(s, t);
  for (const auto& [p, n] : t)
    if (p->completed < n) return hipErrorNotReady;
  return hipSuccess;
}

hipError_t hipDeviceSynchronize() {
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  wait_all();
  return sync_result();
}

// Has two quite different roles: inside a capture it adjusts membership and frontiers and adds no
// node, while outside one it may queue a wait for the event's latest record.
hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned flags) {
  if (!event) return fail(hipErrorInvalidHandle);
  refuse_inside_op();
  if (flags != 0) return fail(hipErrorInvalidValue);
  Runtime& r = rt();
  tvx_hip_stream* s = resolve(stream);
  const std::shared_ptr<EventState>& st = event->st;
  std::unique_lock<std::mutex> lk(r.mu);
  if (st->cap && st->cap->active) {
    const std::shared_ptr<CaptureSeq> seq = st->cap;
    if (s->cap == seq) {
      // The waiting stream now knows of everything the recorder knew. This is how a forked stream
      // is joined back: when the origin waits, its frontier takes in the other stream's last
      // operation.
      for (const auto& [k, v] : st->frontier) frontier_raise(s->frontier, k, v);
      return hipSuccess;
    }
    // Waiting across two captures would tie one graph to the other, so both are invalidated.
    if (s->cap) {
      s->cap->invalid = true;
      seq->invalid = true;
      return fail(hipErrorStreamCaptureIsolation);
    }
    if (s->is_null) {
      seq->invalid = true;
      return fail(hipErrorStreamCaptureImplicit);
    }
    // Fork: the waiting stream joins the capture; its operations are recorded
    // into the same graph from now on.
    s->cap = seq;
    // Numbering restarts for this capture, so the new member's first operation is 1. A member that
    // records nothing stays at 0 and needs no join.
    s->cap_ops = 0;
    s->frontier = st->frontier;
    seq->members.push_back(s);
    return seq->invalid ? fail(hipErrorStreamCaptureInvalidated) : hipSuccess;
  }
  if (s->cap) {
    // A capture may only wait for work of its own; an event already reached
    // orders nothing.
    if (st->completed >= st->recorded) return hipSuccess;
    s->cap->invalid = true;
    return fail(hipErrorStreamCaptureIsolation);
  }
  if (!r.async || st->completed >= st->recorded) return hipSuccess;
  // Fixed now, so a later record of the same event does not extend this wait: with 3 records
  // issued, the third satisfies it even if a fourth follows.
  const uint64_t target = st->recorded;
  enqueue_locked(s, StreamOp([st, target] {
                   Runtime& rr = rt();
                   std::unique_lock<std::mutex> l(rr.mu);
                   rr.done_cv.wait(l, [&] { return st->completed >= target; });
                 }));
  return hipSuccess;
}

// ---- events ------------------------------------------------------------------------------

hipError_t hipEventCreate(hipEvent_t* event) { return hipEventCreateWithFlags(event, hipEventDefault); }

hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned flags) {
  // Both known flags are accepted, but of the two only the timing flag changes behaviour here, in
  // hipEventElapsedTime.
  if (!event || (flags & ~(hipEventBlockingSync | hipEventDisableTiming))) return fail(hipErrorInvalidValue);
  auto* e = new tvx_hip_event;
  e->st->flags = flags;
  *event = e;
  return hipSuccess;
}

hipError_t hipEventDestroy(hipEvent_t event) {
  if (!event) return fail(hipErrorInvalidHandle);
  // Records and waits still queued keep the state alive.
  delete event;
  return hipSuccess;
}

hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream) {
  if (!event) return fail(hipErrorInvalidHandle);
  refuse_inside_op();
  Runtime& r = rt();
  tvx_hip_stream* s = resolve(stream);
  // Copied so the operation below shares ownership of the state and the handle may be destroyed
  // before it runs.
  std::shared_ptr<EventState> st = event->st;
  std::unique_lock<std::mutex> lk(r.mu);
  if (s->cap) {
    // Inside a capture a record only marks a point others may wait for.
    if (s->cap->invalid) return fail(hipErrorStreamCaptureInvalidated);
    st->cap = s->cap;
    // A snapshot of what this stream knows at this point; operations it records later are not
    // covered by a wait on the event.
    st->frontier = s->frontier;
    frontier_raise(st->frontier, s, s->cap_ops);
    return hipSuccess;
  }
  if (hipError_t e = legacy_conflict_locked(s); e != hipSuccess) return fail(e);
  // A record outside a capture cuts the tie to an earlier one, so the event can again be queried
  // and waited for.
  st->cap.reset();
  st->frontier.clear();
  const uint64_t gen = ++st->recorded;
  StreamOp op([st, gen] {
    Runtime& rr = rt();
    // Read before the lock, so time spent waiting for mu does not enter the measurement.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> l(rr.mu);
    // Records on different streams can be reached out of order. If generation 2 is reached first,
    // generation 1 arriving later changes neither the count nor the time.
    if (gen > st->completed) {
      st->completed = gen;
      st->when = now;
    }
    rr.done_cv.notify_all();
  });
  if (r.async) {
    enqueue_locked(s, std::move(op));
    return hipSuccess;
  }
  // The operation locks mu itself, so running it with the lock still held would deadlock this
  // thread.
  lk.unlock();
  std::lock_guard<std::mutex> ex(s->exec_mu);
  run_op(op);
  return hipSuccess;
}

hipError_t hipEventQuery(hipEvent_t event) {
  if (!event) return fail(hipErrorInvalidHandle);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  const auto& st = event->st;
  if (st->cap && st->cap->active) return fail(hipErrorStreamCaptureUnsupported);
  // An event that was never recorded reports success, 0 being reached; one that is still open is
  // returned without becoming the last error.
  return st->completed >= st->recorded ? hipSuccess : hipErrorNotReady;
}

hipError_t hipEventSynchronize(hipEvent_t event) {
  if (!event) return fail(hipErrorInvalidHandle);
  refuse_inside_op();
  if (hipError_t e = capture_guard(); e != hipSuccess) return fail(e);
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mu);
  const auto& st = event->st;
  if (st->cap && st->cap->active) return fail(hipErrorStreamCaptureUnsupported);
  // Later records by other threads do not prolong this wait. In inline mode it can still block,
  // when another thread is just running the record.
  const uint64_t target = st->recorded;
  r.done_cv.wait(lk, [&] { return st->completed >= target; });
  lk.unlock();
  return sync_result();
}

// The times come from the host's steady clock at the moment each record was reached. The result is
// negative when `stop` was reached before `start`.
hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop) {
  if (!ms) return fail(hipErrorInvalidValue);
  if (!start || !stop) return fail(hipErrorInvalidHandle);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  const EventState& a = *start->st;
  const EventState& b = *stop->st;
  if ((a.flags | b.flags) & hipEventDisableTiming) return fail(hipErrorInvalidHandle);
  // Records made inside a capture do not raise this count, so an event used only there has no time
  // to offer.
  if (a.recorded == 0 || b.recorded == 0) return fail(hipErrorInvalidHandle);
  if (a.completed < a.recorded || b.completed < b.recorded) return hipErrorNotReady;
  *ms = std::chrono::duration<float, std::milli>(b.when - a.when).count();
  return hipSuccess;
}

// ---- graphs ---------------------------------------------------------------------------------

hipError_t hipStreamBeginCapture(hipStream_t stream, hipStreamCaptureMode mode) {
  if (mode < hipStreamCaptureModeGlobal || mode > hipStreamCaptureModeRelaxed)
    return fail(hipErrorInvalidValue);
  // The default stream's implicit ordering cannot be recorded.
  if (!stream) return fail(hipErrorStreamCaptureUnsupported);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  // A stream belongs to one capture at a time, whether it began it or joined by waiting on an
  // event.
  if (stream->cap) return fail(hipErrorIllegalState);
  auto seq = std::make_shared<CaptureSeq>();
  seq->mode = mode;
  seq->origin = stream;
  seq->owner = std::this_thread::get_id();
  seq->members.push_back(stream);
  stream->cap = seq;
  stream->cap_ops = 0;
  stream->frontier.assign(1, {stream, 0});
  r.captures.push_back(seq);
  // Raised after the capture is in the list and while mu is held, so a thread that sees the count
  // and then locks finds the capture there.
  r.ncaptures.fetch_add(1, std::memory_order_release);
  return hipSuccess;
}

hipError_t hipStreamEndCapture(hipStream_t stream, hipGraph_t* graph) {
  if (!graph) return fail(hipErrorInvalidValue);
  *graph = nullptr;
  if (!stream) return fail(hipErrorIllegalState);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  const std::shared_ptr<CaptureSeq> seq = stream->cap;
  if (!seq) return fail(hipErrorIllegalState);
  // Ending on a joined stream spoils the capture but leaves it open: the origin must still end it
  // to release the members.
  if (seq->origin != stream) {
    seq->invalid = true;
    return fail(hipErrorStreamCaptureUnmatched);
  }
  // The capture stays open and valid here, so the owning thread can still end it properly.
  if (seq->mode != hipStreamCaptureModeRelaxed && seq->owner != std::this_thread::get_id())
    return fail(hipErrorStreamCaptureWrongThread);
  // Every stream that joined must have been joined back: the origin must have
  // waited, directly or through other members, for its last operation.
  bool unjoined = false;
  // If a member recorded 4 operations and the origin's frontier holds 3 for it, its last one was
  // never waited for. The origin is skipped because it always knows its own work.
  for (const tvx_hip_stream* m : seq->members)
    if (m != stream && m->cap_ops > frontier_get(stream->frontier, m)) unjoined = true;
  // Members are released before the verdict, so their streams are usable again even when no graph
  // comes out.
  for (tvx_hip_stream* m : seq->members) {
    m->cap.reset();
    m->frontier.clear();
    m->cap_ops = 0;
  }
  // Events recorded in the capture may still point to it; from now on they are treated as outside
  // one.
  seq->active = false;
  r.captures.erase(std::find(r.captures.begin(), r.captures.end(), seq));
  r.ncaptures.fetch_sub(1, std::memory_order_release);
  // Invalidation is reported ahead of a missing join, as the unjoined work may merely follow from
  // the earlier error.
  if (seq->invalid) return fail(hipErrorStreamCaptureInvalidated);
  if (unjoined) return fail(hipErrorStreamCaptureUnjoined);
  *graph = new tvx_hip_graph{seq->nodes};
  return hipSuccess;
}

hipError_t hipStreamIsCapturing(hipStream_t stream, hipStreamCaptureStatus* status) {
  if (!status) return fail(hipErrorInvalidValue);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mu);
  // The default stream cannot join a capture, so a null handle always reports none.
  const tvx_hip_stream* s = resolve(stream);
  *status = !s->cap ? hipStreamCaptureStatusNone
                    : s->cap->invalid ? hipStreamCaptureStatusInvalidated : hipStreamCaptureStatusActive;
  return hipSuccess;
}

hipError_t hipGraphInstantiate(hipGraphExec_t* exec, hipGraph_t graph, hipGraphNode_t* error_node,
                               char* log, size_t log_size) {
  // The outputs are cleared before the arguments are checked, so a failed call leaves no stale
  // node or log text either.
  if (error_node) *error_node = nullptr;
  if (log && log_size) log[0] = '\0';
  if (!exec || !graph) return fail(hipErrorInvalidValue);
  // The node list is never changed after capture, so the executable shares it.
  *exec = new tvx_hip_graph_exec{graph->nodes};
  return hipSuccess;
}

hipError_t hipGraphLaunch(hipGraphExec_t exec, hipStream_t stream) {
  if (!exec) return fail(hipErrorInvalidHandle);
  // Nodes replay in capture order: a legal order for any dependencies the
  // captured streams had.
  StreamOp op([nodes = exec->nodes] {
    // Calls run_profiled directly, not run_op, since the launch already runs inside an OpScope and
    // a nested one would clear the flag after the first node. The captured pointer keeps the nodes
    // alive if the executable is destroyed while the launch is queued.
    for (const StreamOp& n : *nodes) tolvex::platform::run_profiled(n);
  });
  // Set before submit, which takes the operation over. On a capturing stream the whole launch
  // becomes one node of the new graph.
  op.set_tag(tolvex::platform::kGraphTag);
  return tolvex::platform::submit(stream, std::move(op));
}

hipError_t hipGraphDestroy(hipGraph_t graph) {
  if (!graph) return fail(hipErrorInvalidHandle);
  // Executables made from the graph go on working, as they hold the node list themselves.
  delete graph;
  return hipSuccess;
}

hipError_t hipGraphExecDestroy(hipGraphExec_t exec) {
  if (!exec) return fail(hipErrorInvalidHandle);
  // Needs no wait: launches still in a queue share the node list.
  delete exec;
  return hipSuccess;
}

// ---- layer extras -------------------------------------------------------------------------------

bool tolvex::platform::is_device_memory(const void* p) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  auto it = find_region_locked(r, p);
  // Interior addresses count too; memory that this runtime did not allocate gives false, as does
  // pinned memory.
  return it != r.regions.end() && !it->second.pinned;
}

bool tolvex::platform::is_pinned_host(const void* p) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  auto it = find_region_locked(r, p);
  return it != r.regions.end() && it->second.pinned;
}

// Asks the system to back a pinned allocation with large pages. It takes the start address only
// and refuses regions below 2 MiB, which cannot hold one such page. True means the advice was
// accepted, not that large pages are in place.
bool tolvex::platform::pinned_large_pages(void* p) {
  constexpr size_t kLargePage = size_t(2) << 20;
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  auto it = r.regions.find(reinterpret_cast<uintptr_t>(p));
  if (it == r.regions.end() || !it->second.pinned || it->second.size < kLargePage) return false;
#if defined(MADV_HUGEPAGE)
  const size_t page = size_t(sysconf(_SC_PAGE_SIZE));
  return madvise(p, (it->second.size + page - 1) / page * page, MADV_HUGEPAGE) == 0;
#else
  return false;  // a system without transparent huge pages
#endif
}

size_t tolvex::platform::device_capacity() {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  ensure_capacity_locked(r);
  return r.capacity;
}

// Holds the latest refusal on the calling thread; a later success does not clear it, so it is
// meaningful only right after an out-of-memory result.
tolvex::platform::RefusedAlloc tolvex::platform::last_refused_alloc() { return t_refused; }

bool tolvex::platform::stream_async() { return rt().async.load(); }

void tolvex::platform::set_device_capacity_for_tests(size_t bytes) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mem_mu);
  // Marks the capacity as decided, so the environment is not read afterwards. Existing allocations
  // stay, even beyond the new limit, in which case hipMemGetInfo reports 0 bytes free.
  r.capacity_known = true;
  r.capacity = bytes;
}

void tolvex::platform::set_stream_async_for_tests(bool on) {
  // Drains the queues first: an operation run inline after the switch could otherwise overtake
  // work still queued on its stream. No other thread may submit between the wait and the store.
  wait_all();
  rt().async.store(on);
}
