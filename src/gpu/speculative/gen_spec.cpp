#include "speculative/gen_spec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "speculative/draft_length.h"
#include "speculative/mtp_round.h"
#include "speculative/round_bound.h"
#include "speculative/rounds.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Two largest logits of a row: ties keep the earlier index.
void fork_line(GpuModel& m, int row, int32_t position) {
  const int V = m.vocab();
  std::vector<float> v(static_cast<size_t>(V));
  HIP_CHECK(hipMemcpy(v.data(), m.dec.d_logits_b + int64_t(row) * V, size_t(V) * sizeof(float),
                      hipMemcpyDeviceToHost));
  int top1 = 0, top2 = V > 1 ? 1 : 0;
  for (int i = 0; i < V; ++i) {
    if (v[size_t(i)] > v[size_t(top1)]) {
      top2 = top1;
      top1 = i;
    } else if (top2 == top1 || v[size_t(i)] > v[size_t(top2)]) {
      top2 = i;
    }
  }
  std::fprintf(stderr, "[fork] pos=%d row=%d top1=%d %.4f top2=%d %.4f margin=%.6f\n", position, row, top1,
               double(v[size_t(top1)]), top2, double(v[size_t(top2)]), double(v[size_t(top1)] - v[size_t(top2)]));
}

}  // namespace

std::vector<int32_t> gen_spec(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token) {
  int32_t* stats = m.seq.spec_stats;
  int32_t* live = m.seq.run_stats;
  stats[0] = stats[1] = stats[2] = 0;
  live[0] = live[1] = live[2] = 0;
  std::vector<int32_t> out;
  out.reserve(size_t(std::max(n_gen, 0)) + 1);
  SpecAdapt adapt;
  spec_adapt_init(adapt, gamma, false);
  int32_t draft[8] = {}, ver[kSnapshotRows] = {};
  DepthAcceptance depth;
  int rounds = 0, rollbacks = 0;
  double t_draft = 0, t_verify = 0, t_rollback = 0, t_ingest = 0;
  const auto start = Clock::now();
  bool stop = false;

  while (!stop && int(out.size()) < n_gen) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    const int32_t base = m.seq.pos;
    int g = spec_round_drafts(base, int(out.size()), n_gen, adapt.gamma, m.maxctx);
    if (g < 0) break;  // not even the pending token fits the context
    g = std::min(g, verify_piece_drafts(m.maxbatch_cap));
    RoundScope scope(m, g + 1);
    const size_t H0 = m.seq.history.size();
    backup_ring_iraw(m);

    auto t = Clock::now();
    if (g > 0) draft_mtp(m, last, g, draft);
    const double dt_draft = ms_since(t);

    t = Clock::now();
    const int P = g + 1;
    std::vector<int32_t> tokens(static_cast<size_t>(P));
    tokens[0] = last;
    std::copy(draft, draft + g, tokens.begin() + 1);
    verify_rows(m, tokens, base, ver);
    const std::vector<int32_t>& force = m.spec.force_ids;
    for (int r = 0; r < P; ++r)
      if (out.size() + size_t(r) < force.size()) ver[r] = force[out.size() + size_t(r)];
    if (m.sw.fork_dump != 0)
      for (int r = 0; r <= g; ++r)
        if (base + r >= m.sw.fork_dump - 4 && base + r <= m.sw.fork_dump + 4) fork_line(m, r, base + r);
    const double dt_verify = ms_since(t);

    int acc = 0;
    while (acc < g && draft[acc] == ver[acc]) ++acc;
    depth.add(g, acc);
    spec_adapt_update(adapt, g, acc);
    rounds += 1;
    live[0] = rounds;
    live[2] += g;
    live[1] = int32_t(out.size());

    const int c = commit_draft(on_token, draft, acc, ver[acc], out, stop);
    // Counted again after the commit, so that committed - rounds counts the
    // accepted drafts once the round is over.
    live[1] = int32_t(out.size());
    t = Clock::now();
    int32_t next = ver[g];
    if (c < g || stop) {
      rollbacks += 1;
      rollback_rows(m, base, c, g, H0);
      next = ver[c];
    }
    const double dt_rollback = ms_since(t);
    t = Clock::now();
    mtp_repair(m, base, c, g, draft);
    const double dt_ingest = ms_since(t);
    last = next;
    if (!stop) {
      t_draft += dt_draft;
      t_verify += dt_verify;
      t_rollback += dt_rollback;
      t_ingest += dt_ingest;
    }
  }
  HIP_CHECK(hipStreamSynchronize(m.stream));

  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int n = int(out.size());
  if (!m.spec.quiet) {
    std::fprintf(stderr, "\nspec: %d tokens in %.2f s = %.1f tok/s | rounds=%d commit/round=%.2f rollbacks=%d\n", n,
                 secs, secs > 0 ? n / secs : 0.0, rounds, rounds > 0 ? double(n) / rounds : 0.0, rollbacks);
    depth.print("spec");
    std::fprintf(stderr, "spec time: draft=%.0fms verify=%.0fms rollback+reprefill=%.0fms ingest=%.0fms\n",
                 t_draft, t_verify, t_rollback, t_ingest);
  }
  spec_adapt_report(adapt, "spec");
  stats[0] = rounds;
  stats[1] = n;
  stats[2] = rollbacks;
  stats[3] = live[2];
  return out;
}

}  // namespace tolvex
