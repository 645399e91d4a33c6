#include "speculative/spec_engine.h"

#include <algorithm>

#include "model/gpu_model.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"

namespace tolvex {

namespace {

void require_head(const GpuModel& m) {
  if (!m.mtp.on || !m.weights.mtp_bound) throw SpecUnavailable("mtp: no usable mtp.* weights in checkpoint");
}

SpecStats stats_of(const GpuModel& m) {
  const int32_t* s = m.seq.spec_stats;
  return SpecStats{s[0], s[1], s[2], s[3], s[4], s[5]};
}

// The request's sampler from the front end's settings: the seed is the
// stream's state; no bias list and no counts yet.
Sampler sampler_of(const SpecSampling& s) {
  Sampler r;
  r.temp = s.temp;
  r.top_k = s.top_k;
  r.top_p = s.top_p;
  r.min_p = s.min_p;
  r.rng = s.seed;
  r.presence = s.presence;
  r.frequency = s.frequency;
  return r;
}

// Forced verifier ids for the run's life only.
struct ForceScope {
  GpuModel& m;
  ForceScope(GpuModel& model, const std::vector<int32_t>& ids) : m(model) { m.spec.force_ids = ids; }
  ~ForceScope() { m.spec.force_ids.clear(); }
};

}  // namespace

SpecStats SpecGpuEngine::gen_spec(std::vector<int32_t>& out, int32_t last, int32_t n, int32_t gamma) {
  GpuModel& m = model();
  require_head(m);
  m.seq.mtp_follow = false;
  out = tolvex::gen_spec(m, last, n, std::clamp(gamma, 0, 8));
  adopt_history();
  return stats_of(m);
}

std::vector<int32_t> SpecGpuEngine::spec_generate(const SpecGenRequest& r) {
  GpuModel& m = model();
  require_head(m);
  m.seq.mtp_follow = false;
  const int gamma = std::clamp(r.gamma, 0, 8);
  std::vector<int32_t> out;
  if (r.sample) {
    Sampler sampler = sampler_of(r.sampling);
    // The token after the prompt is drawn from the prompt's last row with the
    // run's sampler, like every later one, instead of taking the prefill's
    // greedy choice; it leads the result.
    std::vector<float> logits;
    read_logits(logits);
    sampler.probs(logits);
    const int32_t first = sampler.draw(logits, nullptr, true);
    out = r.chain ? gen_chain_sample(m, first, r.n, gamma, sampler, true)
                  : gen_spec_sample(m, first, r.n, gamma, sampler);
    out.insert(out.begin(), first);
  } else {
    ForceScope force(m, r.force_ids);
    out = r.chain ? gen_chain(m, r.last, r.n, gamma) : tolvex::gen_spec(m, r.last, r.n, gamma);
  }
  adopt_history();
  return out;
}

std::unique_ptr<GpuEngine> make_spec_engine(GpuModel& m) { return std::make_unique<SpecGpuEngine>(m); }

}  // namespace tolvex
