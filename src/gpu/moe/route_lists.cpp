// Route lists and tiles of the batched expert routes.
//
//   k_moe_route_pack      (expert id, pair index) of every pair
//   radix sort            stable, over the bit length of E - 1
//   k_moe_route_unpack    tokidx, pweight, pairids, expert offsets
//   k_moe_tiles           tiles of at most `tile` positions of one expert
//   k_moe_sort_slots      pair order of the small-batch GEMV route
//   moe_route_host        the same lists built on the host
//
// Positions of one expert hold ascending pair indices (the sort is stable),
// so rows ascend within an expert in both builds.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "matmul/launch_glue.h"
#include "moe/moe_batched.h"
#include "platform/hip_check.h"
#include "platform/radix_sort.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

void k_moe_route_pack_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int* topids, int* keys, int* values, int n,
                             int K) {
  mm::launch("k_moe_route_pack", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const int64_t reach = std::min<int64_t>(int64_t(d.grid.x) * d.block.x, n);
    mm::parallel_for(0, uint64_t(std::max<int64_t>(reach, 0)), 4096, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        keys[i] = topids[(i / uint64_t(K)) * kTopkSlots + i % uint64_t(K)];
        values[i] = int(i);
      }
    });
  });
}

void k_moe_route_unpack_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int* keys, const int* values,
                               const int* topids, const float* topw, int* tokidx, float* pweight, int* eoff,
                               int* pairids, int n, int K, int E) {
  (void)topids;
  mm::launch("k_moe_route_unpack", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const int64_t reach = std::min<int64_t>(int64_t(d.grid.x) * d.block.x, n);
    mm::parallel_for(0, uint64_t(std::max<int64_t>(reach, 0)), 4096, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t sp = lo; sp < hi; ++sp) {
        const int v = values[sp];
        tokidx[sp] = v / K;
        pweight[sp] = topw[(v / K) * kTopkSlots + v % K];
        if (pairids) pairids[v] = int(sp);
      }
    });
    // Expert boundaries from the sorted keys: eoff[e] is the first position
    // whose key is at least e (a lower bound over the sorted run).
    mm::parallel_for(0, uint64_t(E) + 1, 64, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t e = lo; e < hi; ++e)
        eoff[e] = int(std::lower_bound(keys, keys + n, int(e)) - keys);
    });
  });
}

void k_moe_tiles_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int* eoff, MoeTile* tiles, int* ntiles, int E,
                        int tile) {
  mm::launch("k_moe_tiles", g, b, sh, s, [=] {
    int n = 0;
    for (int e = 0; e < E; ++e)
      for (int first = eoff[e]; first < eoff[e + 1]; first += tile)
        tiles[n++] = MoeTile{e, first, std::min(tile, eoff[e + 1] - first)};
    *ntiles = n;
  });
}

void k_moe_sort_slots_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int* topids, int P, int K, int stride,
                             int* order) {
  mm::launch("k_moe_sort_slots", g, b, sh, s, [=] {
    const int n = P * K;
    if (n <= 0 || n > 256) return;
    // Entry = pair index; order by (expert, pair index): a stable sort by expert.
    int idx[256];
    for (int i = 0; i < n; ++i) idx[i] = i;
    auto id = [&](int i) { return topids[(i / K) * stride + i % K]; };
    std::stable_sort(idx, idx + n, [&](int a, int c) { return id(a) < id(c); });
    std::memcpy(order, idx, sizeof(int) * size_t(n));
  });
}

void moe_route_sort(Stream st, RouteSort& rs, const int* topids, const float* topw, int* tokidx, float* pweight,
                    int* eoff, int* pairids, int P, int K, int E) {
  const int n = P * K;
  const Dim3 g(uint32_t(std::max(1, (n + 255) / 256))), b(256);
  k_moe_route_pack_launch(g, b, 0, st, topids, rs.keys_in, rs.vals_in, n, K);
  size_t temp_bytes = rs.temp_bytes;
  HIP_CHECK(platform::radix_sort_pairs(rs.temp, temp_bytes, rs.keys_in, rs.keys_out, rs.vals_in, rs.vals_out,
                                       size_t(n), 0, unsigned(rs.end_bit), st));
  k_moe_route_unpack_launch(g, b, 0, st, rs.keys_out, rs.vals_out, topids, topw, tokidx, pweight, eoff, pairids, n,
                            K, E);
}

void moe_route_host(Stream st, const int* topids, const float* topw, int* tokidx, float* pweight, int* eoff,
                    int* pairids, int P, int K, int E, double timings[2]) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const size_t n = size_t(P) * size_t(K);
  std::vector<int> ids(size_t(P) * kTopkSlots);
  std::vector<float> w(size_t(P) * kTopkSlots);
  HIP_CHECK(hipMemcpyAsync(ids.data(), topids, ids.size() * sizeof(int), hipMemcpyDeviceToHost, st));
  HIP_CHECK(hipMemcpyAsync(w.data(), topw, w.size() * sizeof(float), hipMemcpyDeviceToHost, st));
  HIP_CHECK(hipStreamSynchronize(st));
  const auto t1 = clock::now();
  std::vector<int> off(size_t(E) + 1, 0), tok(n), pid(n);
  std::vector<float> pw(n);
  for (int r = 0; r < P; ++r)
    for (int j = 0; j < K; ++j) ++off[size_t(ids[size_t(r) * kTopkSlots + j]) + 1];
  for (int e = 0; e < E; ++e) off[size_t(e) + 1] += off[size_t(e)];
  std::vector<int> cur(off.begin(), off.end() - 1);
  for (int r = 0; r < P; ++r)
    for (int j = 0; j < K; ++j) {
      const size_t at = size_t(cur[size_t(ids[size_t(r) * kTopkSlots + j])]++);
      tok[at] = r;
      pw[at] = w[size_t(r) * kTopkSlots + j];
    }
  HIP_CHECK(hipMemcpyAsync(tokidx, tok.data(), n * sizeof(int), hipMemcpyHostToDevice, st));
  HIP_CHECK(hipMemcpyAsync(pweight, pw.data(), n * sizeof(float), hipMemcpyHostToDevice, st));
  HIP_CHECK(hipMemcpyAsync(eoff, off.data(), off.size() * sizeof(int), hipMemcpyHostToDevice, st));
  if (pairids) {
    // Entry r*K + c: the c-th position of row r in sorted order.
    std::vector<int> c(size_t(P), 0);
    for (size_t s = 0; s < n; ++s) pid[size_t(tok[s]) * size_t(K) + size_t(c[size_t(tok[s])]++)] = int(s);
    HIP_CHECK(hipMemcpyAsync(pairids, pid.data(), n * sizeof(int), hipMemcpyHostToDevice, st));
  }
  // The sources are host vectors: the copies must be done before they go.
  HIP_CHECK(hipStreamSynchronize(st));
  const auto t2 = clock::now();
  if (timings) {
    timings[0] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    timings[1] = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
}

}  // namespace tolvex
