// Route defaults of the products for each class of CPU, as one table: a pure
// function of the class (platform/cpu_features.h), so that what a run
// computes depends on the features the engine uses (the CPU's, capped by
// TOLVEX_CPU_CAP), never on timings taken at start-up or on the load of the
// machine. Each row was measured on its class where the note says so; the
// others are chosen for exactness (the routes whose rows are the one-token
// step's).
#pragma once

#include <cstdint>

#include "core/switches.h"
#include "platform/cpu_features.h"

namespace tolvex {

// The measured tables of the sampled drivers' round costs
// (cpu_round_costs in speculative/round_costs.h).
enum class RoundCostTable : uint8_t { none, avx2, avx512 };

struct CpuRouteDefaults {
  // The most rows a multi-row product of a bf16, q4cp, q8g64 or q8g32 weight takes
  // (gemvmr_rows() without TOLVEX_GEMVMR_ROWS): each row's value is then the
  // one-token step's; past it the library route rounds activations to bf16.
  int32_t gemvmr_rows = 8;
  // The batched MoE layer's defaults (TOLVEX_MOE_NAIVE_MAX and the bf16
  // expert route).
  MoeRouteDefaults moe;
  // The sampled drivers' fixed round costs: the table measured on this
  // class, or none (every round drafts).
  RoundCostTable round_costs = RoundCostTable::none;
};

CpuRouteDefaults cpu_route_defaults(cpu::Class c);
// The row of the features in force.
const CpuRouteDefaults& cpu_routes();

}  // namespace tolvex
