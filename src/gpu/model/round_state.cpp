/*
 * Guards per-sequence state kept in the model. An owner id of 0 means unowned; a touch by a
 * sequence other than the recorded owner throws RoundStateMisuse, and claiming checks first, so a
 * refused claim leaves the owner unchanged.
 */
#include "model/round_state.h"

#include <string>

#include "model/gpu_model.h"

namespace tolvex {

namespace {

[[noreturn]] void misuse(const char* what, uint64_t owner, uint64_t toucher) {
  throw RoundStateMisuse(std::string(what) + " of sequence " + std::to_string(owner) + " touched by sequence " +
                         std::to_string(toucher));
}

}  // namespace

void claim_round_state(GpuModel& m) {
  check_round_state(m, "round state");
  m.round_owner = m.seq.id;
}

void release_round_state(GpuModel& m, uint64_t owner) {
  // A release naming another sequence does nothing.
  if (m.round_owner == owner) m.round_owner = 0;
}

void check_round_state(const GpuModel& m, const char* what) {
  if (m.round_owner != 0 && m.round_owner != m.seq.id) misuse(what, m.round_owner, m.seq.id);
}

void check_cut_owner(const GpuModel& m) {
  if (m.cut.owner != 0 && m.cut.owner != m.seq.id) misuse("in-pass checkpoint backup", m.cut.owner, m.seq.id);
}

}  // namespace tolvex
