// The buffers a speculative round keeps between its steps are the model's,
// one set for every sequence (the per-row snapshots alone are a layer's
// recurrent state nine times over): the backup block (dec.d_ckpt), the
// per-row snapshots (mtp.d_Ssnap, d_csnap, d_iproj_snap), the head's copy of
// its open group (mtp.d_mring_ckpt), the verify graphs' keep-copy of the
// indexer rows and the sampling buffers. A round holds them from its first
// step to its last and never gives the device up in between, so one round at
// a time holds them: the live sequence's, named by its id in round_owner.
//
// Every step that reads or writes them checks that no other sequence's round
// holds them; a failed check raises RoundStateMisuse (a fault of the caller,
// never of the input). Steps outside any round (the tests' single steps, the
// server's checkpoint copies) pass.
//
// The in-pass checkpoint backup (CutBackup) has an owner of its own: the
// sequence that armed the cut.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace tolvex {

struct GpuModel;

class RoundStateMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The live sequence's round takes the buffers; raises when another
// sequence's round holds them.
void claim_round_state(GpuModel& m);
// Gives them back when `owner` holds them.
void release_round_state(GpuModel& m, uint64_t owner);
// Raises unless no round, or the live sequence's, holds them. `what` names
// the buffer in the message.
void check_round_state(const GpuModel& m, const char* what);
// The same for the in-pass checkpoint backup.
void check_cut_owner(const GpuModel& m);

}  // namespace tolvex
