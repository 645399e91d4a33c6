#include "cli/mtp_test.h"

#include <chrono>
#include <cstdio>

#include "cli/generate.h"

namespace tolvex {

namespace {

// The model's logits of its last step: false, after the message --gen gives,
// when a value is NaN or infinite (the step's choice means nothing).
bool logits_finite(Engine& eng, std::vector<float>& logits, size_t position, int32_t step, const CliIo& io) {
  eng.read_logits(logits);
  const int64_t bad = first_non_finite(logits);
  if (bad < 0) return true;
  emitf(io.err,
        "\ntolvex: non-finite logits after position %zu (mtp-test step %d, id %lld is %f): no token can be chosen\n",
        position, step, static_cast<long long>(bad), static_cast<double>(logits[size_t(bad)]));
  return false;
}

}  // namespace

int run_mtp_test(Engine& eng, const std::vector<int32_t>& prompt, int32_t last, int32_t N, const CliIo& io) {
  const int32_t n = static_cast<int32_t>(prompt.size());
  if (n > eng.maxbatch()) {
    emitf(io.err, "mtp-test: prompt %d > maxbatch %d\n", n, eng.maxbatch());
    return 1;
  }
  // The prompt's rows again, each with the id that follows it; they land on
  // the positions the prefill already gave them.
  if (n > 1) eng.mtp_ingest_tap(prompt.data() + 1, n - 1, 0);

  std::vector<float> logits;
  if (!logits_finite(eng, logits, size_t(n) - 1, 0, io)) return 1;  // the row `last` came from
  const auto t0 = std::chrono::steady_clock::now();
  int32_t a = last, hits = 0, steps = 0;
  for (int32_t i = 0; i < N; ++i) {
    const int32_t h = eng.mtp_draft(a);  // the head's guess for the token after a
    a = eng.decode_step(a);              // the model's
    if (!logits_finite(eng, logits, size_t(n) + size_t(i), i, io)) return 1;
    hits += h == a ? 1 : 0;
    ++steps;
    if (i == N - 1 || i % 32 == 31) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      emitf(io.err, "\rmtp-test %d/%d acc=%.4f (%.1f steps/s)", steps, N, double(hits) / steps, steps / s);
      std::fflush(io.err);
    }
  }
  const Engine::MtpModes modes = eng.mtp_modes();
  emitf(io.err, "\nmtp-test: top-1 acceptance %d/%d = %.4f (norm=%s hagg=%s)\n", hits, steps,
        steps ? double(hits) / steps : 0.0, modes.norm, modes.hagg);
  return 0;
}

}  // namespace tolvex
