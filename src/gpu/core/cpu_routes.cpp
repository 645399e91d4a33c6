#include "core/cpu_routes.h"

namespace tolvex {

// Measured with tvx-bench-moe_batched (BM_MoeRoutes) and tvx-bench-matmul
// (BM_DenseRows), each class on a CPU of its own or under its cap:
//   - AVX-512 (with or without VBMI): the GEMV expert route reads each
//     expert's rows once for all the batch's rows and costs 2-11 times less
//     than the q4cp LUT route at every batch of 1 to 4,096 rows, and its rows
//     are exact: it takes every batch. The chunked multi-row walk costs about
//     as much as the library product up to 24 rows.
//   - AVX-512-BF16: the bf16 expert route costs 2-4 times less than the LUT
//     route and no less than the GEMV route, so it is on for the batches
//     past a lowered TOLVEX_MOE_NAIVE_MAX (the GEMV route keeps every batch
//     by default).
//   - AVX2 (an x86-64-v3 build, whose row dots keep their lanes in AVX2
//     registers): the GEMV route again costs less than the LUT route (at 128
//     rows about a quarter), so the same exact routes. Below AVX2 nothing was
//     measured: the exact routes, for their rows.
CpuRouteDefaults cpu_route_defaults(cpu::Class c) {
  CpuRouteDefaults d;
  d.gemvmr_rows = 24;
  d.moe.naive_max = kMoeNaiveMaxEvery;
  d.round_costs = c >= cpu::Class::Avx512 ? RoundCostTable::avx512
                  : c == cpu::Class::Avx2  ? RoundCostTable::avx2
                                           : RoundCostTable::none;
  if (c == cpu::Class::Avx512Bf16) {
    d.moe.bf16_route = true;
    d.moe.bf16_min = 1;
  }
  return d;
}

const CpuRouteDefaults& cpu_routes() {
  static const CpuRouteDefaults d = cpu_route_defaults(cpu::class_of(cpu::features()));
  return d;
}

MoeRouteDefaults moe_route_defaults() { return cpu_routes().moe; }

}  // namespace tolvex
