// Rotary position embedding: the inverse-frequency table and attention scale
// (`RopeTable`), cos/sin rows for batched passes (`d_ropecs`), M-RoPE
// positions for prompts with image or video placeholders, the base-position
// word `d_vbase`, and the M-RoPE dump file (TOLVEX_MROPE_DUMP).
//
// The table belongs to its model: a small device record the model fills once
// from its own rotary settings (and again only when they change), passed by
// pointer to every kernel that rotates, which reads it when it runs. So
// several models (or a vision tower) with different settings live in one
// process without disturbing each other, and a captured graph replays with
// the table of the model that captured it. Nothing rotary is process-wide.
//
// Where the YaRN attention scale m is applied. Every rotation multiplies its
// f32 cos and sin by m before rotating (`rope_rotate` below, c <- f32(c*m),
// s <- f32(s*m), skipped when m is exactly 1):
//  - the one-token paths (`k_rope`, `k_rope_dump`) read m from the table
//    themselves;
//  - the cos/sin rows of `d_ropecs` (device rows and the host M-RoPE rows)
//    stay unscaled, and each batched consumer applies m after reading a row,
//    through `rope_rotate`.
// So a position rotated by a decode step and by a prefill chunk gives the
// same bits under rotary scaling.
//
// Rows of `d_ropecs` hold 32 (cos, sin) pairs of f32 (256 bytes), for a
// rotary dimension count of at most 64.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "model/seq_state.h"
#include "platform/env.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

constexpr int kRopeRowPairs = 32;   // pairs per cos/sin row
constexpr int kRopeTabEntries = 64;  // inverse frequencies a table holds

// The inverse-frequency table and attention scale one set of rotary settings
// gives, as the kernels read it (device memory of its owner).
struct RopeTable {
  double inv[kRopeTabEntries];  // entries 0 .. n/2 - 1 for n rotary dimensions; the rest 0
  float mscale;                 // the attention scale, as f32
};

// The inputs a table was filled from; the default matches no real setting.
struct RopeTableKey {
  double theta = -1, factor = -1, beta_fast = -1, beta_slow = -1, mscale = -1;
  int n = -1, original_ctx = -1;
  bool operator==(const RopeTableKey&) const = default;
};

// The attention scale: attention_factor when above 0; else 0.1 ln(factor) + 1
// when factor is above 1; else 1.
double rope_mscale(const RopeScaling& rs);
// The unscaled inverse frequency theta^(-2i/n).
inline double rope_plain_inv(double theta, int i, int n) {
  return std::pow(theta, static_cast<double>(i * -2) / static_cast<double>(n));
}
// YaRN inverse frequencies for i = 0 .. n/2 - 1 into out (n/2 values).
void rope_yarn_inv(double theta, int n, const RopeScaling& rs, double* out);
// The YaRN ramp limits (low, high) for n rotary dimensions.
std::array<int, 2> rope_yarn_limits(double theta, int n, const RopeScaling& rs);

// One rotation of the pair (x0, x1) by (c, s), with the attention scale m.
// Every rotary path goes through this, so all of them round alike.
inline void rope_rotate(float& x0, float& x1, float c, float s, float m) {
  if (m != 1.0f) {
    c = c * m;
    s = s * m;
  }
  const float x1s = x1 * s;
  const float x0s = x0 * s;
  x0 = std::fma(x0, c, -x1s);
  x1 = std::fma(x1, c, x0s);
}

// ---------------------------------------------------------------- kernels

// Every kernel takes its table last and reads it when it runs.

// x: heads rows of head_dim floats; rotates the first rot_dims of each head at
// position *pos + *rdelta (rdelta may be null). theta is not used.
void k_rope_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int heads,
                   int head_dim, int rot_dims, const int* pos, double theta, const int* rdelta,
                   const RopeTable* tab);
// Rows of 32 (cos, sin) pairs for positions (base word, or first_row) + r.
void k_rope_cs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, int first_row,
                      int n, const int* base, const RopeTable* tab);
// One scaled row for the dump and the position it used.
void k_rope_dump_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* out, int* pos_out,
                        const int* pos, const int* rdelta, double theta, const RopeTable* tab);
// The unscaled table for n dimensions and the scale into tab.
void k_rope_tab_init_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, double theta, int n,
                            float mscale, RopeTable* tab);

// The inputs of a fill for n rotary dimensions.
RopeTableKey rope_table_key(double theta, int n, const RopeScaling& rs);
// Fills the device table tab for n rotary dimensions on the stream: cleared,
// then the unscaled frequencies by `k_rope_tab_init` when factor <= 1, else
// the YaRN table made on the host and copied; the scale in both.
void rope_table_fill(RopeTable* tab, double theta, int n, const RopeScaling& rs, hipStream_t stream);

// ---------------------------------------------------------------- model state

// The model's device words and buffers for one call: those of the bound
// sequence, so a call after a slot swap uses the new slot's words.
struct RopeDev {
  float* d_ropecs = nullptr;
  int32_t* d_vbase = nullptr;
  int32_t* d_rdelta = nullptr;
  int32_t* d_pos = nullptr;
  float* d_cs1 = nullptr;       // dump row; null unless TOLVEX_MROPE_DUMP was set at construction
  int32_t* d_rpos1 = nullptr;   // dump position word
  int32_t* rope_base_ring = nullptr;  // 4 pinned words
  RopeTable* tab = nullptr;           // the model's rotary table
  hipStream_t stream = nullptr;       // the main stream
};

// Host-side rotary state of the model.
struct RopeState {
  double theta = 1e7;
  int dims = 64;
  RopeScaling scaling;
  RopeTableKey table_key;          // the settings the model's table holds
  int capacity_rows = 0;           // rows d_ropecs holds
  int32_t image_token = -1;        // the shape's placeholder ids (rope_state_init)
  int32_t video_token = -1;
  std::vector<float> staging;      // host rows for the M-RoPE upload
  // Upload cache key: rows [cache_row, cache_row + cache_n) at cache_epoch.
  int cache_row = -1, cache_n = -1, cache_epoch = 0;
  // M-RoPE: the bound sequence's positions (`seq`, the model's live sequence
  // record) or, when nothing is bound, this state's own.
  MropeSeq* seq = nullptr;
  MropeSeq own;
  MropeSeq& mr() { return seq ? *seq : own; }
  const MropeSeq& mr() const { return seq ? *seq : own; }
  int32_t epoch = 0;
  // Base-position ring: events behind the last copy from each pinned slot.
  hipEvent_t ring_ev[4] = {nullptr, nullptr, nullptr, nullptr};
  int ring_index = 0;
  // Dump file.
  FILE* dump = nullptr;
  bool dump_meta = false;
  // Runs first in mrope_reset: empties the staged images of the vision tower.
  std::function<void()> on_reset;
  // TOLVEX_VBASE not "0": the cos/sin upload also writes the base word.
  bool vbase = true;
  // TOLVEX_MROPE_DUMP: the dump file's path ("": no dump), opened at the
  // first dump operation unless a stream was attached; cleared then, so a
  // path that cannot take the dump is tried once.
  std::string dump_path;
};

// Sets the inputs from the hyper-parameters and sizes the staging; raises
// std::runtime_error when the rotary dimensions do not fit a row. The table
// is filled by rope_settings_apply.
void rope_state_init(RopeState& st, const ModelHparams& hp, int capacity_rows);
// Takes the rotary settings of hp (theta, dimension count, scaling). When
// they differ from those the table holds, refills dev.tab on dev.stream and
// drops the cos/sin upload cache, so the next rows follow the new settings;
// returns whether it did. Raises std::runtime_error as rope_state_init.
bool rope_settings_apply(RopeState& st, const RopeDev& dev, const ModelHparams& hp);

void upload_rope_cs(RopeState& st, const RopeDev& dev, int row, int n);
// Why `grids` cannot place the image and video runs of `tokens`, or "" when
// they can: each grid needs t, h and w of at least 1, h and w even, and
// t x (h/2) x (w/2) positions (computed without overflow), no more than
// `maxctx` and exactly its run's placeholder count; a run without a grid and
// a grid without a run are refused too. The text names the grid (its index
// from 0 and its members). Checked before any position is formed.
// The part of that judgment that needs no prompt: grid `index` (named in
// the text) with a member below 1, an odd side, or a product above maxctx.
std::string mrope_grid_value_problem(size_t index, const MropeTriple& g, int64_t maxctx);
std::string mrope_grid_problem(const std::vector<int32_t>& tokens, const std::vector<MropeTriple>& grids,
                               int32_t image_token, int32_t video_token, int64_t maxctx);
// False, with plain positions in force, for grids mrope_grid_problem refuses
// (with a context of at most a quarter of the 32-bit range).
bool build_mrope_positions(RopeState& st, const RopeDev& dev, const std::vector<int32_t>& tokens,
                           const std::vector<MropeTriple>& grids);
void mrope_reset(RopeState& st, const RopeDev& dev);
void rope_base_upload(RopeState& st, const RopeDev& dev, int value);
void mrope_dump_step(RopeState& st, const RopeDev& dev, int position);
void mrope_dump_rows(RopeState& st, const RopeDev& dev, int row, int n);
// The dump's stream: the attached one, else the file `dump_path` names,
// opened once in the process and shared by every model it makes
// (`os::shared_trace`, which opens it as every trace is, `os::open_trace`);
// a path that cannot take it is said once on standard error ("mrope: write
// to <path> failed: <reason>") and the run goes on without the dump. Null
// when there is none. The stream belongs to the process: never closed here.
FILE* mrope_dump_file(RopeState& st);
// Gives the dump a stream its owner opened (and closes) instead of the file
// the path names: its first line is written now, and the state never opens
// the path itself afterwards. Null: no dump from now on (the stream given
// before is let go, not closed).
void mrope_dump_attach(RopeState& st, FILE* f);

// The M-RoPE angle component of frequency l for a triple: h when l mod 3 is
// 1, w when l mod 3 is 2 and l < 30, t otherwise.
inline int32_t mrope_component(const MropeTriple& p, int l) {
  if (l % 3 == 1) return p.h;
  if (l % 3 == 2 && l < 30) return p.w;
  return p.t;
}

}  // namespace tolvex
