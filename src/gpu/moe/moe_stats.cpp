// Expert-use statistics of small batches and the top-id dump.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "moe/moe_batched.h"
#include "platform/held_path.h"
#include "platform/hip_check.h"

namespace tolvex {

namespace {

const MoeStats* g_exit_stats = nullptr;

void print_at_exit() {
  if (!g_exit_stats) return;
  const std::string line = moe_union_report(*g_exit_stats);
  if (!line.empty()) std::fputs(line.c_str(), stderr);
}

}  // namespace

void moe_stats_open(MoeStats& s, const RunSwitches& run, std::FILE* err) {
  s.union_on = run.moe_union_log;
  // A diagnostic: a path that cannot take it costs the dump, not the run.
  // Opened once in the process, whatever number of models it makes, each
  // writing its lines into the one stream (a refusal said once).
  if (run.moe_topids_dump_set && !run.moe_topids_dump.empty() && !s.dump)
    s.dump = os::shared_trace(run.moe_topids_dump, "moe", err);
}

void moe_stats_open(MoeStats& s, const os::EnvSource& env, std::FILE* err) {
  moe_stats_open(s, read_run_switches(env), err);
}

void moe_stats_record(MoeStats& s, hipStream_t st, const int* topidsb, int layer, int P, int K, int E,
                      bool capturing) {
  // Both read the ids back synchronously: never while a graph is captured.
  if (capturing) return;
  const bool count = s.union_on && P <= 8;
  const bool dump = s.dump && P >= 2 && P <= 32;
  if (!count && !dump) return;
  std::vector<int> ids(size_t(P) * kTopkSlots);
  HIP_CHECK(hipMemcpyAsync(ids.data(), topidsb, ids.size() * sizeof(int), hipMemcpyDeviceToHost, st));
  HIP_CHECK(hipStreamSynchronize(st));
  if (count) {
    std::vector<unsigned char> mark(size_t(E), 0);
    int64_t distinct = 0;
    for (int r = 0; r < P; ++r)
      for (int j = 0; j < K; ++j) {
        const int e = ids[size_t(r) * kTopkSlots + size_t(j)];
        if (e < 0 || e >= E) continue;
        if (!mark[size_t(e)]) {
          mark[size_t(e)] = 1;
          ++distinct;
        }
      }
    s.layers += 1;
    s.union_sum += distinct;
    s.slot_sum += int64_t(P) * K;
    if (!s.registered && s.register_exit) {
      s.registered = true;
      g_exit_stats = &s;
      std::atexit(print_at_exit);
    }
  }
  if (dump) {
    std::string line = "L " + std::to_string(layer) + " B " + std::to_string(s.prefill_base) + " P " +
                       std::to_string(P);
    for (int r = 0; r < P; ++r)
      for (int j = 0; j < K; ++j) line += " " + std::to_string(ids[size_t(r) * kTopkSlots + size_t(j)]);
    line += '\n';
    (void)std::fputs(line.c_str(), s.dump);
    (void)std::fflush(s.dump);
  }
}

std::string moe_union_report(const MoeStats& s) {
  if (s.layers == 0) return "";
  char buf[256];
  std::snprintf(buf, sizeof buf, "moe-union: layers=%lld avg_union=%.2f avg_slots=%.2f union/slots=%.3f\n",
                static_cast<long long>(s.layers), double(s.union_sum) / double(s.layers),
                double(s.slot_sum) / double(s.layers), double(s.union_sum) / double(s.slot_sum));
  return buf;
}

}  // namespace tolvex
