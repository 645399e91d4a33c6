/*
 * Measures how well an Engine predicts a token sequence. The perplexity half splits the ids into
 * windows and prefill pieces, has the engine score each piece, and sums the negative
 * log-likelihoods into one summary. The KL half runs fixed-size chunks from a reset state, takes
 * the logits of each chunk's scored rows, and stores them in a file, compares them with a stored
 * base file, or does both. Comparison results are gathered in a KldAccum, which is turned into the
 * final report after the last chunk. Both halves cut their input with prefill_piece, and the KL
 * half also relies on last_piece_start agreeing with that cutting.
 */
#include "cli/eval.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace tolvex {

// Length of the next prefill piece when rest ids remain. A rest that fits under the larger of the
// two limits is taken whole, so the cap only ever stretches the final piece: with maxbatch 512 and
// cap 700, 1200 ids go as 512 and then 688. Raising maxbatch to at least 1 keeps the callers'
// loops moving forward.
int32_t prefill_piece(int64_t rest, int32_t maxbatch, int32_t maxbatch_cap) {
  const int32_t mb = std::max<int32_t>(maxbatch, 1);
  if (rest <= mb || rest <= maxbatch_cap) return static_cast<int32_t>(rest);
  return mb;
}

// Gives the offset at which repeated calls of prefill_piece would begin their final piece. The two
// must change together, because kld::run uses this value to find its rows inside that piece.
int64_t last_piece_start(int64_t n, int32_t maxbatch, int32_t maxbatch_cap) {
  // Full pieces of maxbatch rows are taken while more than fit one piece
  // remain; computed at once, since n may come from a file header.
  const int64_t mb = std::max<int32_t>(maxbatch, 1);
  const int64_t fits = std::max<int64_t>(mb, maxbatch_cap);
  if (n <= fits) return 0;
  // Rounds the excess over one final piece up to whole pieces. With maxbatch 512 and cap 700, n =
  // 1200 gives (500 + 511) / 512 = 1 piece, so 512; n = 1213 gives 1024 / 512 = 2 pieces, so 1024,
  // leaving 189 ids.
  return (n - fits + mb - 1) / mb * mb;
}

// ---------------------------------------------------------------- perplexity

std::vector<PplPiece> ppl_schedule(int64_t n, int32_t window, int32_t stride, int32_t maxbatch,
                                   int32_t maxbatch_cap) {
  // With n = 10, window 6 and stride 3 the windows are [0,6), [3,9) and [4,10), and they score
  // targets 1-5, 6-8 and 9, each once. The stride has to stay below the window: the first id of a
  // window has no row before it there, so windows that merely touch leave that id unscored.
  std::vector<PplPiece> pieces;
  int64_t end = window > 0 ? std::min<int64_t>(n, window) : n;
  int64_t prev = 0;
  int32_t w = 0;
  while (prev < n) {
    const int64_t start = window > 0 ? std::max<int64_t>(0, end - window) : 0;
    const int64_t len = end - start;
    // Targets below this index were scored by an earlier window.
    const int64_t first_target = std::max<int64_t>(prev, 1);
    for (int64_t done = 0; done < len;) {
      const int64_t rest = len - done;
      const int32_t piece = prefill_piece(rest, maxbatch, maxbatch_cap);
      // Row r of the piece predicts the id at start + done + r + 1; the
      // window's last id has no target inside the window. A piece's last row
      // predicts the next piece's first id and is scored with this piece.
      const int64_t skip = std::max<int64_t>(0, first_target - (start + done) - 1);
      // Negative when the whole piece lies before the first new target; such a piece gets count 0
      // but stays in the schedule, as the context of the pieces after it.
      const int64_t cnt = std::min<int64_t>(rest - 1, piece) - skip;
      PplPiece p;
      p.window = w;
      // Set on the first piece of every window but the first, so the first window starts from
      // whatever state the engine is in.
      p.reset = prev > 0 && done == 0;
      p.start = start + done;
      p.pos = static_cast<int32_t>(done);
      p.len = piece;
      p.skip = static_cast<int32_t>(std::min<int64_t>(skip, piece));
      p.count = cnt >= 1 ? static_cast<int32_t>(cnt) : 0;
      pieces.push_back(p);
      done += piece;
    }
    // Without a window one pass covers everything. A stride below 1 would never move end forward,
    // so it also stops after the first window.
    if (window <= 0 || stride < 1) break;
    prev = end;
    // The last window is pulled back to end at n and keeps its full width, so it may overlap its
    // predecessor by more than the others do.
    end = std::min<int64_t>(end + stride, n);
    ++w;
  }
  return pieces;
}

// Adds one score and prints its row. pos is the index of the predicting id, so pos + 1 must still
// lie inside ids. A non-finite value is refused before the totals change.
bool ppl_token_add(PplTotals& t, const int32_t* ids, size_t pos, double nll, const CliIo& io) {
  if (!std::isfinite(nll)) {
    emitf(io.err, "--ppl non-finite NLL at pos %zu\n", pos);
    return false;
  }
  t.sum += nll;
  t.count += 1;
  std::fprintf(io.out, "ppl_token\t%zu\t%d\t%.9g\n", pos, ids[pos + 1], nll);
  return true;
}

// A sequence of n ids has n - 1 targets, and a mean is printed only if every one was scored. n
// must be at least 2, since the mean divides by that count.
int ppl_summary(const PplTotals& t, size_t n, const CliIo& io) {
  if (t.count == n - 1) {
    const double mean = t.sum / static_cast<double>(t.count);
    emitf(io.out, "ppl_summary\tcount=%zu\tmean_nll=%.10f\tppl=%.10f\n", static_cast<size_t>(t.count), mean,
          std::exp(mean));
    return 0;
  }
  std::fflush(io.out);
  emitf(io.err, "--ppl scored %zu of %zu target tokens\n", static_cast<size_t>(t.count), n - 1);
  return 1;
}

// Returns 0 on success, 1 when a score is non-finite or targets are left unscored, and 2 for an
// unsupported combination of options.
int run_ppl(Engine& eng, const std::vector<int32_t>& ids, int32_t window, int32_t stride, const CliIo& io,
            const os::EnvSource& env) {
  const size_t n = ids.size();
  emitf(io.out, "ppl_token\tpos\tnext_id\tnll\n");
  PplTotals totals;

  // This path feeds one id at a time and computes the log-likelihood here from the full logits,
  // instead of asking the engine for it by batch.
  if (os::env_set("TOLVEX_NOPREFILLBATCH", env)) {
    if (window > 0) {
      emitf(io.err, "--ppl-window does not support TOLVEX_NOPREFILLBATCH\n");
      return 2;
    }
    std::vector<float> logits;
    for (size_t j = 0; j < n; ++j) {
      eng.decode_step(ids[j]);
      if (j + 1 == n) break;
      eng.read_logits(logits);
      // Subtracting the maximum keeps every exponent at or below 0, so the sum cannot overflow.
      // For logits 1000 and 999 the sum is 1 + 0.3679, its log 0.3133, and the second id scores
      // 1000 + 0.3133 - 999 = 1.3133.
      float m = logits[0];
      for (float v : logits) m = std::max(m, v);
      double s = 0;
      for (float v : logits) s += std::exp(static_cast<double>(v) - m);
      const double nll = static_cast<double>(m) + std::log(s) - static_cast<double>(logits[ids[j + 1]]);
      if (!ppl_token_add(totals, ids.data(), j, nll, io)) return 1;
    }
    std::fflush(io.out);
    return ppl_summary(totals, n, io);
  }

  std::vector<float> nll;
  for (const PplPiece& p : ppl_schedule(static_cast<int64_t>(n), window, stride, eng.maxbatch(), eng.maxbatch_cap())) {
    if (p.reset) eng.reset_state();
    eng.prefill_chunk(ids.data() + p.start, p.len, p.pos);
    // The prefill has to come before this test, because later pieces of the window continue at the
    // positions after this one.
    if (p.count < 1) continue;
    eng.batch_nll(p.len, p.skip, p.count, ids.data() + p.start + p.skip + 1, nll);
    for (int32_t i = 0; i < p.count; ++i) {
      const size_t pos = static_cast<size_t>(p.start + p.skip + i);
      if (!ppl_token_add(totals, ids.data(), pos, static_cast<double>(nll[i]), io)) return 1;
    }
  }
  std::fflush(io.out);
  return ppl_summary(totals, n, io);
}

// ---------------------------------------------------------------- KL divergence

unsigned kld_thread_count(unsigned hardware_concurrency) { return hardware_concurrency == 0 ? 1 : hardware_concurrency; }

// Calls fn once for each index below n, from several threads and in no fixed order, so fn may
// write only to what belongs to its own index. The calling thread works too, and the joins make
// all results visible to the caller on return. An exception leaving fn on a started thread ends
// the process.
void kld_parallel_for(int64_t n, const std::function<void(int64_t)>& fn) {
  const unsigned total = kld_thread_count(std::thread::hardware_concurrency());
  std::atomic<int64_t> next{0};
  auto worker = [&] {
    for (;;) {
      // Each thread draws its next index from the shared counter, so slow rows do not hold up a
      // fixed share of the work.
      const int64_t i = next.fetch_add(1);
      if (i >= n) return;
      fn(i);
    }
  };
  std::vector<std::thread> threads;
  // The thread count is at least 1, so this subtraction cannot wrap.
  threads.reserve(total - 1);
  for (unsigned t = 1; t < total; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

// Keeps running sums for means and variances; only the divergence and the probability difference
// are also kept per row, since percentiles need the sorted values.
void KldAccum::add(const KldRowStats& r) {
  ++n;
  sum_nll += r.nll_model;
  // The three products are formed in f32, as the reference report does.
  sum_nll2 += static_cast<double>(r.nll_model * r.nll_model);
  sum_nll_base += r.nll_base;
  sum_nll_base2 += static_cast<double>(r.nll_base * r.nll_base);
  sum_nll_nll_base += static_cast<double>(r.nll_model * r.nll_base);
  sum_kld += r.kld;
  sum_kld2 += r.kld * r.kld;
  sum_dp += r.dp;
  const float dp2 = r.dp * r.dp;
  sum_dp2 += static_cast<double>(dp2);
  // The fourth power is the square of dp2, which lets mean_unc treat the squared differences as
  // values of their own.
  sum_dp4 += static_cast<double>(dp2) * static_cast<double>(dp2);
  same_top += r.same_top;
  kld_values.push_back(static_cast<float>(r.kld));
  dp_values.push_back(r.dp);
}

// Interpolates linearly between neighbours of an ascending list, for q in 0 to 1. With 5 values
// and q = 0.9, x = 3.6, giving 0.4 * sorted[3] + 0.6 * sorted[4]. The min keeps q = 1 inside the
// list.
float kld_percentile(const std::vector<float>& sorted, float q) {
  if (sorted.empty()) return NAN;
  const size_t N = sorted.size();
  const float x = static_cast<float>(N - 1) * q;
  const size_t i = static_cast<size_t>(std::floor(x));
  const float f = x - static_cast<float>(i);
  return (1.0f - f) * sorted[i] + f * sorted[std::min(i + 1, N - 1)];
}

namespace {

struct MeanUnc {
  double mean = 0, unc = 0;
};

// Mean and its uncertainty from a sum and a sum of squares; the uncertainty
// is 0 for fewer than 11 values or no spread.
MeanUnc mean_unc(double sum, double sum2, size_t N) {
  MeanUnc r;
  const double n = static_cast<double>(N);
  r.mean = sum / n;
  // Mean of squares less square of mean; dividing by n - 1 below turns it into the squared
  // standard error of the mean. For the values 0 to 10 this is 385 / 11 - 25 = 10, and the
  // uncertainty is sqrt(10 / 10) = 1.
  const double var = sum2 / n - r.mean * r.mean;
  if (N >= 11 && var > 0) r.unc = std::sqrt(var / (n - 1));
  return r;
}

}  // namespace

// Sorts both value lists in place, hence the non-const argument; afterwards equal indexes in the
// two lists no longer mean the same row.
std::string kld_statistics_text(KldAccum& a) {
  const size_t N = a.n;
  const double n = static_cast<double>(N);
  std::sort(a.kld_values.begin(), a.kld_values.end());
  std::sort(a.dp_values.begin(), a.dp_values.end());
  const MeanUnc m = mean_unc(a.sum_nll, a.sum_nll2, N);
  const MeanUnc b = mean_unc(a.sum_nll_base, a.sum_nll_base2, N);
  // Covariance of the two means, not of single rows: both sides score the same targets, so their
  // errors move together and must not be added as if independent.
  const double cov = N >= 10 ? (a.sum_nll_nll_base / n - m.mean * b.mean) / (n - 1) : 0.0;
  const MeanUnc k = mean_unc(a.sum_kld, a.sum_kld2, N);
  const MeanUnc d = mean_unc(a.sum_dp, a.sum_dp2, N);
  const double rms = std::sqrt(a.sum_dp2 / n);
  const MeanUnc r2 = mean_unc(a.sum_dp2, a.sum_dp4, N);
  const double p = static_cast<double>(a.same_top) / n;
  // Standard error of a proportion: p = 0.9 over 101 rows gives sqrt(0.09 / 100) = 0.03.
  const double up = std::sqrt((1 - p) * p / (n - 1));

  const std::vector<float>& kl = a.kld_values;
  const std::vector<float>& dp = a.dp_values;
  const float kl_first = kl.empty() ? NAN : kl.front(), kl_last = kl.empty() ? NAN : kl.back();
  const float dp_first = dp.empty() ? NAN : dp.front(), dp_last = dp.empty() ? NAN : dp.back();
  float median = NAN;
  if (!kl.empty()) median = N % 2 ? kl[N / 2] : 0.5f * (kl[N / 2 - 1] + kl[N / 2]);
  const float p999 = kld_percentile(kl, 0.999f);

  const double ppl_q = std::exp(m.mean), ppl_b = std::exp(b.mean);
  std::string s;
  s += "====== Perplexity statistics ======\n";
  // The derivative of exp is exp itself, so an uncertainty in the mean log-likelihood scales by
  // the perplexity.
  append_printf(s, "Mean PPL(Q)                   : %10.6f ± %10.6f\n", ppl_q, ppl_q * m.unc);
  append_printf(s, "Mean PPL(base)                : %10.6f ± %10.6f\n", ppl_b, ppl_b * b.unc);
  append_printf(s, "Cor(ln(PPL(Q)), ln(PPL(base))): %6.2f%%\n", 100 * cov / (m.unc * b.unc));
  // The variance of the difference is 0 for two equal sides; rounded, it may
  // come out a hair below 0, and is then 0.
  const double diff_var = std::max(0.0, m.unc * m.unc + b.unc * b.unc - 2 * cov);
  append_printf(s, "Mean ln(PPL(Q)/PPL(base))     : %10.6f ± %10.6f\n", m.mean - b.mean, std::sqrt(diff_var));
  s += "====== KL divergence statistics ======\n";
  append_printf(s, "Mean    KLD: %10.6f ± %10.6f\n", k.mean, k.unc);
  append_printf(s, "Maximum KLD: %10.6f\n", kl_last);
  append_printf(s, "99.9%%   KLD: %10.6f\n", p999);
  append_printf(s, "99.0%%   KLD: %10.6f\n", kld_percentile(kl, 0.99f));
  append_printf(s, "95.0%%   KLD: %10.6f\n", kld_percentile(kl, 0.95f));
  append_printf(s, "90.0%%   KLD: %10.6f\n", kld_percentile(kl, 0.9f));
  append_printf(s, "Median  KLD: %10.6f\n", median);
  append_printf(s, "Minimum KLD: %10.6f\n", kl_first);
  s += "====== Token probability statistics ======\n";
  append_printf(s, "Mean    Δp: %6.3f ± %5.3f %%\n", 100 * d.mean, 100 * d.unc);
  append_printf(s, "Maximum Δp: %6.3f%%\n", 100 * dp_last);
  append_printf(s, "99.9%%   Δp: %6.3f%%\n", 100 * kld_percentile(dp, 0.999f));
  append_printf(s, "99.0%%   Δp: %6.3f%%\n", 100 * kld_percentile(dp, 0.99f));
  append_printf(s, "Median  Δp: %6.3f%%\n", 100 * kld_percentile(dp, 0.5f));
  append_printf(s, "1.0%%    Δp: %6.3f%%\n", 100 * kld_percentile(dp, 0.01f));
  append_printf(s, "0.1%%    Δp: %6.3f%%\n", 100 * kld_percentile(dp, 0.001f));
  append_printf(s, "Minimum Δp: %6.3f%%\n", 100 * dp_first);
  // The error of a square root is the error of its argument over twice the root: a mean square of
  // 0.04 with uncertainty 0.004 gives 0.2 and 0.004 * 0.5 / 0.2 = 0.01, printed as 20.000 and
  // 1.000.
  append_printf(s, "RMS Δp    : %6.3f ± %5.3f %%\n", 100 * rms, 100 * r2.unc * 0.5 / rms);
  append_printf(s, "Same top p: %6.3f ± %5.3f %%\n", 100 * p, 100 * up);
  append_printf(s, "kld_summary\tcount=%zu\tmean_kld=%.6f\tp999_kld=%.6f\tsame_top=%.3f\tppl_q=%.6f\tppl_base=%.6f\n", N,
                k.mean, p999, 100 * p, ppl_q, ppl_b);
  return s;
}

namespace kld {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Returns 2 for input refused before any chunk runs, 1 for a failure in writing, reading or
// scoring, and 0 on success. With a base file, its ids, context size and chunk count replace the
// caller's, so both sides are scored on the same text.
int run(Engine& eng, std::vector<int32_t> tokens, const Opts& opts, const CliIo& io) {
  const int32_t V = eng.vocab();
  const int64_t W16 = logits_row_words(V);
  const bool has_base = !opts.base_path.empty();
  const bool has_save = !opts.save_path.empty();

  LogitsFileReader base;
  uint32_t n_ctx = 0;
  int32_t n_chunk = 0;
  if (has_base) {
    std::string message;
    if (base.open(opts.base_path, V, message) != 0) {
      emit(io.err, message);
      return 2;
    }
    n_ctx = base.header().n_ctx;
    n_chunk = base.header().n_chunk;
    tokens = std::move(base.tokens());
  } else {
    n_ctx = static_cast<uint32_t>(opts.n_ctx);
    // Only whole chunks count: 1000 ids at n_ctx 300 make 3 chunks and the last 100 ids are
    // dropped.
    n_chunk = opts.n_ctx > 0 ? static_cast<int32_t>(std::min<size_t>(tokens.size() / size_t(opts.n_ctx), INT32_MAX))
                             : 0;
  }
  // A negative limit means no limit; a limit of 0 leaves no chunk and is refused below.
  if (opts.n_chunks >= 0) n_chunk = std::min(n_chunk, opts.n_chunks);

  const int32_t maxbatch = eng.maxbatch(), maxbatch_cap = eng.maxbatch_cap(), maxctx = eng.maxctx();
  const int64_t first = logits_first_row(n_ctx);
  const int64_t c = last_piece_start(n_ctx, maxbatch, maxbatch_cap);
  // The scored half must lie in the last prefill piece: its logits are the
  // only rows the engine still holds after the chunk.
  if (!(n_ctx >= 16 && int64_t(n_ctx) <= int64_t(maxctx) && c <= first && n_chunk >= 1)) {
    emitf(io.err,
          "kld: need n_ctx in [16, maxctx=%d] (got %u), its scored half inside the last prefill chunk (maxbatch=%d, "
          "last chunk starts at %d) and >= 1 chunk\n",
          maxctx, n_ctx, maxbatch, static_cast<int>(std::min<int64_t>(c, INT32_MAX)));
    return 2;
  }
  if (c > 0)
    emitf(io.err, "kld: n_ctx %u > maxbatch %d -> multi-chunk prefill, last chunk at %d\n", n_ctx, maxbatch,
          static_cast<int>(c));
  const size_t used = size_t(n_ctx) * size_t(n_chunk);
  // Ids later index the logits as targets, so all of them are checked here, before the save file
  // is created.
  for (size_t i = 0; i < used; ++i)
    if (tokens[i] < 0 || tokens[i] >= V) {
      emitf(io.err, "kld: token %zu out of vocabulary: %d\n", i, tokens[i]);
      return 2;
    }

  LogitsFileWriter save;
  if (has_save) {
    if (!save.create(opts.save_path)) {
      emitf(io.err, "kld: write to %s failed: %s\n", opts.save_path.c_str(), save.error().c_str());
      return 1;
    }
    // The header states the chunk count in advance, so the loop below has to write exactly that
    // many blocks of rows.
    save.write_header(LogitsHeader{n_ctx, V, n_chunk}, tokens.data(), used);
  }

  const int32_t R = static_cast<int32_t>(logits_rows_per_chunk(n_ctx));
  emitf(io.err, "kld: %d chunks x %u ctx, %d scored/chunk, base=%s save=%s\n", n_chunk, n_ctx, R,
        has_base ? opts.base_path.c_str() : "-", has_save ? opts.save_path.c_str() : "-");

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> logits;
  // These buffers hold one chunk and are reused for each; those of an unused mode stay empty.
  std::vector<uint16_t> save_rows(has_save ? size_t(R) * size_t(W16) : 0);
  std::vector<uint16_t> base_rows(has_base ? size_t(R) * size_t(W16) : 0);
  std::vector<double> save_nll(has_save ? size_t(R) : 0);
  std::vector<KldRowStats> stats(has_base ? size_t(R) : 0);
  KldAccum acc;
  double saved_sum = 0;
  size_t saved_n = 0;

  for (int32_t k = 0; k < n_chunk; ++k) {
    // Chunks are independent contexts, and positions start again at 0 in each.
    eng.reset_state();
    const int32_t* chunk = tokens.data() + size_t(k) * n_ctx;
    for (int64_t done = 0; done < int64_t(n_ctx);) {
      const int32_t piece = prefill_piece(int64_t(n_ctx) - done, maxbatch, maxbatch_cap);
      eng.prefill_chunk(chunk + done, piece, static_cast<int32_t>(done));
      done += piece;
    }
    // Row a is the distribution after chunk position first + a; its target
    // is the id that follows.
    eng.kld_logits(static_cast<int32_t>(n_ctx - c), static_cast<int32_t>(first - c), R, logits);
    const int32_t* targets = chunk + first + 1;

    if (has_save) {
      kld_parallel_for(R, [&](int64_t a) {
        save_nll[a] = logits_row_encode(logits.data() + size_t(a) * V, V, targets[a], save_rows.data() + a * W16);
      });
      // A row that cannot be stored faithfully is refused here as in the
      // comparison, before it reaches the file.
      for (int32_t a = 0; a < R; ++a) {
        const uint16_t* row = save_rows.data() + size_t(a) * W16;
        if (!std::isfinite(save_nll[a]) || !std::isfinite(logits_row_scale(row)) ||
            !std::isfinite(logits_row_min_log_prob(row))) {
          emitf(io.err, "kld: non-finite value in chunk %d\n", k);
          return 1;
        }
      }
      save.write_rows(save_rows.data(), save_rows.size());
      if (!has_base) {
        for (int32_t a = 0; a < R; ++a) saved_sum += save_nll[a];
        saved_n += size_t(R);
        emitf(io.err, "kld chunk %4d/%d  ppl=%.4f  %.1fs\n", k + 1, n_chunk,
              std::exp(saved_sum / static_cast<double>(saved_n)), seconds_since(t0));
      }
    }

    if (has_base) {
      // Base rows are read in sequence, one chunk per pass, so chunks must run in file order; a
      // smaller chunk limit simply compares a leading part of the file.
      if (!base.read_rows(base_rows.data(), base_rows.size())) {
        emitf(io.err, "kld: base file truncated at chunk %d\n", k);
        return 1;
      }
      // A stored row decodes as q * scale + min_log_prob: a non-finite scale
      // or minimum would be skipped by the divergence sum (scoring as 0) and
      // poison the base perplexity.
      for (int32_t a = 0; a < R; ++a) {
        const uint16_t* row = base_rows.data() + size_t(a) * W16;
        if (!std::isfinite(logits_row_scale(row)) || !std::isfinite(logits_row_min_log_prob(row))) {
          emitf(io.err, "kld: non-finite base row in chunk %d at position %lld of %s\n", k,
                static_cast<long long>(first + a), opts.base_path.c_str());
          return 1;
        }
      }
      kld_parallel_for(R, [&](int64_t a) {
        stats[a] = kld_compare_row(logits.data() + size_t(a) * V, base_rows.data() + a * W16, V, targets[a]);
      });
      // Summing happens on this thread in row order, so the floating-point totals do not depend on
      // how the workers were scheduled.
      for (int32_t a = 0; a < R; ++a) {
        if (!std::isfinite(stats[a].kld) || !std::isfinite(stats[a].nll_model)) {
          emitf(io.err, "kld: non-finite value in chunk %d\n", k);
          return 1;
        }
        acc.add(stats[a]);
      }
      const double nn = static_cast<double>(acc.n);
      emitf(io.err, "kld chunk %4d/%d  ppl=%.4f  base=%.4f  kld=%.5f  same_top=%.3f%%  %.1fs\n", k + 1, n_chunk,
            std::exp(acc.sum_nll / nn), std::exp(acc.sum_nll_base / nn), acc.sum_kld / nn,
            100.0 * static_cast<double>(acc.same_top) / nn, seconds_since(t0));
    }
  }

  // Closing comes before any result is printed, so a failed write ends with code 1 and no summary
  // on the output.
  if (has_save && !save.close()) {
    emitf(io.err, "kld: write to %s failed: %s\n", opts.save_path.c_str(), save.error().c_str());
    return 1;
  }
  if (!has_base) {
    emitf(io.out, "kld_saved\tchunks=%d\tn_ctx=%u\tcount=%zu\tppl=%.6f\n", n_chunk, n_ctx, saved_n,
          std::exp(saved_sum / static_cast<double>(saved_n)));
    return 0;
  }
  emit(io.out, kld_statistics_text(acc));
  std::fflush(io.out);
  return 0;
}

}  // namespace kld

}  // namespace tolvex
