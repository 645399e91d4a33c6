/*
 * Copies the draft head's cache rows back to the host, one run of consecutive pages at a time, and
 * folds them into four running hashes that are then formatted as a log line. Because the hash
 * state carries over between runs, how the rows are split across pages does not change the result.
 * A part with nothing to read keeps its start value.
 */
#include "model/mtp_hash.h"

#include <cstdio>
#include <vector>

#include "model/gpu_model.h"
#include "platform/hip_check.h"

namespace tolvex {

// Folding two pieces in turn equals folding them joined, and n = 0 returns h unchanged. The
// product wraps modulo 2^64.
uint64_t fnv1a_fold(uint64_t h, const void* data, uint64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

MtpDigests mtp_digests(GpuModel& m, int base, int P) {
  // The ingest only queues its writes, so they must finish before the copies below read the rows.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  MtpDigests d;
  const int end = base + P;
  const bool f32 = m.sw.kv_f32;
  // Raw bytes are hashed, so f32 and bf16 runs give digests that cannot be compared.
  const uint64_t row = uint64_t(m.kv_layout.kv_width) * (f32 ? 4 : 2);
  const uint8_t* kc = f32 ? reinterpret_cast<const uint8_t*>(m.mtp.mtp_kc) : reinterpret_cast<const uint8_t*>(m.mtp.mtp_kcb);
  const uint8_t* vc = f32 ? reinterpret_cast<const uint8_t*>(m.mtp.mtp_vc) : reinterpret_cast<const uint8_t*>(m.mtp.mtp_vcb);
  std::vector<uint8_t> host;
  const KvPageCtx c = m.kv_page_ctx();
  kv_runs(c, base, end, kKvPageTokens, [&](int, int phys, int count) {
    const uint64_t bytes = uint64_t(count) * row;
    host.resize(bytes);
    HIP_CHECK(hipMemcpy(host.data(), kc + uint64_t(phys) * row, bytes, hipMemcpyDeviceToHost));
    d.k = fnv1a_fold(d.k, host.data(), bytes);
    HIP_CHECK(hipMemcpy(host.data(), vc + uint64_t(phys) * row, bytes, hipMemcpyDeviceToHost));
    d.v = fnv1a_fold(d.v, host.data(), bytes);
  });
  // With base = 6 and P = 5, end is 11: 11 / 4 = 2 exceeds 6 / 4 = 1, so group 1 (tokens 4 to 7)
  // is hashed and the unfinished group 2 is not.
  if (end / 4 > base / 4 && !m.sw.qsa_dense && m.mtp.mtp_ik) {
    const uint64_t key = uint64_t(m.hp.index_dim) * 4;
    const uint8_t* ik = reinterpret_cast<const uint8_t*>(m.mtp.mtp_ik);
    kv_runs(c, base / 4, end / 4, kKvPageTokens / 4, [&](int, int phys, int count) {
      const uint64_t bytes = uint64_t(count) * key;
      host.resize(bytes);
      HIP_CHECK(hipMemcpy(host.data(), ik + uint64_t(phys) * key, bytes, hipMemcpyDeviceToHost));
      d.ik = fnv1a_fold(d.ik, host.data(), bytes);
    });
  }
  if (m.seq.d_miraw) {
    // All four rows are read, however many the open group has filled.
    const uint64_t bytes = 4 * uint64_t(m.hp.index_dim) * 4;
    host.resize(bytes);
    HIP_CHECK(hipMemcpy(host.data(), m.seq.d_miraw, bytes, hipMemcpyDeviceToHost));
    d.ring = fnv1a_fold(d.ring, host.data(), bytes);
  }
  return d;
}

std::string mtp_hash_line(int base, int P, const MtpDigests& d) {
  // The longest possible line is 122 characters, so it is never cut.
  char line[160];
  std::snprintf(line, sizeof line, "[mtp-hash] base=%d P=%d K=%016llx V=%016llx ik=%016llx ring=%016llx\n", base, P,
                static_cast<unsigned long long>(d.k), static_cast<unsigned long long>(d.v),
                static_cast<unsigned long long>(d.ik), static_cast<unsigned long long>(d.ring));
  return line;
}

}  // namespace tolvex
