/*
 * Lays the chosen tensors out in one device block and fills it from disk with a pool of threads.
 * weights_upload sizes the block, gives each tensor a slot, sorts the jobs and starts the workers.
 * Each worker claims jobs through a shared atomic index and cycles its staging buffers through
 * overlapping reads; pload_complete waits for one read and copies its useful part to the device.
 * Job list and block are fixed before the threads start, and streams and buffers are released only
 * after they have joined.
 */
#include "weights/upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {
namespace {

constexpr int kWorkers = 4;
constexpr int kBuffersPerWorker = 4;
constexpr uint64_t kPiece = 16ull << 20;
// Unbuffered reads need sector-aligned offsets, lengths and buffers; the
// staging buffers carry one extra sector so that the aligned start still has
// a whole piece behind it.
constexpr uint64_t kSector = os::kSectorSize;
constexpr uint64_t kStagingBytes = kPiece + kSector;
constexpr double kGiB = 1073741824.0;

// Rounds up to a multiple of 256, so each slot starts on a 256-byte step within the block: 1 gives
// 256, 256 stays, 257 gives 512.
constexpr uint64_t up256(uint64_t x) { return (x + 255) & ~uint64_t(255); }

struct PloadJob {
  std::string name;
  const uint8_t* src;  // in its file's mapping: finds the file and the offset
  uint8_t* dst;        // in the weight block
  uint64_t nbytes;
};

// One read slot. raw is the pointer to free, aligned the sector boundary inside it that reads go
// to. pending holds from a started read until pload_complete has waited for it.
struct PloadBuffer {
  os::ReadRequest read;
  void* raw = nullptr;
  uint8_t* aligned = nullptr;
  bool pending = false;
  uint64_t file_offset = 0;
};

// State common to the workers. They change only the three atomics; the other fields are set before
// the threads start and merely read afterwards.
struct Shared {
  const WeightStore* store = nullptr;
  std::vector<PloadJob> jobs;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> copied{0};
  std::atomic<int64_t> last_progress_ms{0};
  uint64_t total = 0;
  bool terminal = false;
};

// Used by a single thread while the upload runs, so its stream and buffers need no lock.
struct Worker {
  int index = 0;
  hipStream_t stream = nullptr;
  PloadBuffer buffers[kBuffersPerWorker];
};

// The job being read by one worker.
struct JobContext {
  const PloadJob* job;
  uint64_t offset;  // of the tensor in its file
  uint64_t copied;  // useful bytes that reached the device
};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the buffer's read, then copies the overlap of the bytes read with the tensor's own
// range. With 4096-byte sectors, a tensor at file offset 5000 has its first piece at 4096: lo is
// 5000, so 904 leading bytes are skipped and the copy lands at dst + 0.
void pload_complete(Shared& sh, Worker& w, JobContext& jc, PloadBuffer& b) {
  const int64_t n = b.read.wait();
  if (n < 0) {
    std::fprintf(stderr, "pload: overlapped read failed on %s: %lu\n", jc.job->name.c_str(),
                 static_cast<unsigned long>(os::last_error()));
    std::abort();
  }
  b.pending = false;
  const uint64_t lo = std::max(b.file_offset, jc.offset);
  const uint64_t hi = std::min(b.file_offset + uint64_t(n), jc.offset + jc.job->nbytes);
  if (hi <= lo) return;
  HIP_CHECK(hipMemcpyAsync(jc.job->dst + (lo - jc.offset), b.aligned + (lo - b.file_offset), hi - lo,
                           hipMemcpyHostToDevice, w.stream));
  // The caller may start the next read into this buffer at once, so the device must have finished
  // with it first.
  HIP_CHECK(hipStreamSynchronize(w.stream));
  jc.copied += hi - lo;
  const uint64_t copied = sh.copied.fetch_add(hi - lo) + (hi - lo);
  int64_t now = steady_ms();
  int64_t last = sh.last_progress_ms.load();
  // The exchange succeeds for one thread per interval, so workers that see the same old time do
  // not all print.
  if (now - last >= 500 && sh.last_progress_ms.compare_exchange_strong(last, now)) {
    if (sh.terminal)
      std::fprintf(stderr, "\rpload %.1f/%.1f GiB", copied / kGiB, sh.total / kGiB);
    else
      std::fprintf(stderr, "%s pload %.1f/%.1f GiB\n", timestamp_now(), copied / kGiB, sh.total / kGiB);
    std::fflush(stderr);
  }
}

void pload_worker(Shared& sh, Worker& w) {
  for (;;) {
    const size_t j = sh.next.fetch_add(1);
    if (j >= sh.jobs.size()) return;
    const PloadJob& job = sh.jobs[j];
    // A tensor without bytes has nothing to read or copy (its offset may
    // even be the end of its file).
    if (job.nbytes == 0) continue;
    const MappedFile* file = nullptr;
    for (const MappedFile& f : sh.store->files) {
      // The mapping address serves only to identify the file and, by subtraction, the tensor's
      // offset in it.
      if (f.base <= job.src && job.src < f.base + f.size) {
        file = &f;
        break;
      }
    }
    if (!file || !file->handle.valid()) {
      std::fprintf(stderr, "pload: no os handle for %s\n", job.name.c_str());
      std::abort();
    }
    JobContext jc{&job, static_cast<uint64_t>(job.src - file->base), 0};
    // Widens the range to whole sectors. With 4096-byte sectors, offset 5000 and 10000 bytes give
    // start 4096 and end 16384.
    const uint64_t start = jc.offset / kSector * kSector;
    const uint64_t end = (jc.offset + job.nbytes + kSector - 1) / kSector * kSector;
    int bi = 0;
    for (uint64_t p = start; p < end; p += kPiece) {
      PloadBuffer& b = w.buffers[bi];
      bi = (bi + 1) % kBuffersPerWorker;
      // The buffers form a ring, so a pending one here holds the oldest read. Collecting it before
      // reuse bounds the worker to kBuffersPerWorker reads in flight.
      if (b.pending) pload_complete(sh, w, jc, b);
      b.file_offset = p;
      // Past the end of the file the read completes with fewer bytes (or
      // none); the copy takes only what arrived.
      if (!b.read.start(file->handle, p, b.aligned, static_cast<size_t>(std::min(end - p, kPiece)))) {
        std::fprintf(stderr, "pload: read of %s failed: %s\n", job.name.c_str(),
                     os::error_text(os::last_error()).c_str());
        std::abort();
      }
      b.pending = true;
    }
    // Collects the reads still in flight before jc goes out of scope. Order does not matter, since
    // each buffer carries its own file offset.
    for (PloadBuffer& b : w.buffers)
      if (b.pending) pload_complete(sh, w, jc, b);
    // A file that ends before the tensor's bytes (shortened after it was
    // opened) must never count as a finished upload.
    if (jc.copied != job.nbytes) {
      std::fprintf(stderr, "pload: short read on %s: %llu of %llu bytes\n", job.name.c_str(),
                   static_cast<unsigned long long>(jc.copied), static_cast<unsigned long long>(job.nbytes));
      std::abort();
    }
  }
}

}  // namespace

// A dtype without a traits entry counts as uploaded unless the tensor is a direct-read expert.
bool is_uploaded(const WeightStore& store, const TensorInfo& t) {
  const FormatTraits* f = format_traits(t.dtype);
  if (f && !f->uploaded) return false;
  return !is_direct_read_expert(store, t.name);
}

void weights_upload(WeightStore& store) {
  if (!store.gguf.first_shard.empty() && store.gguf_expert_layers.empty()) {
    if (store.gguf.experts_off)
      std::fprintf(stderr, "gguf experts: off (TOLVEX_GGUF_EXPERTS=0), zrw experts\n");
    else
      throw std::runtime_error("TOLVEX_GGUF: a GGUF base file is not supported");
  }

  Shared sh;
  sh.store = &store;
  sh.terminal = os::stderr_is_terminal();
  // Must use the same filter and rounding as the placement loop below, or the offsets would run
  // past the block. The total includes padding while the copied count does not, so progress can
  // end slightly under it.
  for (const auto& [name, t] : store.tensors)
    if (is_uploaded(store, t)) sh.total += up256(t.nbytes);
  std::fprintf(stderr, "weight arena: %.1f GiB (experts direct-read: %.1f GiB)\n", sh.total / kGiB, 0.0);

  void* block_v = nullptr;
  HIP_CHECK(arena_alloc(&block_v, static_cast<size_t>(sh.total), "&arena"));
  uint8_t* block = static_cast<uint8_t*>(block_v);
  uint64_t offset = 0;
  auto& amap = store.arena_map;
  for (const auto& [name, t] : store.tensors) {
    if (!is_uploaded(store, t)) continue;
    sh.jobs.push_back(PloadJob{name, t.data, block + offset, t.nbytes});
    // The address is recorded before any bytes arrive; it is fit for use only once this function
    // returns.
    amap[name] = block + offset;
    offset += up256(t.nbytes);
  }
  // Starting the largest tensors first makes it less likely that one long job remains at the end
  // while the other workers sit idle.
  std::stable_sort(sh.jobs.begin(), sh.jobs.end(),
                   [](const PloadJob& a, const PloadJob& b) { return a.nbytes > b.nbytes; });

  std::unique_ptr<Worker[]> workers(new Worker[kWorkers]);
  for (int i = 0; i < kWorkers; ++i) {
    Worker& w = workers[i];
    w.index = i;
    HIP_CHECK(hipStreamCreateWithFlags(&w.stream, hipStreamDefault));
    for (PloadBuffer& b : w.buffers) {
      HIP_CHECK(host_malloc_pinned(&b.raw, kStagingBytes));
      // Moves the start up by at most kSector - 1 bytes, which the extra sector in kStagingBytes
      // absorbs.
      const uintptr_t a = (reinterpret_cast<uintptr_t>(b.raw) + kSector - 1) / kSector * kSector;
      b.aligned = reinterpret_cast<uint8_t*>(a);
      b.pending = false;
    }
  }
  {
    std::vector<std::thread> threads;
    threads.reserve(kWorkers);
    // i is captured by value because the loop changes it while earlier threads are already
    // running.
    for (int i = 0; i < kWorkers; ++i) threads.emplace_back([&sh, &workers, i] { pload_worker(sh, workers[i]); });
    for (std::thread& t : threads) t.join();
  }
  HIP_CHECK(hipDeviceSynchronize());
  for (int i = 0; i < kWorkers; ++i) {
    Worker& w = workers[i];
    for (PloadBuffer& b : w.buffers) {
      HIP_CHECK(hipHostFree(b.raw));
      alloc_track_remove(pinned_tracker(), b.raw);
      b.raw = nullptr;
    }
    HIP_CHECK(hipStreamDestroy(w.stream));
  }
  // Progress on a terminal rewrites one line with a carriage return, so that line still needs its
  // newline.
  if (sh.terminal) std::fputc('\n', stderr);
  std::fprintf(stderr, "%s pload done: %.1f GiB\n", timestamp_now(), sh.total / kGiB);
}

}  // namespace tolvex
