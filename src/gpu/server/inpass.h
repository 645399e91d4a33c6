// The request side of in-pass checkpoints (model/inpass.h): arming a cut
// before the last prefill of a prompt, and after it saving the state the
// pass left in the backup as an in-memory checkpoint and, with snapshots on,
// a snapshot capture of the prefix up to the cut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/switches.h"
#include "server/kvsnap.h"

namespace tolvex {

struct GpuModel;

// Whether a request's last cut is taken in the pass rather than as the end
// of a prefill segment: TOLVEX_CUT_INPASS not "0"; the layers can take a cut
// (the fused gdn scan: TOLVEX_GDN_FUSED set, TOLVEX_GDN_LOOP and
// TOLVEX_GDN_NOSPLIT unset); bf16 streams (TOLVEX_GR_BF16 with the fused
// prefill); the batched PLE block (TOLVEX_PLE_LOOP unset); a prompt without
// M-RoPE positions; and no cut armed already.
bool inpass_choice(const Switches& sw, bool cut_inpass, bool mrope, bool armed);

// What the save takes: the ids of the prefix up to the cut (their count is
// the cut), the snapshot store (null or disabled: no capture) and the
// request's pending captures.
struct InpassCtx {
  const std::vector<int32_t>* ids = nullptr;
  kvsnap::Store* store = nullptr;
  std::vector<kvsnap::Cap>* caps = nullptr;
};

// Arms a cut at position `cut` for the live sequence: false, having done
// nothing, when another cut is armed; else allocates the backup (once),
// sets cut_armed, cut_pos = cut and clears cut_taken and cut_mtp_taken.
bool inpass_arm(GpuModel& m, int32_t cut);
// Ends an armed cut without saving it: cut_pos = -1, cut_off = 0, cut_armed cleared.
void inpass_disarm(GpuModel& m);

// Exchanges the backup with the live state buffers (pointers only), sets
// the position, ring slot and (with_mtp) MTP position to the cut's, saves
// the checkpoint of ctx.ids and, with the store enabled, captures a
// snapshot; then exchanges back and puts the positions back, whatever the
// saves did. True when the checkpoint is stored. False without saving when
// the ids do not name the cut.
bool kvsnap_capture_mtp(GpuModel& m, bool with_mtp, const InpassCtx& ctx);

enum class InpassOutcome { kSaved, kNotSaved, kMissed };

// After the prefill: when the cut was taken, kvsnap_capture_mtp (with the
// MTP state only when the pass took it too); else writes "%s cut: in-pass
// snapshot at %zu missed (req %lld)\n" to `log` (null: the caller reports
// it). Either way disarms: cut_pos = -1, cut_off = 0, cut_armed cleared.
InpassOutcome inpass_finish(GpuModel& m, bool with_mtp, const InpassCtx& ctx, long long req, FILE* log = stderr);

}  // namespace tolvex
