#include "speculative/chain_round.h"

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "speculative/mtp_round.h"
#include "speculative/rounds.h"

namespace tolvex {

void ngram_pass(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base) {
  try {
    SeqFlagGuard guard(m.seq.ngram_verify);
    m.prefill(tokens, base, m.sw.ngram_legacy_final, true);
  } catch (...) {
    m.reset_state();
    throw;
  }
}

void tap_row0(GpuModel& m) {
  HIP_CHECK(hipMemcpyAsync(m.ws.d_mtap, m.seq.d_R, size_t(m.hp.hc_row()) * sizeof(float), hipMemcpyDeviceToDevice,
                           m.stream));
}

void catch_up(GpuModel& m, const std::vector<int32_t>& tokens, int a, int32_t base) {
  const int64_t R = m.hp.hc_row();
  if (a > 0)
    HIP_CHECK(hipMemcpyAsync(m.ws.d_mtap + R, hc_rows_to_f32(m, a), size_t(a) * size_t(R) * sizeof(float),
                             hipMemcpyDeviceToDevice, m.stream));
  m.mtp_ingest(m.ws.d_mtap, tokens.data(), a + 1, base - 1);
}

void ema_update(SpecEngineState& s, double fraction) {
  s.ngram_rounds += 1;
  s.ngram_ema += (fraction - s.ngram_ema) * 0.25;
  if (s.ngram_rounds >= 4 && s.ngram_ema < 0.7 && s.ngram_pause == 0) s.ngram_pause = 32;
}

}  // namespace tolvex
