/*
 * Times stream operations on the thread that runs them and sums the results by tag until a reader
 * collects them. While an operation runs, run_profiled points a thread-local at a record on its
 * own stack, and note_region adds to it without a lock; the totals then go into the shared map
 * under the mutex. kernel_profile_take empties that map and folds tags that give the same name
 * into one row.
 */
#include "platform/kernel_profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tolvex::platform {

const char kGraphTag[] = "(graph)";

namespace {

struct Record {
  uint64_t calls = 0;
  uint64_t ns = 0;
  uint64_t regions = 0;
  uint64_t inline_regions = 0;
  uint64_t wait_ns = 0;
  uint64_t region_ns = 0;  // wall time inside spread regions
  uint64_t steps_ns = 0;   // the regions' steps, every thread
  uint64_t joins = 0, join_ns = 0;
};

struct Profile {
  std::atomic<bool> on{false};
  std::mutex mu;
  // Keyed by the tag's address: one entry per launch function.
  std::unordered_map<const char*, Record> records;
};

Profile& profile() {
  // Never deleted, so a thread still running operations while the process exits does not meet a
  // destroyed mutex or map.
  static Profile* p = new Profile;
  return *p;
}

// The record of the operation this thread is running, while profiled.
thread_local Record* t_record = nullptr;

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

const char kCopies[] = "(copies, fills, events)";

}  // namespace

void kernel_profile_enable(bool on) { profile().on.store(on, std::memory_order_relaxed); }

bool kernel_profile_on() { return profile().on.load(std::memory_order_relaxed); }

// Cuts from both ends: "void a::k_scale_launch(dim3, int)" loses its parameters, then "void ",
// then "a::", then "_launch", leaving "k_scale". A null signature gives the shared copies name.
std::string kernel_name(const char* sig) {
  if (!sig) return kCopies;
  std::string s(sig);
  if (const size_t paren = s.find('('); paren != std::string::npos) s.resize(paren);
  if (const size_t sp = s.rfind(' '); sp != std::string::npos) s.erase(0, sp + 1);
  if (const size_t ns = s.rfind("::"); ns != std::string::npos) s.erase(0, ns + 2);
  const std::string suffix = "_launch";
  if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.resize(s.size() - suffix.size());
  return s;
}

std::vector<KernelStat> kernel_profile_take() {
  Profile& p = profile();
  std::unordered_map<const char*, Record> taken;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    taken.swap(p.records);
  }
  // Several call sites may name one kernel: merge by name.
  std::vector<KernelStat> out;
  for (const auto& [tag, r] : taken) {
    const std::string name = kernel_name(tag);
    auto it = std::find_if(out.begin(), out.end(), [&](const KernelStat& k) { return k.name == name; });
    if (it == out.end()) {
      out.push_back(KernelStat{name});
      // push_back may reallocate and invalidate iterators, so the new row is fetched again.
      it = out.end() - 1;
    }
    it->calls += r.calls;
    it->ms += double(r.ns) / 1e6;
    it->regions += r.regions;
    it->inline_regions += r.inline_regions;
    it->wait_ms += double(r.wait_ns) / 1e6;
    // With 10 ms in all, 8 ms inside spread regions and 30 ms of steps, this gives 2 + 30 = 32 ms,
    // or 3.2 threads at work. The min keeps the unsigned subtraction from wrapping.
    it->busy_ms += double(r.ns - std::min(r.ns, r.region_ns) + r.steps_ns) / 1e6;
    // Summed here, divided below once every site's record is in.
    it->joins += r.joins;
    it->join_us += double(r.join_ns) / 1e3;
  }
  for (KernelStat& k : out)
    if (k.joins) k.join_us /= double(k.joins);
  std::sort(out.begin(), out.end(), [](const KernelStat& a, const KernelStat& b) { return a.ms > b.ms; });
  return out;
}

void run_profiled(const StreamOp& op) {
  Profile& p = profile();
  // Tags are compared by address, not text. A set t_record means this operation runs inside a
  // timed one, whose record already covers its time and regions.
  if (!p.on.load(std::memory_order_relaxed) || op.tag() == kGraphTag || t_record) {
    op();
    return;
  }
  Record* rec;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    rec = &p.records[op.tag()];  // node-based map: the address stays put
  }
  Record local;
  t_record = &local;
  const uint64_t t0 = now_ns();
  try {
    op();
  } catch (...) {
    // The record is a local about to go away, so the pointer must be cleared before unwinding. An
    // operation that throws adds no call or time.
    t_record = nullptr;
    throw;
  }
  local.ns = now_ns() - t0;
  t_record = nullptr;
  std::lock_guard<std::mutex> lk(p.mu);
  rec->calls += 1;
  rec->ns += local.ns;
  rec->regions += local.regions;
  rec->inline_regions += local.inline_regions;
  rec->wait_ns += local.wait_ns;
  rec->region_ns += local.region_ns;
  rec->steps_ns += local.steps_ns;
  rec->joins += local.joins;
  rec->join_ns += local.join_ns;
}

bool region_profiled() { return t_record != nullptr; }

void note_region(bool spread, uint64_t wait_ns, uint64_t wall_ns, uint64_t steps_ns, uint64_t joins,
                 uint64_t join_ns) {
  Record* r = t_record;
  if (!r) return;
  if (spread) {
    r->regions += 1;
    r->wait_ns += wait_ns;
    r->region_ns += wall_ns;
    r->steps_ns += steps_ns;
    r->joins += joins;
    r->join_ns += join_ns;
  } else {
    r->inline_regions += 1;
  }
}

}  // namespace tolvex::platform
