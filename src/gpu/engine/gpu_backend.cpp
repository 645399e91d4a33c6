#include "engine/gpu_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "model/arena_estimate.h"
#include "model/gpu_model.h"
#include "model/piece_head.h"
#include "model/rope.h"
#include "model/shape_match.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

namespace tolvex {

namespace {

std::vector<MropeTriple> triples_of(const std::vector<MropeGrid>& grids) {
  std::vector<MropeTriple> out;
  out.reserve(grids.size());
  for (const MropeGrid& g : grids) out.push_back({g.t, g.h, g.w});
  return out;
}

// Rows of lm_head.weight: its first dimension.
int32_t lm_head_rows(const WeightStore& store) {
  const TensorInfo& head = store.tensor("lm_head.weight");
  if (head.ndim < 1 || head.dims[0] > uint64_t(INT32_MAX))
    throw std::runtime_error("lm_head.weight: unusable shape for a vocabulary");
  // Every id the head can choose must have an embedding row to be fed back.
  const auto emb = store.tensors.find("embed_tokens.weight");
  if (emb != store.tensors.end() && emb->second.dims[0] != head.dims[0])
    throw std::runtime_error("lm_head.weight (" + tensor_file(store, head) + ") has " + std::to_string(head.dims[0]) +
                             " rows, but embed_tokens.weight (" + tensor_file(store, emb->second) + ") has " +
                             std::to_string(emb->second.dims[0]) + ": the two must cover the same vocabulary");
  return int32_t(head.dims[0]);
}

}  // namespace

// ---------------------------------------------------------------- engine

GpuEngine::GpuEngine(GpuModel& model) : m_(model) {}

int32_t GpuEngine::vocab() const { return m_.vocab(); }
int32_t GpuEngine::maxctx() const { return m_.maxctx; }
int32_t GpuEngine::maxbatch() const { return m_.maxbatch; }
int32_t GpuEngine::maxbatch_cap() const { return m_.maxbatch_cap; }

void GpuEngine::reset_state() {
  m_.reset_state();
  ids_.clear();
  rows_n_ = 0;
  tap_n_ = 0;
}

int32_t GpuEngine::prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool quiet) {
  if (n <= 0) return -1;
  const int32_t next = m_.prefill(std::vector<int32_t>(ids, ids + n), pos, head, quiet);
  // A prefill stopped between its pieces (SeqState::stop_prefill) ran fewer.
  const int32_t ran = std::clamp(m_.seq.pos - pos, 0, n);
  ids_.resize(size_t(std::clamp<int32_t>(pos, 0, int32_t(ids_.size()))));
  ids_.insert(ids_.end(), ids, ids + ran);
  rows_n_ = 0;
  // While following, the tap holds the last piece's rows.
  tap_n_ = 0;
  if (ran == n && m_.seq.mtp_follow && m_.mtp.on) {
    const BatchLimits lim = m_.prefill_limits();
    tap_n_ = prefill_schedule(n, lim.maxbatch, lim.maxbatch_cap).back().rows;
    tap_base_ = pos + n - tap_n_;
  }
  return next;
}

void GpuEngine::adopt_history() {
  ids_.assign(m_.seq.history.begin(), m_.seq.history.end());
  rows_n_ = 0;
}

void GpuEngine::seek(int32_t pos) {
  if (m_.seq.pos == pos && ids_.size() == size_t(pos)) return;
  if (pos < 0 || size_t(pos) > ids_.size())
    throw std::runtime_error("prefill piece at position " + std::to_string(pos) + " of a sequence of " +
                             std::to_string(ids_.size()) + " ids");
  // Cut back: the recurrent state cannot be rewound, so the kept ids run
  // again from an empty sequence.
  const std::vector<int32_t> keep(ids_.begin(), ids_.begin() + pos);
  reset_state();
  for (int32_t id : keep) decode_step(id);
}

void GpuEngine::prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) {
  if (n < 1 || n > std::max(m_.maxbatch, m_.maxbatch_cap) || int64_t(pos) + n > m_.maxctx) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "prefill_chunk: base=%d P=%d out of range (maxctx=%d maxbatch_cap=%d)", pos, n,
                  m_.maxctx, m_.maxbatch_cap);
    throw std::runtime_error(msg);
  }
  seek(pos);
  rows_n_ = 0;
  // The batched pass with its last-row head and timing line; the final
  // streams of every row stay in the batched buffers for the piece's head.
  m_.prefill_chunk(std::vector<int32_t>(ids, ids + n), pos, true, false);
  ids_.resize(size_t(pos));
  ids_.insert(ids_.end(), ids, ids + n);
  rows_n_ = n;
  tap_n_ = m_.seq.mtp_follow && m_.mtp.on ? n : 0;
  tap_base_ = pos;
}

int32_t GpuEngine::decode_step(int32_t token) {
  const int32_t pos = m_.seq.pos;
  const int32_t next = m_.decode_step(token);
  ids_.resize(size_t(std::clamp<int32_t>(pos, 0, int32_t(ids_.size()))));
  ids_.push_back(token);
  return next;
}

void GpuEngine::read_logits(std::vector<float>& out) { m_.read_logits(out); }

void GpuEngine::check_piece(int32_t P, int32_t first, int32_t count) const {
  for (const int32_t row : {first, first + std::max(count, 1) - 1})
    if (P != rows_n_ || row < 0 || row >= rows_n_)
      throw std::runtime_error("row " + std::to_string(row) + " of a " + std::to_string(P) +
                               "-row piece asked, but the last piece has " + std::to_string(rows_n_) + " rows");
}

void GpuEngine::batch_nll(int32_t P, int32_t first, int32_t count, const int32_t* targets, std::vector<float>& out) {
  if (count <= 0) {
    out.clear();
    return;
  }
  check_piece(P, first, count);
  piece_nll(m_, P, first, count, targets, out);
}

void GpuEngine::kld_logits(int32_t P, int32_t first, int32_t count, std::vector<float>& out) {
  if (count <= 0) {
    out.clear();
    return;
  }
  check_piece(P, first, count);
  piece_logits(m_, P, first, count, out);
}

void GpuEngine::synchronize() { HIP_CHECK(hipDeviceSynchronize()); }

bool GpuEngine::build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) {
  return tolvex::build_mrope_positions(m_.rope, m_.rope_dev(), ids, triples_of(grids));
}

void GpuEngine::print_perf() { m_.print_perf(); }

bool GpuEngine::mtp_ready() const { return m_.mtp.on && m_.weights.mtp_bound; }

void GpuEngine::set_mtp_follow(bool on) { m_.seq.mtp_follow = on; }
void GpuEngine::set_quiet(bool on) { m_.spec.quiet = on; }
bool GpuEngine::has_draft_head() const { return m_.weights.mtp_bound; }

void GpuEngine::mtp_ingest_tap(const int32_t* ids, int32_t n, int32_t base) {
  if (n < 1) return;
  if (!mtp_ready()) throw std::runtime_error("mtp: the draft head is not usable");
  // Rows the tap does not hold would feed the head whatever the buffer has.
  if (tap_n_ < 1 || base < tap_base_ || int64_t(base) + n > int64_t(tap_base_) + tap_n_)
    throw std::runtime_error("mtp: the draft head's tap does not hold rows " + std::to_string(base) + ".." +
                             std::to_string(base + n - 1) + " (the prompt was not prefilled in one following piece)");
  const int64_t R = m_.hp.hc_row();
  m_.mtp_ingest(m_.ws.d_mtap + (base - tap_base_) * R, ids, n, base);
}

int32_t GpuEngine::mtp_draft(int32_t token) {
  if (!mtp_ready()) throw std::runtime_error("mtp: the draft head is not usable");
  return m_.mtp_step(m_.seq.d_R, token, nullptr, true);
}

Engine::MtpModes GpuEngine::mtp_modes() const {
  MtpModes modes;
  modes.norm = m_.sw.mtp_norm ? "branch" : "full";
  modes.hagg = m_.sw.mtp_hagg ? "branch" : "sum";
  return modes;
}

// Slot 0 is the model's own sequence; every other slot gets a sequence of its
// own buffers (and, with graphs on, its own decode graphs). A sleeping slot's
// record waits in m_.slots[i]; the live slot's entry there is spare.
int32_t GpuEngine::init_slots(const SlotSetup& st, FILE* log) {
  const int32_t n = std::min<int32_t>(st.slots, 8);
  if (n < 2 || m_.n_slots > 1) return m_.n_slots;
  if (!m_.kv_paged) {
    std::fprintf(log, "tolvex: TOLVEX_PARALLEL=%d needs paged KV (TOLVEX_KV_PAGED); running 1 slot\n", n);
    return 1;
  }
  m_.slots.resize(size_t(n));
  slot_ids_.assign(size_t(n), {});
  for (int32_t i = 1; i < n; ++i) {
    m_.slots[size_t(i)] = m_.new_sequence();
    m_.slots[size_t(i)].prog_req = -1;
    m_.slots[size_t(i)].req_serial = -1;
  }
  m_.n_slots = n;
  if (m_.graphs_ready)
    for (int32_t i = 1; i < n; ++i) {
      bind_slot(i);  // captures the slot's decode graphs over its own buffers
      bind_slot(0);
    }
  if (st.lend) {
    m_.conc_quantum_ms = st.quantum_ms;
    m_.alloc_ws_small(st.rmax);
    if (m_.conc_armed)
      std::fprintf(log, "tolvex: prefill borrow armed (R<=%d rows, quantum %.0f ms)\n", m_.conc_rmax,
                   double(m_.conc_quantum_ms));
  }
  std::fprintf(log, "tolvex: %d sequence slots (shared KV pool %d pages = %d tokens)\n", n, m_.pool_pages,
               m_.pool_pages * 256);
  std::fflush(log);
  return n;
}

void GpuEngine::bind_slot(int32_t i) {
  const int32_t live = m_.live_slot;
  if (i == live || i < 0 || i >= m_.n_slots) return;
  // One exchange brings slot i in and leaves the previous live record in
  // slot i's entry; exchanging the two entries puts it home.
  m_.bind_seq(m_.slots[size_t(i)]);
  std::swap(m_.slots[size_t(i)], m_.slots[size_t(live)]);
  std::swap(ids_, slot_ids_[size_t(live)]);
  std::swap(ids_, slot_ids_[size_t(i)]);
  slot_ids_[size_t(i)].clear();
  m_.live_slot = i;
  rows_n_ = 0;
}

int32_t GpuEngine::slot_pages(int32_t i) const {
  if (i == m_.live_slot || i < 0 || size_t(i) >= m_.slots.size()) return m_.seq.page_table.mapped;
  return m_.slots[size_t(i)].page_table.mapped;
}

int32_t GpuEngine::pool_pages() const { return m_.kv_paged ? m_.pool_pages : 0; }

void GpuEngine::set_slot_hooks(const SlotHooks& h) {
  ModelHooks& k = m_.hooks;
  k.pool_dry_hook = h.pool_dry ? std::function<bool(GpuModel&)>([f = h.pool_dry](GpuModel&) { return f(); })
                               : std::function<bool(GpuModel&)>();
  k.round_hook = h.round ? std::function<void(GpuModel&)>([f = h.round](GpuModel&) { f(); })
                         : std::function<void(GpuModel&)>();
  k.waiting_hook = h.waiting ? std::function<bool(GpuModel&)>([f = h.waiting](GpuModel&) { return f(); })
                             : std::function<bool(GpuModel&)>();
  k.lend_hook = h.lend ? std::function<void(GpuModel&)>([f = h.lend](GpuModel&) { f(); })
                       : std::function<void(GpuModel&)>();
  k.chunk_hook = h.chunk ? std::function<void(GpuModel&)>([f = h.chunk](GpuModel&) { f(); })
                         : std::function<void(GpuModel&)>();
}

void GpuEngine::clear_run_flags() {
  m_.seq.ngram_verify = false;
  m_.seq.row_snapshots = false;
  m_.seq.mtp_follow = false;
  m_.seq.head_keeps = false;
  m_.seq.stop_prefill = nullptr;
  m_.seq.prog_total = 0;
  m_.seq.prog_done = 0;
}

void GpuEngine::set_prompt_progress(int32_t total) {
  m_.seq.prog_total = total;
  m_.seq.prog_done = 0;
}

// ---------------------------------------------------------------- M-RoPE test

GpuMropeTarget::GpuMropeTarget(ModelHparams* shape, const os::EnvSource& env) : shape_(shape), env_(env) {}

GpuMropeTarget::~GpuMropeTarget() { close(); }

ModelHparams& GpuMropeTarget::hp() const { return shape_ ? *shape_ : hparams(); }

GpuModel& GpuMropeTarget::model() {
  if (!model_) throw std::runtime_error("M-RoPE test: the engine object is not built");
  return *model_;
}

void GpuMropeTarget::open_base(const std::string& path) {
  close();
  store_ = std::make_unique<WeightStore>(path);
}

const char* GpuMropeTarget::add_overlay(const std::string& path) {
  if (!store_) throw std::runtime_error("M-RoPE test: no base file open");
  return check_overlay(*store_, path);
}

void GpuMropeTarget::build(int32_t maxctx) {
  if (!store_) throw std::runtime_error("M-RoPE test: no base file open");
  // No arena, upload, side vectors, draft head or graphs: the model's buffers
  // come from direct allocations, and only the rotary services run.
  ModelHparams& shape = hp();
  shape.vocab = lm_head_rows(*store_);
  model_ = std::make_unique<GpuModel>(store_.get(), maxctx, shape, env_);
}

bool GpuMropeTarget::build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) {
  GpuModel& m = model();
  return tolvex::build_mrope_positions(m.rope, m.rope_dev(), ids, triples_of(grids));
}

void GpuMropeTarget::rope_tables(int32_t n) {
  GpuModel& m = model();
  // The model's table follows its settings (refilled only when they changed).
  rope_settings_apply(m.rope, m.rope_dev(), m.hp);
  upload_rope_cs(m.rope, m.rope_dev(), 0, n);
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

void GpuMropeTarget::write_position(int32_t position) {
  HIP_CHECK(hipMemcpy(model().seq.d_pos, &position, sizeof(int32_t), hipMemcpyHostToDevice));
}

void GpuMropeTarget::dump_step(int32_t position) {
  write_position(position);
  GpuModel& m = model();
  mrope_dump_step(m.rope, m.rope_dev(), position);
}

FILE* GpuMropeTarget::dump_file() { return mrope_dump_file(model().rope); }

void GpuMropeTarget::dump_into(FILE* f) { mrope_dump_attach(model().rope, f); }

void GpuMropeTarget::rope_check(std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t rot,
                                int32_t position) {
  GpuModel& m = model();
  const size_t bytes = rows.size() * sizeof(float);
  float* d = nullptr;
  HIP_CHECK(hipMalloc(&d, bytes));
  HIP_CHECK(hipMemcpy(d, rows.data(), bytes, hipMemcpyHostToDevice));
  write_position(position);
  // One thread per rotated pair, 128 to a workgroup, on the default stream.
  const int64_t pairs = int64_t(heads) * (rot / 2);
  k_rope_launch(dim3(unsigned(std::max<int64_t>((pairs + 127) / 128, 1))), dim3(128), 0, nullptr, d, heads, head_dim,
                rot, m.seq.d_pos, m.hp.rope_theta, m.seq.d_rdelta, m.tabs.d_rope_tab);
  HIP_CHECK(hipGetLastError());
  HIP_CHECK(hipMemcpy(rows.data(), d, bytes, hipMemcpyDeviceToHost));
  HIP_CHECK(hipFree(d));
}

int32_t GpuMropeTarget::heads() const { return model_ ? model_->hp.qsa_heads : hp().qsa_heads; }
int32_t GpuMropeTarget::head_dim() const { return model_ ? model_->hp.qsa_head_dim : hp().qsa_head_dim; }
int32_t GpuMropeTarget::rot_dims() const { return model_ ? model_->hp.rope_dims : hp().rope_dims; }

void GpuMropeTarget::close() {
  model_.reset();
  store_.reset();
}

// ---------------------------------------------------------------- backend

GpuBackend::GpuBackend(ModelHparams* shape, const os::EnvSource& env)
    : shape_(shape), env_(env), mrope_(shape, env) {}

GpuBackend::~GpuBackend() { close(); }

ModelHparams& GpuBackend::hp() const { return shape_ ? *shape_ : hparams(); }

WeightStore& GpuBackend::store() {
  if (!store_) throw std::runtime_error("no base weight file open");
  return *store_;
}

void GpuBackend::open_base(const std::string& path, const GgufLoadOptions& gguf) {
  close();
  store_ = weights_open(path, gguf);
  // Noted before any overlay can replace it: the draft head keeps the base's.
  capture_base_lm_head(*store_);
}

const char* GpuBackend::add_overlay(const std::string& path) { return check_overlay(store(), path); }

size_t GpuBackend::tensor_count() const { return store_ ? store_->tensors.size() : 0; }

void GpuBackend::check_dense() { check_dense_q8g32(store()); }

int32_t GpuBackend::vocab_rows() { return lm_head_rows(store()); }

Engine& GpuBackend::build_engine(int32_t maxctx, bool ple_on) {
  WeightStore& s = store();
  ModelHparams& shape = hp();
  // Weights made for another shape are refused before any memory is taken.
  check_weights_match_shape(s, shape, env_.find("TOLVEX_MODEL_SHAPE"));
  // Device memory: what is free before anything is taken, the arena from the
  // estimate, then every weight and the v2 side vectors.
  snapshot_vram_free();
  devarena_reserve(s, maxctx, shape);
  weights_upload(s);
  v2_planes_load(s);
  model_ = std::make_unique<GpuModel>(&s, maxctx, shape, env_);
  // The caller's trace streams before anything runs that would open the
  // variables' paths (the graph capture passes through the MoE routes).
  if (mrope_trace_) mrope_dump_attach(model_->rope, mrope_trace_);
  model_->moe_trace = moe_trace_;
  model_->setup_draft_lm_head(s.base_lm_head_captured ? &s.base_lm_head : nullptr);
  // The PLE switch goes into the captured graphs, so it is set first.
  model_->ple_on = ple_on;
  model_->capture_decode_graphs();
  engine_ = factory_ ? factory_(*model_) : std::make_unique<GpuEngine>(*model_);
  return *engine_;
}

void GpuBackend::close() {
  engine_.reset();
  model_.reset();
  if (store_) delete_weight_store(store_.release());
}

}  // namespace tolvex
