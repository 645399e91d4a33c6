/*
 * Generates a complete miniature model with random weights in the engine's tensor names, shapes
 * and storage formats. write_mini_model is the entry to disk: it has build_mini_model fill one or
 * two ZrwWriters, then saves them with a text form of the hyperparameters and, on request, a
 * vision tower. Inside build_mini_model an Emitter turns a name and a shape into values and picks
 * a format that the shape allows. Values depend on the seed and the tensor name, not on the order
 * of the calls.
 */
#include "mini_model.h"
#include "mini_vision.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "weights/container.h"

namespace tolvex::tools {

namespace {

using Dims = std::vector<uint64_t>;

// Each tensor gets its own stream of random numbers, derived from the seed
// and its name, so adding a tensor never changes another one's values.
uint64_t tensor_seed(uint64_t seed, const std::string& name) {
  uint64_t h = 1469598103934665603ull ^ seed;
  // Xor first, then multiply, with 64-bit wraparound. The unsigned char keeps name bytes above 127
  // from being sign-extended into the upper bits.
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Adds random tensors to one writer, scaled so that signals neither die out nor blow up across
// layers. It keeps references to the options and the writer, so both must outlive it.
class Emitter {
 public:
  Emitter(const MiniOptions& opt, ZrwWriter& out) : opt_(opt), out_(out) {}

  // The offset is added after the draw, so it moves the centre without changing the random stream.
  // Suffixes such as #su on a name give side vectors a stream of their own.
  std::vector<float> rnd(const std::string& name, uint64_t n, float scale, float offset = 0.0f) const {
    auto v = random_floats(n, tensor_seed(opt_.seed, name), scale);
    if (offset != 0.0f)
      for (auto& x : v) x += offset;
    return v;
  }

  // Small weights read as f32 (norms, gates, convolution taps): bf16.
  void small(const std::string& name, Dims dims, float scale, float offset = 0.0f) {
    uint64_t n = 1;
    for (auto d : dims) n *= d;
    out_.add_bf16(name, dims, rnd(name, n, scale, offset));
  }

  // A dense projection [rows, cols] with unit gain, in the chosen format.
  void dense(const std::string& name, uint64_t rows, uint64_t cols, float gain = 1.0f) {
    // Uniform values in ±scale have variance scale²/3, so a row of cols such values has a norm
    // near gain. For 512 columns and gain 1 the scale is about 0.077.
    const float scale = gain * std::sqrt(3.0f / float(cols));
    // The formats are tried from the strictest shape rule down. With the default shape, a 512 x
    // 128 projection takes ht, the 16 x 512 expert gate takes q6g64 because 16 is off the 128
    // grid, and widths that fit neither go on to the choice below.
    if (opt_.v2) {
      if (rows % 128 == 0 && cols % 128 == 0) {
        // ht codes have unit spread after the two transforms (Y/128 ~ 1), so
        // su * sv carries the whole scale.
        const float side = std::sqrt(gain / std::sqrt(float(cols)));
        // With 256 columns and gain 1, side is 0.25, and the product of the two side vectors is
        // about 1/16 = 1/sqrt(256).
        auto su = rnd(name + "#su", cols, 0.1f * side, side);
        auto sv = rnd(name + "#sv", rows, 0.1f * side, side);
        out_.add_v2(name, kDtypeHt, {rows, cols}, random_ht(rows, cols, tensor_seed(opt_.seed, name)), su, sv);
        return;
      }
      if (cols % 64 == 0) {
        out_.add(name, kDtypeQ6g64, {rows, cols}, quant_q6g64(rnd(name, rows * cols, scale), rows, cols));
        return;
      }
    }
    auto x = rnd(name, rows * cols, scale);
    // A width that is not a multiple of 32 falls back to bf16 even when q8g32 was asked for, so a
    // model can mix formats.
    if (opt_.dense == DenseFormat::Q8g32 && (rows * cols) % 32 == 0 && cols % 32 == 0)
      out_.add(name, kDtypeQ8g32, {rows, cols}, quant_q8g32(x));
    else
      out_.add_bf16(name, {rows, cols}, x);
  }

  // Routed experts [E, outs, ins] with unit gain per expert.
  void experts(const std::string& name, uint64_t E, uint64_t outs, uint64_t ins, bool allow_i4r) {
    // The experts are stacked along the rows: the quantisers see one matrix of E x outs rows,
    // while the stored shape keeps the three dimensions.
    const uint64_t rows = E * outs;
    if (allow_i4r && opt_.experts == ExpertFormat::I4r) {
      // The stored codes are the rotated weight W'; the logical weight is
      // diag(sv) Hn W' Hn diag(su), Hn the normalised 128-point Walsh-Hadamard
      // transform per group (the engine's and the reference's convention).
      // Codes -8..7 at scales 0.005..0.025 have a spread of about 0.07; the
      // side vectors bring it to 1/sqrt(ins) (Hn keeps norms).
      const float side = std::sqrt(1.0f / (0.07f * std::sqrt(float(ins))));
      // For 512 inputs side is about 0.79; its square, 0.63, times the code spread of 0.07 gives
      // 0.044, which is 1/sqrt(512).
      auto su = rnd(name + "#su", ins, 0.1f * side, side);
      // The length is outs, not E x outs: all experts of the tensor share one pair of side
      // vectors.
      auto sv = rnd(name + "#sv", outs, 0.1f * side, side);
      out_.add_v2(name, kDtypeI4r, {E, outs, ins}, random_i4r(rows, ins, tensor_seed(opt_.seed, name)), su, sv);
      return;
    }
    auto x = rnd(name, rows * ins, std::sqrt(3.0f / float(ins)));
    out_.add(name, kDtypeQ4cp, {E, outs, ins}, quant_q4cp(x, rows, ins));
  }

  // Stores the integers byte for byte, with no numeric dtype, since they are hash parameters and
  // must not be rounded or scaled.
  void raw_i64(const std::string& name, const std::vector<int64_t>& v) {
    Bytes b(v.size() * 8);
    std::memcpy(b.data(), v.data(), b.size());
    out_.add(name, kDtypeNone, {uint64_t(v.size())}, std::move(b));
  }

  // The hyper-connection tensors of one site.
  void hc_site(const std::string& site, bool inject) {
    // The mix goes through a bottleneck, down from R to rank r and back up to R. Sites that pass
    // inject as false get no inject weight.
    const ModelHparams& hp = opt_.hp;
    const uint64_t R = hp.hc_row(), r = hp.hc_rank, S = hp.hc_streams;
    small(site + ".hc_norm.weight", {R}, 0.05f);
    dense(site + ".input_mix_weight_down.weight", r, R);
    dense(site + ".input_mix_weight_up.weight", R, r);
    // The gain of 0.05 keeps what a block feeds back into the streams small beside the streams
    // themselves.
    if (inject) dense(site + ".block_inject_weight.weight", S, R, 0.05f);
  }

  // Used for the decoder's QSA layers and for the draft head, so both have the same tensor set.
  // The q and k norms have the length of a single head, not of the whole projection.
  void attention(const std::string& p, bool with_indexer_norms) {
    const ModelHparams& hp = opt_.hp;
    const uint64_t H = hp.hidden, Dh = hp.qsa_head_dim, Di = hp.index_dim;
    dense(p + ".self_attn.q_proj.weight", hp.qsa_q_rows(), H);
    dense(p + ".self_attn.k_proj.weight", hp.qsa_kv_width(), H);
    dense(p + ".self_attn.v_proj.weight", hp.qsa_kv_width(), H);
    dense(p + ".self_attn.o_proj.weight", H, hp.qsa_attn_width());
    small(p + ".self_attn.q_norm.weight", {Dh}, 0.05f);
    small(p + ".self_attn.k_norm.weight", {Dh}, 0.05f);
    dense(p + ".self_attn.indexer.index_qk_proj.weight", hp.index_rows(), H);
    if (with_indexer_norms) {
      small(p + ".self_attn.indexer.q_layernorm.weight", {Di}, 0.05f);
      small(p + ".self_attn.indexer.k_layernorm.weight", {Di}, 0.05f);
    }
  }

  // One gate row per expert does the routing. The gate and up projections of an expert share one
  // tensor of 2 x F rows, while the shared expert stores them separately. allow_i4r reaches just
  // the routed experts.
  void moe(const std::string& p, bool allow_i4r) {
    const ModelHparams& hp = opt_.hp;
    const uint64_t H = hp.hidden, E = hp.n_experts, F = hp.expert_width;
    dense(p + ".mlp.gate.weight", E, H);
    experts(p + ".mlp.experts.gate_up_proj.weight", E, 2 * F, H, allow_i4r);
    experts(p + ".mlp.experts.down_proj.weight", E, H, F, allow_i4r);
    dense(p + ".mlp.shared_expert.gate_proj.weight", F, H);
    dense(p + ".mlp.shared_expert.up_proj.weight", F, H);
    dense(p + ".mlp.shared_expert.down_proj.weight", H, F);
    dense(p + ".mlp.shared_expert_gate.weight", 1, H);
  }

 private:
  const MiniOptions& opt_;
  ZrwWriter& out_;
};

}  // namespace

// Derives the hash parameters from the seed alone, so a caller can recompute exactly what
// build_mini_model stores. Heads get sizes that fall by one: with 100 rows per head the sizes run
// 100, 99, 98 and the offsets 0, 100, 199, and 16 heads need 1480 rows.
PleParams mini_ple_params(const MiniOptions& opt) {
  PleParams p{};
  Rng rng(tensor_seed(opt.seed, "ple.params"));
  // Products of a multiplier with any token id (the pad token 248,044
  // included) stay far below 2^63, so every hash input is non-negative.
  for (auto& m : p.mult) m = int64_t(1 + (rng.next() % 1000003));
  int64_t at = 0;
  for (int j = 0; j < 16; ++j) {
    const bool used = j < opt.hp.ple_heads;
    // Unused heads get size 1, so a remainder by their size is still defined and is 0. The lower
    // limit of 1 does the same for used heads when the rows per head are fewer than the heads.
    p.mod[j] = used ? std::max<int64_t>(1, opt.ngram_rows_per_head - j) : 1;
    p.off[j] = used ? at : 0;
    if (used) at += p.mod[j];
  }
  // Keeps the table at one row or more, even without any heads.
  p.rows = std::max<int64_t>(at, 1);
  return p;
}

// Fills base with the whole model, except that the n-gram table goes to overlay when table_overlay
// is set; otherwise overlay stays empty. The checks at the top run before any tensor is added, but
// the IQ4_NL width is tested later, so after that exception the writers are partly filled and
// should be discarded.
void build_mini_model(const MiniOptions& opt, ZrwWriter& base, ZrwWriter& overlay) {
  const ModelHparams& hp = opt.hp;
  hparams_validate(hp);
  // The size and offset arrays in PleParams have 16 entries.
  if (hp.ple_heads > 16) throw std::invalid_argument("mini model: at most 16 PLE heads");
  if (opt.experts == ExpertFormat::I4r && (hp.hidden % 128 != 0 || hp.expert_width % 128 != 0))
    throw std::invalid_argument("mini model: i4r experts need hidden and expert_width on the 128 grid");
  const uint64_t H = hp.hidden, R = hp.hc_row(), V = hp.vocab;
  Emitter e(opt, base);

  // Embeddings and head. The embedding gather takes only q4cp and q8g32.
  {
    auto x = e.rnd("embed_tokens.weight", V * H, 1.0f);
    if (opt.dense == DenseFormat::Q8g32)
      base.add("embed_tokens.weight", kDtypeQ8g32, {V, H}, quant_q8g32(x));
    else
      base.add("embed_tokens.weight", kDtypeQ4cp, {V, H}, quant_q4cp(x, V, H));
  }
  // A zero head gives all tokens the same logit whatever the hidden state, so predictions through
  // it agree as long as ties are broken the same way.
  if (opt.agreeing_head)
    base.add_bf16("lm_head.weight", {V, H}, std::vector<float>(V * H, 0.0f));
  else
    e.dense("lm_head.weight", V, H);
  e.hc_site("hyper_connection_mixer", false);

  // PLE block.
  const PleParams pp = mini_ple_params(opt);
  e.dense("layers.1.ple.key_proj.weight", R, H);
  e.dense("layers.1.ple.value_proj.weight", H, H);
  e.small("layers.1.ple.conv1d.weight", {R, 4}, 0.25f);
  e.small("layers.1.ple.norm_key.weight", {R}, 0.05f);
  e.small("layers.1.ple.norm_query.weight", {R}, 0.05f);
  e.small("layers.1.ple.norm_conv.weight", {R}, 0.05f);
  e.raw_i64("layers.1.ple.ple_embedding.layer_multipliers", {pp.mult[0], pp.mult[1], pp.mult[2]});
  // Sizes and offsets are written with all 16 entries, the fillers of unused heads included, so
  // their shape does not depend on ple_heads.
  e.raw_i64("layers.1.ple.ple_embedding.ngram_heads_vocab_sizes", std::vector<int64_t>(pp.mod, pp.mod + 16));
  e.raw_i64("layers.1.ple.ple_embedding.ngram_heads_offsets", std::vector<int64_t>(pp.off, pp.off + 16));
  {
    const uint64_t W = hp.ple_width(), NG = uint64_t(pp.rows);
    auto x = e.rnd("layers.1.ple.ngram_embedding.weight", NG * W, 1.0f);
    ZrwWriter& dst = opt.table_overlay ? overlay : base;
    if (opt.table == TableFormat::Iq4nl) {
      // With the default shape the width is 512 / 16 = 32, which just satisfies this.
      if (W % 32 != 0) throw std::invalid_argument("mini model: an IQ4_NL table needs hidden / ple_heads % 32 == 0");
      dst.add("layers.1.ple.ngram_embedding.weight", kDtypeIq4nl, {NG, W}, quant_iq4nl(x, NG, W));
    } else {
      dst.add("layers.1.ple.ngram_embedding.weight", kDtypeFp8, {NG, W}, quant_fp8(x));
    }
  }

  // Decoder layers.
  for (int l = 0; l < hp.n_layers; ++l) {
    const std::string p = "layers." + std::to_string(l);
    e.hc_site(p + ".attn_hyper_connection", true);
    e.hc_site(p + ".mlp_hyper_connection", true);
    // A layer has either sparse attention or linear attention tensors, never both; the
    // hyper-connections before and the experts after are common to the two kinds.
    if (hp.is_qsa(l)) {
      e.attention(p, true);
    } else {
      const uint64_t Hv = hp.gdn_value_heads, C = hp.gdn_conv_channels();
      e.dense(p + ".linear_attn.in_proj_qkv.weight", C, H);
      // The low gain on this and the next projection keeps their input-dependent part small, so
      // the biases set further down dominate the decay.
      e.dense(p + ".linear_attn.in_proj_a.weight", Hv, H, 0.2f);
      e.dense(p + ".linear_attn.in_proj_b.weight", Hv, H, 0.2f);
      e.dense(p + ".linear_attn.in_proj_z.weight", hp.gdn_z(), H);
      e.dense(p + ".linear_attn.out_proj.weight", H, hp.gdn_z());
      e.small(p + ".linear_attn.conv1d.weight", {C, uint64_t(hp.gdn_conv_width)}, 0.5f);
      // Decay -exp(A_log) * softplus(a + dt_bias): A_log near -1.2 and dt_bias
      // near -1 keep it between about -1.2 and -0.1 per step.
      e.small(p + ".linear_attn.A_log", {Hv}, 0.3f, -1.2f);
      e.small(p + ".linear_attn.dt_bias", {Hv}, 0.3f, -1.0f);
      // Centred on 1, unlike the other norm weights added here, which are centred on 0.
      e.small(p + ".linear_attn.norm.weight", {uint64_t(hp.gdn_value_dim)}, 0.05f, 1.0f);
    }
    e.moe(p, true);
  }

  // MTP draft head: complete or absent. Its experts are q4cp only.
  if (opt.mtp) {
    e.dense("mtp.fc_hidden.weight", H, H);
    e.dense("mtp.fc_embedding.weight", H, H);
    e.small("mtp.pre_fc_norm_embedding.weight", {H}, 0.05f);
    e.small("mtp.pre_fc_norm_hidden.weight", {R}, 0.05f);
    e.hc_site("mtp.layers.0.attn_hyper_connection", true);
    e.hc_site("mtp.layers.0.mlp_hyper_connection", true);
    e.hc_site("mtp.hyper_connection_mixer", false);
    e.attention("mtp.layers.0", true);
    // Passing false keeps these experts in q4cp even when the decoder layers use i4r.
    e.moe("mtp.layers.0", false);
  }
}

// Starts from the production values, so fields not set here, such as the epsilon, the rope scaling
// and the special tokens, keep them. Hidden size and expert width are multiples of 128, which the
// i4r and ht formats need. The image and video ids are not adapted to the small vocabulary;
// mini_placeholders_in_vocab does that.
ModelHparams mini_default_hparams() {
  ModelHparams hp = production_hparams();
  hp.n_layers = 4;
  hp.hidden = 512;
  hp.hc_streams = 4;
  hp.hc_rank = 64;
  hp.gdn_key_heads = 2;
  hp.gdn_value_heads = 6;
  hp.gdn_key_dim = 128;
  hp.gdn_value_dim = 128;
  hp.gdn_conv_width = 4;
  hp.qsa_heads = 6;
  hp.qsa_kv_heads = 2;
  hp.qsa_head_dim = 128;
  hp.rope_dims = 64;
  hp.index_heads = 2;
  hp.index_dim = 128;
  hp.n_experts = 16;
  hp.top_k = 10;
  hp.expert_width = 128;
  hp.index_topk = 8;
  hp.ple_heads = 16;
  hp.vocab = 1024;
  // A tower of 2 blocks of width 64 (4 heads of 16), MLP 96, a 10 x 10
  // position grid.
  hp.vit_layers = 2;
  hp.vit_hidden = 64;
  hp.vit_heads = 4;
  hp.vit_ffn = 96;
  hp.vit_pos_side = 10;
  return hp;
}

// Keeps the distance of both ids from the end of the vocabulary. If production had 1000 ids with
// the image token at 990, a vocabulary of 100 would place it at 90. When just one id is out of
// range both are moved, so their spacing is kept.
void mini_placeholders_in_vocab(ModelHparams& hp) {
  const ModelHparams prod = production_hparams();
  if (hp.image_token < hp.vocab && hp.video_token < hp.vocab) return;
  const int64_t image = int64_t(hp.vocab) - (int64_t(prod.vocab) - prod.image_token);
  const int64_t video = int64_t(hp.vocab) - (int64_t(prod.vocab) - prod.video_token);
  // A vocabulary too small for the production distance takes its last two ids.
  hp.image_token = int32_t(image >= 0 ? image : std::max<int64_t>(0, int64_t(hp.vocab) - 2));
  // The lower limit of 0 matters for a vocabulary of one id, where both placeholders become 0.
  hp.video_token = int32_t(video >= 0 ? video : std::max<int64_t>(0, int64_t(hp.vocab) - 1));
}

// Writes one key = value pair per line. The text has to cover the fields that a miniature changes,
// so a new hyperparameter that differs from production needs a line here too.
std::string hparams_to_text(const ModelHparams& hp) {
  std::ostringstream o;
  o << "# miniature model shape (TOLVEX_MODEL_SHAPE)\n";
  o << "n_layers = " << hp.n_layers << "\nhidden = " << hp.hidden << "\nhc_streams = " << hp.hc_streams
    << "\nhc_rank = " << hp.hc_rank << "\ngdn_key_heads = " << hp.gdn_key_heads
    << "\ngdn_value_heads = " << hp.gdn_value_heads << "\ngdn_key_dim = " << hp.gdn_key_dim
    << "\ngdn_value_dim = " << hp.gdn_value_dim << "\ngdn_conv_width = " << hp.gdn_conv_width
    << "\nqsa_heads = " << hp.qsa_heads << "\nqsa_kv_heads = " << hp.qsa_kv_heads
    << "\nqsa_head_dim = " << hp.qsa_head_dim << "\nrope_dims = " << hp.rope_dims
    << "\nindex_heads = " << hp.index_heads << "\nindex_dim = " << hp.index_dim << "\nn_experts = " << hp.n_experts
    << "\ntop_k = " << hp.top_k << "\nexpert_width = " << hp.expert_width << "\nple_heads = " << hp.ple_heads
    << "\nvocab = " << hp.vocab << "\nindex_topk = " << hp.index_topk << "\npad_token = " << hp.pad_token
    << "\nimage_token = " << hp.image_token << "\nvideo_token = " << hp.video_token
    << "\nvit_layers = " << hp.vit_layers << "\nvit_hidden = " << hp.vit_hidden << "\nvit_heads = " << hp.vit_heads
    << "\nvit_ffn = " << hp.vit_ffn << "\nvit_pos_side = " << hp.vit_pos_side << "\n";
  // 17 significant digits are enough for a double to read back as exactly the same value.
  o.precision(17);
  o << "norm_eps = " << double(hp.norm_eps) << "\nrope_theta = " << hp.rope_theta
    << "\nrope_factor = " << hp.rope.factor << "\nrope_original_ctx = " << hp.rope.original_ctx
    << "\nrope_beta_fast = " << hp.rope.beta_fast << "\nrope_beta_slow = " << hp.rope.beta_slow
    << "\nrope_attention_factor = " << hp.rope.attention_factor << "\n";
  return o.str();
}

// Derives all file names from the prefix and returns them; a path stays empty when its file was
// not asked for, which callers use as a test. Existing suffixes must be kept, since
// write_mini_bench spells the resulting names in its configuration.
MiniFiles write_mini_model(const std::string& prefix, const MiniOptions& opt) {
  ZrwWriter base, overlay;
  // Runs before the first write, so options it rejects leave no files behind.
  build_mini_model(opt, base, overlay);
  MiniFiles f;
  f.base = prefix + ".zrw";
  f.shape = prefix + ".shape";
  base.write(f.base);
  if (opt.table_overlay) {
    f.overlay = prefix + "-ngram.zrw";
    overlay.write(f.overlay);
  }
  const std::string text = hparams_to_text(opt.hp);
  write_file(f.shape, Bytes(text.begin(), text.end()));
  if (opt.vision) {
    ZrwWriter tower;
    // The tower is written twice from the same shape and seed, once in the engine's own container
    // and once as GGUF.
    add_mini_tower(tower, opt.hp, opt.seed);
    f.vision = prefix + "-vision.zrw";
    tower.write(f.vision);
    f.mmproj = prefix + "-mmproj.gguf";
    write_mini_tower_gguf(f.mmproj, opt.hp, opt.seed);
  }
  return f;
}

}  // namespace tolvex::tools
