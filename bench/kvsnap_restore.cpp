// Resuming a prefix instead of prefilling it, on the benchmarks' miniature
// model (bench_model.h): for prefixes of 2,048 and 8,192 tokens, the time to
// prefill the prefix, to restore it from an in-memory checkpoint and from the
// on-disk snapshot store, the time to capture and write the snapshot, and the
// bytes written per token of prefix. The disk restore reads files the capture
// has just written, so they usually come from the page cache. A restore that
// did not bring back the whole prefix (for the disk, a snapshot that was not
// saved: a write error) says FAILED in its place, and the run, once every
// length is measured, exits with status 1.
//
// TOLVEX_BENCH_KVSNAP_P lists the prefix lengths (default "2048,8192");
// TOLVEX_BENCH_KVSNAP_DIR the store folder (default a temporary one). KV is
// paged unless TOLVEX_KV_PAGED says otherwise.
//
// Without TOLVEX_BENCH_KVSNAP_DIR each run makes a folder of its own under the
// system's temporary folder ("tolvex_kvsnap_bench" and six random
// characters), so that runs at once never share or delete each other's
// store, and removes it when it ends, also when it fails or a signal that
// would end it stops it (SIGHUP, SIGINT, SIGTERM, ...: bench_cleanup.h), with
// the model folder it wrote, when TOLVEX_BENCH_MODEL_DIR does not name one to
// keep; the run then ends with the signal. A folder the user names is used as
// it is and never emptied or removed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_cleanup.h"
#include "bench_model.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "server/kvsnap.h"
#include "server/rckpt.h"
#include "server/snap_model.h"

using namespace tolvex;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Removes the run's own store folder on every way out of the run, errors
// included (after the store that uses it has closed).
struct OwnFolder {
  std::string path;
  OwnFolder() = default;
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder() {
    std::error_code ec;
    if (path.empty()) return;
    std::filesystem::remove_all(path, ec);
    bench::removed_by_run(path);
  }
};

int run() {
  std::vector<int> lengths;
  {
    const char* v = os::env_value("TOLVEX_BENCH_KVSNAP_P");
    std::stringstream ss(v ? v : "2048,8192");
    std::string tok;
    while (std::getline(ss, tok, ','))
      if (!tok.empty()) lengths.push_back(std::max(2, std::atoi(tok.c_str())));
  }
  const int maxlen = *std::max_element(lengths.begin(), lengths.end()) + 1;
  // Paged KV: an in-memory checkpoint keeps its pages while other sequences
  // run (unpaged, it is usable only while the live sequence begins with it).
  ::setenv("TOLVEX_KV_PAGED", "1", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto bm = bench::open_bench_model();
  if (!bm) return 1;
  GpuModel m(bm->store.get(), maxlen, bm->hp, os::process_env());
  std::mt19937 rng(7);
  std::vector<int32_t> ids(static_cast<size_t>(maxlen));
  for (int32_t& t : ids) t = int32_t(rng() % uint32_t(bm->hp.vocab));

  std::string dir = os::env_value("TOLVEX_BENCH_KVSNAP_DIR") ? os::env_value("TOLVEX_BENCH_KVSNAP_DIR") : "";
  // A folder the user names is a store to use as it is, never emptied here;
  // otherwise a new folder that no other run can have chosen.
  OwnFolder own;
  if (dir.empty()) {
    dir = (std::filesystem::temp_directory_path() / "tolvex_kvsnap_benchXXXXXX").string();
    if (!::mkdtemp(dir.data())) {
      std::perror(("tvx-bench-kvsnap_restore: cannot make a store folder " + dir).c_str());
      return 1;
    }
    own.path = dir;
    bench::made_by_run(dir);
  }
  kvsnap::Store st;
  kvsnap::Cfg cfg;
  cfg.dir = dir;
  if (!kvsnap_open_model(st, cfg, m, {}, "")) return 1;
  RckptCfg rc;
  rc.min = 1;
  rc.sync = true;
  rckpt_configure(rc);

  bool failed = false;
  for (int P : lengths) {
    const std::vector<int32_t> pre(ids.begin(), ids.begin() + P);
    auto prompt = pre;
    prompt.push_back(ids[size_t(P)]);
    m.reset_state();
    m.prefill(std::vector<int32_t>(ids.begin(), ids.begin() + std::min(P, 8)), 0, true, true);  // warm-up
    m.reset_state();
    auto t0 = std::chrono::steady_clock::now();
    m.prefill(pre, 0, true, true);
    const double prefill_s = seconds_since(t0);

    rckpt_save(m, pre, false);
    m.reset_state();
    std::vector<int32_t> live;
    bool mtp = false;
    t0 = std::chrono::steady_clock::now();
    const int idx = rckpt_find_prefix(prompt, snap_history(m), {}, {});
    const bool mem_ok = idx >= 0 && rckpt_restore(m, idx, live, &mtp);
    const double mem_s = seconds_since(t0);

    const uint64_t before = kvsnap_sync(st).total_bytes;
    t0 = std::chrono::steady_clock::now();
    std::vector<kvsnap::Cap> caps;
    kvsnap_capture(st, m, pre, false, caps);
    kvsnap_capture_pages_for(st, m, pre, caps);
    const uint64_t written = kvsnap_sync(st).total_bytes - before;
    const double save_s = seconds_since(t0);

    m.reset_state();
    t0 = std::chrono::steady_clock::now();
    auto e = kvsnap_find(st, prompt, false, 0, {});
    // A shorter prefix found instead (an earlier length's snapshot) means this
    // one was not saved.
    const bool disk_ok = e && kvsnap_restore(st, m, e, prompt, live, &mtp) && e->tokens == P;
    const double disk_s = seconds_since(t0);
    failed = failed || !mem_ok || !disk_ok;

    std::printf(
        "P=%-5d prefill %7.3f s | memory restore %7.4f s (%5.0fx)%s | disk restore %7.4f s (%5.0fx)%s | capture+write "
        "%6.3f s, %.0f bytes/token\n",
        P, prefill_s, mem_s, prefill_s / mem_s, mem_ok ? "" : " FAILED", disk_s, prefill_s / disk_s,
        disk_ok ? "" : " FAILED", save_s, double(written) / P);
    rckpt_clear();
  }
  kvsnap_close(st);
  return failed ? 1 : 0;
}

}  // namespace

// An exception is caught in main(), so that the run's own folder is removed on
// the way out.
int main() { return bench::run_guarded("tvx-bench-kvsnap_restore", run); }
