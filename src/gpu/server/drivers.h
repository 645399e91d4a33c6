// The generation drivers behind the server's routes, as one table: a route
// whose entry is empty decodes plainly (the greedy tokens are the same, the
// drafting statistics 0).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/gen_mode.h"
#include "speculative/rounds.h"

namespace tolvex {
struct GpuModel;
struct Sampler;
}  // namespace tolvex

namespace tolvex::serve {

// Callback of the sampling drivers: a committed token and its log-probability.
using SampledCallback = std::function<bool(int32_t, float)>;
// (model, pending token, tokens to generate, draft length, callback)
using GreedyDriver = std::vector<int32_t> (*)(GpuModel&, int32_t, int, int, const TokenCallback&);
using SampleDriver = std::vector<int32_t> (*)(GpuModel&, int32_t, int, int, Sampler&, const SampledCallback&);
// (..., sampler, whether the head drafts too, callback)
using ChainSampleDriver = std::vector<int32_t> (*)(GpuModel&, int32_t, int, int, Sampler&, bool,
                                                   const SampledCallback&);

struct DriverTable {
  GreedyDriver ngram = nullptr;
  GreedyDriver spec = nullptr;
  GreedyDriver chain = nullptr;
  SampleDriver spec_sample = nullptr;
  ChainSampleDriver chain_sample = nullptr;
};

// The drivers this build has.
const DriverTable& driver_table();

// The route that runs for a chosen one: itself when its driver exists, else
// the plain loop.
GenRoute effective_route(GenRoute r, const DriverTable& t);

}  // namespace tolvex::serve
