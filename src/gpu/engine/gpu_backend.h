// The real engine behind the `tolvex` program: the weight store, the device
// memory and one GpuModel, in the start-up order of the offline modes, and the
// M-RoPE test's own start-up (a local store, no upload).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hparams.h"
#include "engine/engine.h"
#include "platform/env.h"

namespace tolvex {

class WeightStore;
struct GpuModel;

// `Engine` over a built GpuModel.
//
// Rows of a prefill piece: `prefill_chunk` runs the piece through the
// model's batched pass, whose final streams of every row stay on the device;
// `batch_nll` and `kld_logits` run the head on the rows they name
// (model/piece_head.h) until the next batched pass or reset. Pieces of
// more than 8 rows take bf16 activations in their products where decoding
// keeps f32, so their logits differ from token-by-token ones by that rounding.
class GpuEngine : public Engine {
 public:
  explicit GpuEngine(GpuModel& model);

  int32_t vocab() const override;
  int32_t maxctx() const override;
  int32_t maxbatch() const override;
  int32_t maxbatch_cap() const override;

  void reset_state() override;
  int32_t prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool quiet) override;
  void prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) override;
  int32_t decode_step(int32_t token) override;
  void read_logits(std::vector<float>& out) override;
  void batch_nll(int32_t P, int32_t first, int32_t count, const int32_t* targets, std::vector<float>& out) override;
  void kld_logits(int32_t P, int32_t first, int32_t count, std::vector<float>& out) override;
  void synchronize() override;
  bool build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) override;
  void print_perf() override;
  bool mtp_ready() const override;
  void set_mtp_follow(bool on) override;
  void set_quiet(bool on) override;
  bool has_draft_head() const override;
  void mtp_ingest_tap(const int32_t* ids, int32_t n, int32_t base) override;
  int32_t mtp_draft(int32_t token) override;
  MtpModes mtp_modes() const override;
  int32_t init_slots(const SlotSetup& setup, FILE* log) override;
  void bind_slot(int32_t i) override;
  int32_t slot_pages(int32_t i) const override;
  int32_t pool_pages() const override;
  void set_slot_hooks(const SlotHooks& h) override;
  void clear_run_flags() override;
  void set_prompt_progress(int32_t total) override;

  // The model this adapter drives (the speculative drivers take it).
  GpuModel& model() { return m_; }

  // The ids of the live sequence as this adapter fed them (position i holds
  // the id run at position i).
  const std::vector<int32_t>& ids() const { return ids_; }

 protected:
  // After work that ran the live sequence on its own (the speculative
  // drivers): the adapter's ids become the sequence's history.
  void adopt_history();

 private:
  // Brings the live sequence to `pos` before ids are run there: nothing when
  // it is already there; a shorter one is rebuilt from a reset by decoding its
  // first `pos` ids again.
  void seek(int32_t pos);
  // Rows first .. first + count - 1 lie in the last piece, of P rows.
  void check_piece(int32_t P, int32_t first, int32_t count) const;

  GpuModel& m_;
  std::vector<int32_t> ids_;
  std::vector<std::vector<int32_t>> slot_ids_;  // the ids of each sleeping slot (the live one's are ids_)
  int32_t rows_n_ = 0;  // rows of the last piece whose streams are kept (0: none)
  // The draft head's tap: rows tap_base_ .. tap_base_ + tap_n_ - 1 are the
  // final streams of the last prefill piece, kept while following (0: none).
  int32_t tap_base_ = 0, tap_n_ = 0;
};

// The M-RoPE test: a local store (base and overlays, nothing uploaded), one
// GpuModel on it, the rotary services and the one-token rotary kernel.
class GpuMropeTarget : public MropeTestTarget {
 public:
  // `shape`: the record the model is built with; null: the process-wide one
  // (looked up when first needed, so a bad shape file is reported as a
  // loading error).
  explicit GpuMropeTarget(ModelHparams* shape = nullptr, const os::EnvSource& env = os::process_env());
  ~GpuMropeTarget() override;

  void open_base(const std::string& path) override;
  const char* add_overlay(const std::string& path) override;
  void build(int32_t maxctx) override;
  bool build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) override;
  void rope_tables(int32_t n) override;
  void dump_step(int32_t position) override;
  FILE* dump_file() override;
  void dump_into(FILE* f) override;
  void rope_check(std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t rot_dims,
                  int32_t position) override;
  int32_t heads() const override;
  int32_t head_dim() const override;
  int32_t rot_dims() const override;
  void close() override;

 private:
  GpuModel& model();
  ModelHparams& hp() const;
  void write_position(int32_t position);

  ModelHparams* shape_;
  const os::EnvSource& env_;
  std::unique_ptr<WeightStore> store_;
  std::unique_ptr<GpuModel> model_;
};

// The loading steps of the offline start-up over the real services. `shape`
// is the record the front end writes the vocabulary into and the model is
// built with (null: the process-wide one, looked up when first needed); `env`
// is where the model reads its switches.
class GpuBackend : public ModelBackend {
 public:
  explicit GpuBackend(ModelHparams* shape = nullptr, const os::EnvSource& env = os::process_env());
  ~GpuBackend() override;

  void open_base(const std::string& path, const GgufLoadOptions& gguf) override;
  const char* add_overlay(const std::string& path) override;
  size_t tensor_count() const override;
  void check_dense() override;
  int32_t vocab_rows() override;
  Engine& build_engine(int32_t maxctx, bool ple_on) override;
  void close() override;
  MropeTestTarget* mrope_test_target() override { return &mrope_; }
  void set_trace_streams(FILE* mrope, FILE* moe) override {
    mrope_trace_ = mrope;
    moe_trace_ = moe;
  }

  // The built model (null before build_engine and after close).
  GpuModel* model() { return model_.get(); }

  // Makes the engine over the built model (a GpuEngine unless set): the
  // programs install the one with the speculative drivers, which live above
  // this layer.
  using EngineFactory = std::function<std::unique_ptr<GpuEngine>(GpuModel&)>;
  void set_engine_factory(EngineFactory f) { factory_ = std::move(f); }

 private:
  WeightStore& store();
  ModelHparams& hp() const;

  ModelHparams* shape_;
  const os::EnvSource& env_;
  std::unique_ptr<WeightStore> store_;
  std::unique_ptr<GpuModel> model_;
  std::unique_ptr<GpuEngine> engine_;
  EngineFactory factory_;
  GpuMropeTarget mrope_;
  FILE* mrope_trace_ = nullptr;
  FILE* moe_trace_ = nullptr;
};

}  // namespace tolvex
