// The evaluation modes: perplexity (--ppl) and KL divergence against a
// llama.cpp logits file (--kld-base, --kld-save), with their scheduling and
// statistics as pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/logits_file.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "platform/env.h"

namespace tolvex {

// Rows of the next prefill piece when `rest` ids remain: all of them when
// they fit one piece (at most maxbatch, or at most maxbatch_cap), else
// maxbatch.
int32_t prefill_piece(int64_t rest, int32_t maxbatch, int32_t maxbatch_cap);
// Where the last piece of an n-id sequence starts under that rule.
int64_t last_piece_start(int64_t n, int32_t maxbatch, int32_t maxbatch_cap);

// ---------------------------------------------------------------- perplexity

// One prefill piece of the perplexity pass and the rows it scores.
struct PplPiece {
  int32_t window = 0;  // index of the window it belongs to
  bool reset = false;  // the sequence is emptied before it (first piece of every later window)
  int64_t start = 0;   // index of its first id
  int32_t pos = 0;     // its position (positions restart at 0 in every window)
  int32_t len = 0;     // ids in it
  int32_t skip = 0;    // first scored row
  int32_t count = 0;   // scored rows; row skip + i scores the id at start + skip + i + 1
  bool operator==(const PplPiece&) const = default;
};

// The pieces that score ids 1 .. n - 1 of an n-id sequence, each once and in
// increasing order: one pass over the whole sequence (window 0), or windows
// of `window` ids advanced by `stride` (1 <= stride < window), each from an
// empty sequence, scoring only targets no earlier window scored.
std::vector<PplPiece> ppl_schedule(int64_t n, int32_t window, int32_t stride, int32_t maxbatch,
                                   int32_t maxbatch_cap);

struct PplTotals {
  double sum = 0;
  uint64_t count = 0;
};

// Adds one scored id: a non-finite nll prints "--ppl non-finite NLL at pos
// %zu\n" on err and gives false; otherwise the totals grow and the token line
// "ppl_token\t%zu\t%d\t%.9g\n" goes to out.
bool ppl_token_add(PplTotals& t, const int32_t* ids, size_t pos, double nll, const CliIo& io);

// The summary for an n-id sequence: "ppl_summary\t..." on out and 0 when
// every target was scored, else the shortfall line on err and 1.
int ppl_summary(const PplTotals& t, size_t n, const CliIo& io);

// The --ppl mode over `ids` (n >= 2, every id inside the vocabulary). The
// token-by-token path is taken when TOLVEX_NOPREFILLBATCH is set. Returns the
// exit status.
int run_ppl(Engine& eng, const std::vector<int32_t>& ids, int32_t window, int32_t stride, const CliIo& io,
            const os::EnvSource& env = os::process_env());

// ---------------------------------------------------------------- KL divergence

// Threads that split the per-row work: the processor count, at least 1 (the
// count is 0 when the system cannot tell).
unsigned kld_thread_count(unsigned hardware_concurrency);
// Calls fn(i) for every i in [0, n) on kld_thread_count threads (the caller
// is one of them), each taking the next index from a shared counter.
void kld_parallel_for(int64_t n, const std::function<void(int64_t)>& fn);

// The sums over every scored row.
struct KldAccum {
  size_t n = 0;
  double sum_nll = 0, sum_nll2 = 0;            // model NLL and its square
  double sum_nll_base = 0, sum_nll_base2 = 0;  // base NLL and its square
  double sum_nll_nll_base = 0;                 // model NLL x base NLL
  double sum_kld = 0, sum_kld2 = 0;
  double sum_dp = 0, sum_dp2 = 0, sum_dp4 = 0;
  size_t same_top = 0;
  std::vector<float> kld_values, dp_values;

  void add(const KldRowStats& r);
};

// The statistics block and the kld_summary line, in the layout of llama.cpp's
// KL-divergence report. Sorts the two value lists.
std::string kld_statistics_text(KldAccum& acc);

// The percentile of a sorted list (linear between neighbours, in f32).
float kld_percentile(const std::vector<float>& sorted, float q);

namespace kld {

struct Opts {
  std::string base_path;  // --kld-base; empty: none
  std::string save_path;  // --kld-save; empty: none
  int32_t n_ctx = 512;    // --kld-ctx: chunk length without a base file
  int32_t n_chunks = -1;  // --kld-chunks: at most this many chunks; negative: no limit
};

// Evaluates `tokens` (replaced by the base file's tokens when one is given)
// in chunks of n_ctx ids, each from an empty sequence, scoring the second
// half of every chunk; writes the save file and/or compares with the base
// file. Returns the exit status (0, 1 or 2).
int run(Engine& eng, std::vector<int32_t> tokens, const Opts& opts, const CliIo& io);

}  // namespace kld

}  // namespace tolvex
