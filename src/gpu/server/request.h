// Everything of one GEN request: the parsed line, its images, its connection,
// and what its steps fill in — the slot, the reused prefix, the route, the
// decoding options, the counts sent, the timing and the snapshot captures
// kept until its end. One request thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "model/seq_state.h"
#include "server/conn.h"
#include "server/conn_limits.h"
#include "server/gen_mode.h"
#include "server/kvsnap.h"
#include "server/protocol.h"
#include "server/slots.h"
#include "speculative/round_costs.h"
#include "speculative/sampler.h"

namespace tolvex::serve {

struct Request {
  using Clock = std::chrono::steady_clock;

  Request(Conn& c_, GenReq r_, std::vector<std::vector<float>> images_, FrameHold frames_)
      : c(c_), r(std::move(r_)), images(std::move(images_)), frames(std::move(frames_)) {}

  Conn& c;
  GenReq r;
  uint64_t serial = 0;  // the server's own number for the request (clients reuse their ids)
  std::vector<std::vector<float>> images;
  FrameHold frames;  // the image bytes counted against the server's bound

  // Admission and prefix.
  int slot = -1;
  ServeSlot* s = nullptr;  // the slot's record while the request holds it
  int64_t reused = 0;      // prompt ids not computed again

  // Route and decoding options.
  GenRoute route = GenRoute::plain;
  bool chain_mtp = false;  // the chain driver also drafts with the head
  bool head = false;       // the route drafts with the head, which follows the sequence
  // A sampled turn whose conversation's switch does not have the head's
  // drafts on (Server::sampled_head_takes_turn): the route keeps the head,
  // but the head takes no catch-up and the prefill keeps its rows (the
  // run's probe scores them, or its first round brings the head level).
  bool head_waits = false;
  // The head's switch from one driver run of the request to the next (a
  // checkpoint id stops a run): its first run may be handed the head's next
  // probe, which the request then holds until it ends (head_probe_released).
  HeadHandoff handoff;
  bool holds_probe = false;
  // The tokens reserved towards the head's next probe while the request is
  // served without it (head_aside_begins); what it served counts when it ends.
  HeadAside aside;
  // The record whose probe the request holds or towards whose probe it counts.
  std::shared_ptr<MachineCosts> head_record;
  // The head stands aside and keeps the rows it would have ingested, so a
  // later turn can bring it level at its own cost (GpuModel::mtp_keep).
  bool keep = false;
  bool turn_counted = false;  // the sequence's turn counters have this request
  std::unordered_set<int32_t> stop;
  std::unordered_set<int32_t> ckpt;  // decode checkpoint ids
  Sampler smp;
  int gamma = 4;  // draft length: 0 adaptive, else 1..8

  // Generation.
  std::vector<float> logits;
  int32_t cur = 0;  // the last token generated, its line sent
  float lp = 0.0f;
  int32_t sent = 0;
  bool send_failed = false;
  bool stopped = false;
  bool failed = false;       // ended with an error line
  bool prompt_stopped = false;  // a cancel stopped the prompt's prefill between its pieces
  int64_t stopped_at = 0;       // the prompt's ids the slot holds after such a stop
  int32_t pending = -1;      // a checkpoint id (or an unsent token) a driver stopped before
  float pending_lp = 0.0f;
  DraftCounts counts;  // of the driver runs finished so far
  int32_t kind = 3;    // the drafter of the final line: 1 the head, 3 n-grams, 4 both
  bool drafted = false;

  // Timing. The head's catch-up comes before t_start: its rows and its time
  // (wall time, the others' turns between its pieces included, as the
  // prompt's) are part of the turn's prompt time.
  Clock::time_point t_start, t_prefill_end, t_decode, last_progress;
  int64_t caught_rows = 0;
  double caught_ms = 0;
  int32_t sent_at_last = 0;

  std::vector<kvsnap::Cap> caps;  // snapshot captures, stored when the request ends
};

inline double ms_between(Request::Clock::time_point a, Request::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace tolvex::serve
