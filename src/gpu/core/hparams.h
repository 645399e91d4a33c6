// The model's shape: one record of hyper-parameters from which every size in
// the engine is derived.
//
// The compiled-in values describe the production model and are the only shape
// a user of the real weights ever sees. For tests and demonstrations the
// environment switch TOLVEX_MODEL_SHAPE, read once at the first call of
// `hparams()`, names a small key=value file that replaces the shape with a
// miniature one (see `hparams_from_text` for the file's form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

// YaRN rotary scaling; the front end and the benchmark may change these
// before the model is built.
struct RopeScaling {
  double factor = 1.0;
  int32_t original_ctx = 262144;
  double beta_fast = 32.0;
  double beta_slow = 1.0;
  double attention_factor = 0.0;  // 0 or less: derived from factor
};

struct ModelHparams {
  // Decoder stack and residual streams.
  int32_t n_layers = 48;       // L, a multiple of 4: layer l is qsa when l % 4 == 3
  int32_t hidden = 2560;       // H
  int32_t hc_streams = 4;      // S hyper-connection streams of H values each
  int32_t hc_rank = 320;       // r, mixing rank of the hyper-connection read
  // Gated-delta-net layers.
  int32_t gdn_key_heads = 16;    // Hk
  int32_t gdn_value_heads = 48;  // Hv, a multiple of Hk
  int32_t gdn_key_dim = 128;     // Dk
  int32_t gdn_value_dim = 128;   // Dv
  int32_t gdn_conv_width = 4;    // Kc taps of the causal convolution
  // Sparse-attention layers and their key indexer.
  int32_t qsa_heads = 24;      // Hq, a multiple of Hkv
  int32_t qsa_kv_heads = 2;    // Hkv
  int32_t qsa_head_dim = 256;  // Dh
  int32_t rope_dims = 64;      // Dr rotated dimensions per head
  int32_t index_heads = 4;     // Hi
  int32_t index_dim = 128;     // Di
  // Mixture of experts.
  int32_t n_experts = 512;     // E
  int32_t top_k = 10;          // k, at most 16 (top-k rows are 16 slots wide)
  int32_t expert_width = 640;  // F, routed and shared experts
  // Indexer groups a sparse row selects (groups of 4 positions). A row sees every
  // position while it has at most that many complete groups: positions up to
  // 4 * index_topk + 2 are dense.
  int32_t index_topk = 512;
  // PLE n-gram block.
  int32_t ple_heads = 16;      // J rows per token, each H / J wide
  // Numerics and vocabulary.
  float norm_eps = 1e-6f;
  double rope_theta = 1e7;
  RopeScaling rope;
  int32_t vocab = 248320;      // replaced at load by the rows of lm_head.weight
  // The vocab a shape file gave (0: none). The weights' rows must agree with
  // it: a loader refuses weights whose lm_head has another row count.
  int32_t shape_vocab = 0;
  // Token ids the model gives a meaning of their own. pad_token stands for the
  // positions before the first token in the PLE hash (never an embedding row);
  // the two placeholders mark image and video patches in an M-RoPE prompt.
  int32_t pad_token = 248044;
  int32_t image_token = 248056;
  int32_t video_token = 248057;
  // The vision tower: blocks, width, attention heads (head_dim = vit_hidden /
  // vit_heads), MLP width, and the side of its square learned position grid.
  // Its patch rows (2 frames x 3 channels x 16 x 16), its 2 x 2 merge and its
  // output width (`hidden`) are fixed.
  int32_t vit_layers = 27;
  int32_t vit_hidden = 1152;
  int32_t vit_heads = 16;
  int32_t vit_ffn = 4304;
  int32_t vit_pos_side = 48;

  // Derived sizes (element counts, not bytes).
  int32_t n_qsa() const { return n_layers / 4; }
  int32_t n_gdn() const { return n_layers - n_layers / 4; }
  bool is_qsa(int layer) const { return layer % 4 == 3; }
  int32_t gdn_index(int layer) const { return layer - (layer + 1) / 4; }
  int64_t hc_row() const { return int64_t(hc_streams) * hidden; }  // R
  // q, k and v channels of the gdn convolution. Equal to hc_row() in the
  // production shape only by coincidence: never use one for the other.
  int64_t gdn_conv_channels() const {
    return 2 * int64_t(gdn_key_heads) * gdn_key_dim + int64_t(gdn_value_heads) * gdn_value_dim;
  }
  int64_t gdn_z() const { return int64_t(gdn_value_heads) * gdn_value_dim; }  // Z
  // Recurrent state of one gdn layer: one Dk x Dv matrix per value head.
  int64_t gdn_state_floats() const { return int64_t(gdn_value_heads) * gdn_key_dim * gdn_value_dim; }
  // Convolution history of one gdn layer: the Kc - 1 previous inputs.
  int64_t gdn_conv_state_floats() const { return gdn_conv_channels() * (gdn_conv_width - 1); }
  int64_t qsa_q_rows() const { return 2 * int64_t(qsa_heads) * qsa_head_dim; }  // query and gate
  int64_t qsa_attn_width() const { return int64_t(qsa_heads) * qsa_head_dim; }
  int64_t qsa_kv_width() const { return int64_t(qsa_kv_heads) * qsa_head_dim; }
  int64_t index_rows() const { return int64_t(index_heads + 1) * index_dim; }
  int32_t ple_width() const { return hidden / ple_heads; }  // W
  // The first position whose row attends sparsely (4 * index_topk + 3), and the
  // capacity of a union list of selected groups (the rows' own group beside them).
  int32_t sparse_threshold() const { return 4 * index_topk + 3; }
  int32_t union_capacity() const { return 4 * index_topk + 4; }
  int32_t vit_head_dim() const { return vit_hidden / vit_heads; }
};

// The compiled-in production record.
ModelHparams production_hparams();

// The process-wide record. The first call fixes it: the production values,
// or the shape named by TOLVEX_MODEL_SHAPE when that variable is set and not
// empty. A bad shape file raises std::runtime_error (and the next call tries
// again). Later changes of the environment have no effect.
ModelHparams& hparams();

// Parses a shape file's text. One "key = value" per line; blank lines and
// lines starting with '#' are ignored. Every integer shape field must be
// given (keys as the member names above); vocab, index_topk, pad_token,
// image_token, video_token, the vit_ keys, norm_eps, rope_theta and rope_factor,
// rope_original_ctx, rope_beta_fast, rope_beta_slow, rope_attention_factor are
// optional and default to the production values.
// Raises std::runtime_error naming `origin` and the line for an unknown,
// repeated, missing or malformed key, and the validation errors below.
ModelHparams hparams_from_text(std::string_view text, const std::string& origin);
ModelHparams hparams_from_file(const std::string& path);

// Checks the relations the engine relies on; raises std::runtime_error
// ("model shape: ...") for the first one broken.
void hparams_validate(const ModelHparams& hp);

}  // namespace tolvex
