// The engine façade: what the programs and the subsystems above the model
// need of the engine, and of the loading steps before it exists.
//
// The command-line modes (generation, perplexity, KL divergence) are written
// against `Engine` only; the program flow (`tolvex_main`) against
// `ModelBackend`. The real adapter (engine/gpu_backend.h) maps them onto the
// model's services; the front end's tests plug in a fake with deterministic
// logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/switches.h"

namespace tolvex {

// One image or video grid of an M-RoPE prompt.
struct MropeGrid {
  int32_t t = 0, h = 0, w = 0;
  bool operator==(const MropeGrid&) const = default;
};

// The statistics of one speculative generation call: drafting rounds run,
// tokens returned (plain steps' included), rollbacks, drafts proposed, drafts
// accepted, and the plain steps taken instead of drafting rounds.
struct SpecStats {
  int32_t rounds = 0, produced = 0, rollbacks = 0, proposed = 0, accepted = 0, plain = 0;
  bool operator==(const SpecStats&) const = default;
};

// Sampled acceptance: the sampler's settings for a speculative run.
struct SpecSampling {
  float temp = 1.0f;
  int32_t top_k = 20;
  float top_p = 0.95f;
  float min_p = 0.0f;
  uint64_t seed = 1;
  float presence = 0.0f;
  float frequency = 0.0f;
};

// One speculative generation after the prompt: the driver (drafts by the
// draft head, or chain drafts that try the sequence's own continuation
// first), greedy or sampled acceptance, forced verifier ids (greedy head
// drafts only).
struct SpecGenRequest {
  int32_t last = 0;    // the prompt prefill's greedy token, not yet run
  int32_t n = 0;       // tokens wanted
  int32_t gamma = 0;   // 1..8 fixed draft length, 0 adaptive
  bool chain = false;
  bool sample = false;
  SpecSampling sampling;
  std::vector<int32_t> force_ids;
};

// Raised by an engine that cannot run speculative generation.
struct SpecUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a server asks of the engine to share it between sequence slots.
struct SlotSetup {
  int32_t slots = 1;              // requested slot count (1..8)
  bool lend = true;               // a long prefill may lend the device to waiting slots
  float quantum_ms = 300.0f;      // device time a prefill runs before it lends
  int32_t rmax = 32;              // rows of the lending workspace; larger chunks lend
};

// The server's turn-taking hooks, called by model work on the thread that
// holds the device turn. Empty: not installed.
struct SlotHooks {
  std::function<bool()> pool_dry;  // free KV pages of another slot; false: this thread has no slot
  std::function<void()> round;     // between decode rounds and prompt chunks: pass the turn if others wait
  std::function<bool()> waiting;   // does another request wait for the turn?
  std::function<void()> lend;      // a long prefill lends the turn and waits for it back
  std::function<void()> chunk;     // before a large chunk while a prefill lends: wait
};

class Engine {
 public:
  virtual ~Engine() = default;

  // ---- sizes
  virtual int32_t vocab() const = 0;
  virtual int32_t maxctx() const = 0;
  virtual int32_t maxbatch() const = 0;      // rows of one prefill piece
  virtual int32_t maxbatch_cap() const = 0;  // the most rows any batched pass takes

  // ---- the live sequence
  // Empties it (position 0, no history, recurrent state zeroed).
  virtual void reset_state() = 0;
  // Prefills `n` ids from position `pos` in as many pieces as it needs. With
  // `head` the result is the greedy token after the last id (its logits stay
  // for `read_logits`), else -1. `quiet` suppresses the timing line. A model
  // whose stop flag is raised (SeqState::stop_prefill) stops between pieces:
  // the result is then -1 and the sequence holds the pieces run.
  virtual int32_t prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool quiet) = 0;
  // One prefill piece of `n` ids at position `pos`, with the last-row head on
  // and the timing line on. Its final rows stay for `batch_nll` and
  // `kld_logits` until the next piece.
  virtual void prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) = 0;
  // Runs one token at the current position; the greedy next token. Its logits
  // stay for `read_logits`.
  virtual int32_t decode_step(int32_t token) = 0;
  // The vocabulary logits of the last processed row (resized to vocab()).
  virtual void read_logits(std::vector<float>& out) = 0;

  // ---- rows of the last prefill piece (`P` rows)
  // NLL (log-sum-exp minus the target's logit, f32) of rows first .. first +
  // count - 1; target i belongs to row first + i. out is resized to count.
  virtual void batch_nll(int32_t P, int32_t first, int32_t count, const int32_t* targets,
                         std::vector<float>& out) = 0;
  // Logits of rows first .. first + count - 1 into out (count x vocab()).
  virtual void kld_logits(int32_t P, int32_t first, int32_t count, std::vector<float>& out) = 0;

  // ---- the rest
  // Waits until the device has finished all queued work.
  virtual void synchronize() = 0;
  // Builds the 3-D rotary positions of the prompt from its image grids; false
  // when the grids do not cover the placeholder runs.
  virtual bool build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) = 0;
  // The engine's performance summary (standard error).
  virtual void print_perf() = 0;

  // ---- the draft head and speculative generation
  // Whether the draft (MTP) head's weights are bound and it can draft.
  virtual bool mtp_ready() const { return false; }
  // While on, prefill also feeds each chunk's rows to the draft head.
  virtual void set_mtp_follow(bool /*on*/) {}
  // While on, the speculative drivers print none of their end-of-run
  // statistics lines.
  virtual void set_quiet(bool /*on*/) {}
  // Greedy speculative generation after a prefill whose greedy next token is
  // `last`: clears `out`, then fills it with at least `n` tokens drafted
  // `gamma` (1..8) at a time by the draft head and verified by the model. The
  // rounds stay inside the context: no row is run at or past maxctx().
  // Engines without the speculative drivers raise SpecUnavailable.
  virtual SpecStats gen_spec(std::vector<int32_t>& out, int32_t last, int32_t n, int32_t gamma) {
    (void)out, (void)last, (void)n, (void)gamma;
    throw SpecUnavailable("this engine cannot run speculative generation (its speculative drivers are not built)");
  }
  // The committed tokens of one speculative run (the drivers print their own
  // statistics lines). With `sample`, the token after the prompt is drawn
  // from the prompt's last row with the run's sampler in place of `last`, and
  // leads the result. Engines without the drivers raise SpecUnavailable.
  virtual std::vector<int32_t> spec_generate(const SpecGenRequest& r) {
    (void)r;
    throw SpecUnavailable("this engine cannot run speculative generation (its speculative drivers are not built)");
  }
  // Whether the draft (MTP) head is loaded.
  virtual bool has_draft_head() const { return false; }

  // ---- the draft head's acceptance test (engines with a usable head)
  // Ingests `n` rows of the draft head's tap at positions base .. base + n - 1:
  // the final streams that the last prefill piece kept while following (see
  // set_mtp_follow), row i paired with ids[i], the token after it. Raises
  // std::runtime_error when the tap does not hold those rows.
  virtual void mtp_ingest_tap(const int32_t* ids, int32_t n, int32_t base) {
    (void)ids, (void)n, (void)base;
    throw SpecUnavailable("this engine has no draft head");
  }
  // The draft head's greedy guess for the token after `token`, from the
  // model's streams of the last processed token; the head advances one
  // position.
  virtual int32_t mtp_draft(int32_t token) {
    (void)token;
    throw SpecUnavailable("this engine has no draft head");
  }
  // The head's input-stage modes: normalisation "branch" or "full",
  // aggregation "branch" or "sum".
  struct MtpModes {
    const char* norm = "branch";
    const char* hagg = "branch";
  };
  virtual MtpModes mtp_modes() const { return {}; }
  // ---- sequence slots (the server)
  // Sets up `setup.slots` sequences of their own (the live one is slot 0)
  // and, with lending, the small workspace; messages go to `log`. Returns the
  // slot count, 1 when the engine cannot share itself (KV paging off).
  virtual int32_t init_slots(const SlotSetup& setup, FILE* log) {
    (void)setup, (void)log;
    return 1;
  }
  // Makes slot i the live sequence (nothing when it already is).
  virtual void bind_slot(int32_t i) { (void)i; }
  // KV pages held by slot i.
  virtual int32_t slot_pages(int32_t i) const {
    (void)i;
    return 0;
  }
  // Pages of the shared KV pool; 0 when the cache is not paged.
  virtual int32_t pool_pages() const { return 0; }
  // Installs (or, with empty members, removes) the turn-taking hooks.
  virtual void set_slot_hooks(const SlotHooks& h) { (void)h; }
  // Clears the live sequence's per-request run flags (n-gram verify, per-row
  // snapshots, the draft head following the prefill or keeping its rows,
  // the prefill's stop flag, prompt progress).
  virtual void clear_run_flags() {}
  // Prompt progress of the live sequence: while `total` is positive, the
  // prefill yields the turn between its chunks.
  virtual void set_prompt_progress(int32_t total) { (void)total; }
};

// The M-RoPE test's engine: built without uploading any weight.
class MropeTestTarget {
 public:
  virtual ~MropeTestTarget() = default;
  // Opens the base file as a local store (no device upload).
  virtual void open_base(const std::string& path) = 0;
  // Adds an overlay; null when merged, else the reason it was skipped ("already
  // mapped", "would replace zrw v2 tensors (v1 overlay on a v2 base)").
  virtual const char* add_overlay(const std::string& path) = 0;
  // Builds the engine object for `maxctx` positions.
  virtual void build(int32_t maxctx) = 0;
  virtual bool build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) = 0;
  // Rotary tables for the model's theta and rotary dimensions; the cos/sin
  // rows of positions 0 .. n - 1 uploaded.
  virtual void rope_tables(int32_t n) = 0;
  // Writes `position` into the position word and appends its dump step.
  virtual void dump_step(int32_t position) = 0;
  // The open M-RoPE dump file, null when none.
  virtual FILE* dump_file() = 0;
  // After build(): the dump goes to `f`, a stream the caller opened and
  // closes, instead of a file the model opens itself; null: no dump (the
  // stream given before is let go).
  virtual void dump_into(FILE* f) = 0;
  // Runs the one-token rotary kernel in place over `heads` rows of
  // `head_dim` values at `position` (written into the position word first).
  virtual void rope_check(std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t rot_dims,
                          int32_t position) = 0;
  virtual int32_t heads() const = 0;
  virtual int32_t head_dim() const = 0;
  virtual int32_t rot_dims() const = 0;
  // Destroys the engine object, then the store.
  virtual void close() = 0;
};

// The loading steps of the offline start-up. Errors of the loading services
// are raised as exceptions (std::exception).
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  // Opens the base weight file and notes its output head; the store keeps
  // `gguf` for the dense check and the upload.
  virtual void open_base(const std::string& path, const GgufLoadOptions& gguf) = 0;
  // Merges an overlay; null when merged, else the reason it was skipped.
  virtual const char* add_overlay(const std::string& path) = 0;
  // Distinct tensors in the store.
  virtual size_t tensor_count() const = 0;
  // The dense-format check of the store's tensors (prints its own line).
  virtual void check_dense() = 0;
  // Rows of lm_head.weight: the vocabulary size.
  virtual int32_t vocab_rows() = 0;
  // Device memory, upload, engine object for `maxctx` positions, draft head,
  // PLE switch and decode graphs. The engine lives until `close`.
  virtual Engine& build_engine(int32_t maxctx, bool ple_on) = 0;
  // Destroys the engine object (when built), then the store (when opened).
  virtual void close() = 0;
  // The M-RoPE test's own start-up; null when this build has none.
  virtual MropeTestTarget* mrope_test_target() { return nullptr; }
  // The trace streams the caller opened for the run (the rotary rows of
  // TOLVEX_MROPE_DUMP, the MoE top ids of TOLVEX_MOE_TOPIDS_DUMP; null:
  // none), given before build_engine: the model writes its traces there and
  // never opens the variables' paths itself. They stay the caller's, open
  // until after close().
  virtual void set_trace_streams(FILE* mrope, FILE* moe) = 0;
};

}  // namespace tolvex
