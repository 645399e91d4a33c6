// In-pass checkpoints, the request side (server/inpass.h).
#include "server/inpass.h"

#include <cstdio>
#include <utility>

#include "model/gpu_model.h"
#include "server/rckpt.h"
#include "weights/alloc.h"

namespace tolvex {

bool inpass_choice(const Switches& sw, bool cut_inpass, bool mrope, bool armed) {
  return cut_inpass && inpass_cut_route(sw) && sw.gr_bf16 && !sw.ple_loop && !mrope && !armed;
}

// The armed check comes first, so a refused call leaves the pending cut's owner, position and
// flags as they were.
bool inpass_arm(GpuModel& m, int32_t cut) {
  if (m.cut_armed) return false;
  alloc_state_backup(m);
  m.cut_armed = true;
  m.cut.owner = m.seq.id;
  m.seq.cut_pos = cut;
  m.seq.cut_off = 0;
  m.seq.cut_taken = false;
  m.seq.cut_mtp_taken = false;
  return true;
}

// The taken flags and the backup buffers stay as they are; the next inpass_arm clears the flags.
void inpass_disarm(GpuModel& m) {
  m.seq.cut_pos = -1;
  m.seq.cut_off = 0;
  m.cut_armed = false;
  m.cut.owner = 0;
}

namespace {

// The live state buffers and the backup, exchanged (no data moves).
void exchange(GpuModel& m, bool with_mtp) {
  // The exchange is its own inverse: a second call with the same with_mtp undoes the first.
  SeqState& s = m.seq;
  CutBackup& b = m.cut;
  std::swap(s.d_S, b.d_S);
  std::swap(s.d_convst, b.d_convst);
  std::swap(s.d_ring, b.d_ring);
  // Swapped only when both sides exist, so a missing buffer never puts a null in the live state.
  if (s.d_iraw && b.d_iraw) std::swap(s.d_iraw, b.d_iraw);
  std::swap(s.d_R, b.d_R);
  if (with_mtp && s.d_miraw && b.d_miraw) std::swap(s.d_miraw, b.d_miraw);
}

}  // namespace

bool kvsnap_capture_mtp(GpuModel& m, bool with_mtp, const InpassCtx& ctx) {
  SeqState& s = m.seq;
  // A cut_pos below 1 covers the disarmed -1 and keeps cut_pos - 1 from going negative.
  if (!ctx.ids || s.cut_pos < 1 || ctx.ids->size() != size_t(s.cut_pos) || !m.cut.d_S) return false;
  const int32_t pos = s.pos, ringpos = s.ringpos, mpos = s.mpos;
  exchange(m, with_mtp);
  // kvsnap_capture skips ids whose count differs from the live position, so the position moves
  // before the saves.
  s.pos = s.cut_pos;
  s.ringpos = s.cut_pos % kPleRingSlots;
  // This puts the head level with the sequence: a cut at 600 gives mpos 599, so both full pages
  // keep their MTP sections.
  if (with_mtp) s.mpos = s.cut_pos - 1;
  bool saved = false;
  try {
    saved = rckpt_save(m, *ctx.ids, with_mtp);
    if (ctx.store && ctx.caps) kvsnap_capture(*ctx.store, m, *ctx.ids, with_mtp, *ctx.caps);
  } catch (...) {
    exchange(m, with_mtp);
    s.pos = pos, s.ringpos = ringpos, s.mpos = mpos;
    throw;
  }
  exchange(m, with_mtp);
  s.pos = pos, s.ringpos = ringpos, s.mpos = mpos;
  return saved;
}

InpassOutcome inpass_finish(GpuModel& m, bool with_mtp, const InpassCtx& ctx, long long req, FILE* log) {
  SeqState& s = m.seq;
  InpassOutcome out = InpassOutcome::kMissed;
  if (s.cut_taken) {
    out = kvsnap_capture_mtp(m, with_mtp && s.cut_mtp_taken, ctx) ? InpassOutcome::kSaved : InpassOutcome::kNotSaved;
  } else if (log) {
    std::fprintf(log, "%s cut: in-pass snapshot at %zu missed (req %lld)\n", timestamp_now(),
                 size_t(s.cut_pos < 0 ? 0 : s.cut_pos), req);
  }
  // Disarming comes after the save, which still reads cut_pos.
  inpass_disarm(m);
  return out;
}

}  // namespace tolvex
