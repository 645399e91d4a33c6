/*
 * Builds the model's shape record and checks it. Parsing starts from the production values,
 * overwrites the fields a text names, confirms that the required keys were present and then
 * validates the result as a whole. The key tables drive both the parser and the range checks, so
 * an integer field added to its table gets both. hparams() runs this path at most once
 * successfully and then hands out the same mutable record to every caller.
 */
#include "core/hparams.h"

#include "platform/env.h"
#include "platform/file_io.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvex {

ModelHparams production_hparams() { return ModelHparams{}; }

namespace {

// One integer key of a shape file: its spelling, the member it sets and its largest allowed value.
// The member pointer lets one loop read or write any field, since hp.*k.field binds as
// hp.*(k.field). A required key must appear in the text even when its value equals the default.
struct IntKey {
  const char* name;
  int32_t ModelHparams::*field;
  bool required;
  int32_t max;
};

// Upper bounds keep every product of two or three fields far inside 64 bits
// and every single size inside the 32-bit ints that kernels take.
constexpr int32_t kMaxDim = 1 << 20;

// rope_original_ctx is missing here because a pointer to a ModelHparams member cannot reach inside
// the nested rope record; the parser and the validator handle it separately.
const IntKey kIntKeys[] = {
    {"n_layers", &ModelHparams::n_layers, true, 4096},
    {"hidden", &ModelHparams::hidden, true, kMaxDim},
    {"hc_streams", &ModelHparams::hc_streams, true, 64},
    {"hc_rank", &ModelHparams::hc_rank, true, kMaxDim},
    {"gdn_key_heads", &ModelHparams::gdn_key_heads, true, 4096},
    {"gdn_value_heads", &ModelHparams::gdn_value_heads, true, 4096},
    {"gdn_key_dim", &ModelHparams::gdn_key_dim, true, 4096},
    {"gdn_value_dim", &ModelHparams::gdn_value_dim, true, 4096},
    {"gdn_conv_width", &ModelHparams::gdn_conv_width, true, 64},
    {"qsa_heads", &ModelHparams::qsa_heads, true, 4096},
    {"qsa_kv_heads", &ModelHparams::qsa_kv_heads, true, 4096},
    {"qsa_head_dim", &ModelHparams::qsa_head_dim, true, 4096},
    {"rope_dims", &ModelHparams::rope_dims, true, 4096},
    {"index_heads", &ModelHparams::index_heads, true, 4096},
    {"index_dim", &ModelHparams::index_dim, true, 4096},
    {"n_experts", &ModelHparams::n_experts, true, 65536},
    {"top_k", &ModelHparams::top_k, true, 16},
    {"expert_width", &ModelHparams::expert_width, true, kMaxDim},
    {"ple_heads", &ModelHparams::ple_heads, true, 4096},
    {"index_topk", &ModelHparams::index_topk, false, 1 << 24},
    {"vocab", &ModelHparams::vocab, false, 1 << 30},
    {"pad_token", &ModelHparams::pad_token, false, INT32_MAX},
    {"image_token", &ModelHparams::image_token, false, INT32_MAX},
    {"video_token", &ModelHparams::video_token, false, INT32_MAX},
    {"vit_layers", &ModelHparams::vit_layers, false, 1024},
    {"vit_hidden", &ModelHparams::vit_hidden, false, 16384},
    {"vit_heads", &ModelHparams::vit_heads, false, 1024},
    {"vit_ffn", &ModelHparams::vit_ffn, false, 65536},
    {"vit_pos_side", &ModelHparams::vit_pos_side, false, 1024},
};

enum class DoubleKind { Positive, Finite };
struct DoubleKey {
  const char* name;
  // A function instead of a member pointer, so that fields of the nested rope record can be
  // reached too.
  double* (*field)(ModelHparams&);
  DoubleKind kind;
};

const DoubleKey kDoubleKeys[] = {
    {"rope_theta", [](ModelHparams& h) { return &h.rope_theta; }, DoubleKind::Positive},
    {"rope_factor", [](ModelHparams& h) { return &h.rope.factor; }, DoubleKind::Positive},
    {"rope_beta_fast", [](ModelHparams& h) { return &h.rope.beta_fast; }, DoubleKind::Finite},
    {"rope_beta_slow", [](ModelHparams& h) { return &h.rope.beta_slow; }, DoubleKind::Finite},
    {"rope_attention_factor", [](ModelHparams& h) { return &h.rope.attention_factor; },
     DoubleKind::Finite},
};

// Returns a view into the caller's text, empty when there is nothing but white space. Stripping
// the carriage return lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

[[noreturn]] void fail(const std::string& origin, int line, const std::string& what) {
  throw std::runtime_error("model shape " + origin + ":" + std::to_string(line) + ": " + what);
}

// The whole value must be one number (an optional leading '+' allowed).
template <class T>
std::optional<T> parse_number(std::string_view v) {
  T x{};
  const char* b = v.data();
  const char* e = b + v.size();
  // std::from_chars refuses a leading plus, so it is skipped here. The test on r.ptr below rejects
  // trailing characters, so "12x" is no number, and a value out of range for T sets r.ec.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, x);
  if (r.ec != std::errc() || r.ptr != e || b == e) return std::nullopt;
  return x;
}

[[noreturn]] void bad_shape(const std::string& what) {
  throw std::runtime_error("model shape: " + what);
}

}  // namespace

// Throws at the first broken relation, so the order matters: the loop proves every table field
// positive before any of them serves as a divisor below.
void hparams_validate(const ModelHparams& hp) {
  for (const auto& k : kIntKeys) {
    int32_t v = hp.*k.field;
    if (v <= 0) bad_shape(std::string(k.name) + " must be positive (got " + std::to_string(v) + ")");
    if (v > k.max)
      bad_shape(std::string(k.name) + " must be at most " + std::to_string(k.max) + " (got " +
                std::to_string(v) + ")");
  }
  // Layers come in groups of three gdn and one qsa, and n_qsa() and n_gdn() divide on that basis:
  // 48 layers give 12 and 36.
  if (hp.n_layers % 4 != 0)
    bad_shape("n_layers must be a multiple of 4 (got " + std::to_string(hp.n_layers) + ")");
  // Embedding gathers convert one 32-column group per thread of one 128-thread block.
  if (hp.hidden % 32 != 0 || hp.hidden > 4096)
    bad_shape("hidden must be a multiple of 32 and at most 4096 (got " + std::to_string(hp.hidden) + ")");
  if (hp.hidden % hp.ple_heads != 0)
    bad_shape("hidden must be a multiple of ple_heads (got " + std::to_string(hp.hidden) + " and " +
              std::to_string(hp.ple_heads) + ")");
  // Parts of the model that are fixed whatever the shape: the PLE hash has
  // exactly 16 heads (8 bigram, 8 trigram), the token's embedding is copied
  // into 4 hyper-connection streams, a cos/sin row holds 32 rotary pairs.
  if (hp.ple_heads != 16) bad_shape("ple_heads must be 16 (got " + std::to_string(hp.ple_heads) + ")");
  if (hp.hc_streams != 4) bad_shape("hc_streams must be 4 (got " + std::to_string(hp.hc_streams) + ")");
  if (hp.rope_dims > 64) bad_shape("rope_dims must be at most 64 (got " + std::to_string(hp.rope_dims) + ")");
  if (hp.gdn_value_heads % hp.gdn_key_heads != 0)
    bad_shape("gdn_value_heads must be a multiple of gdn_key_heads");
  if (hp.qsa_heads % hp.qsa_kv_heads != 0) bad_shape("qsa_heads must be a multiple of qsa_kv_heads");
  if (hp.rope_dims % 2 != 0) bad_shape("rope_dims must be even");
  if (hp.rope_dims > hp.qsa_head_dim || hp.rope_dims > hp.index_dim)
    bad_shape("rope_dims must not exceed qsa_head_dim or index_dim");
  if (hp.top_k > hp.n_experts) bad_shape("top_k must not exceed n_experts");
  // Column counts of the quantised formats hold whole 32-column scale groups.
  struct Cols { const char* what; int64_t v; } cols[] = {
      {"expert_width", hp.expert_width},
      {"hc_rank", hp.hc_rank},
      {"gdn_value_heads * gdn_value_dim", hp.gdn_z()},
      {"qsa_heads * qsa_head_dim", hp.qsa_attn_width()},
  };
  // The production shape passes with 640, 320, 48 * 128 = 6144 and 24 * 256 = 6144.
  for (const auto& c : cols)
    if (c.v % 32 != 0)
      bad_shape(std::string(c.what) + " must be a multiple of 32 (got " + std::to_string(c.v) + ")");
  // The tower's rotary step pairs channel j with j + head_dim / 2 and gives
  // each half head_dim / 4 frequencies (rows, then columns).
  if (hp.vit_hidden % hp.vit_heads != 0) bad_shape("vit_hidden must be a multiple of vit_heads");
  if (hp.vit_head_dim() % 4 != 0)
    bad_shape("vit_hidden / vit_heads must be a multiple of 4 (got " + std::to_string(hp.vit_head_dim()) + ")");
  // The negated comparison also catches NaN, and isfinite catches infinity, which std::from_chars
  // accepts as text. A norm_eps too small for a float, such as 1e-60, has become 0 by now and is
  // refused as well.
  if (!(hp.norm_eps > 0.0f) || !std::isfinite(hp.norm_eps)) bad_shape("norm_eps must be positive");
  if (!(hp.rope_theta > 0.0) || !std::isfinite(hp.rope_theta)) bad_shape("rope_theta must be positive");
  if (!(hp.rope.factor > 0.0) || !std::isfinite(hp.rope.factor)) bad_shape("rope_factor must be positive");
  if (hp.rope.original_ctx <= 0) bad_shape("rope_original_ctx must be positive");
  // These need only be finite: an attention_factor of 0 or less is a valid request to derive it
  // from factor.
  if (!std::isfinite(hp.rope.beta_fast) || !std::isfinite(hp.rope.beta_slow) ||
      !std::isfinite(hp.rope.attention_factor))
    bad_shape("rope values must be finite");
}

// Optional keys left out keep their production values. Malformed lines fail with their line
// number, while missing keys and broken relations are found after the last line and name only the
// origin.
ModelHparams hparams_from_text(std::string_view text, const std::string& origin) {
  ModelHparams hp = production_hparams();
  std::vector<std::string> seen;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, so substr takes the rest of the text and the next
    // statement empties it, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    line = trim(line);
    // Only a whole line can be a comment: in "hidden = 64 # note" the value is "64 # note", which
    // fails as a number.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(origin, line_no, "expected key = value");
    std::string key(trim(line.substr(0, eq)));
    std::string_view val = trim(line.substr(eq + 1));
    if (key.empty()) fail(origin, line_no, "expected key = value");
    // A repeated key is refused even with the same value, so the order of lines never decides a
    // result. The list also serves the vocab and required-key checks after the loop.
    for (const auto& s : seen)
      if (s == key) fail(origin, line_no, "key '" + key + "' given twice");
    seen.push_back(key);
    if (val.empty()) fail(origin, line_no, "no value for '" + key + "'");
    bool known = false;
    for (const auto& k : kIntKeys) {
      if (key != k.name) continue;
      // Parsing in 64 bits and then narrowing gives 3000000000 the same message as text that is no
      // integer. The key's own limits are left to hparams_validate.
      auto v = parse_number<int64_t>(val);
      if (!v || *v < INT32_MIN || *v > INT32_MAX)
        fail(origin, line_no, "'" + key + "' needs an integer, got '" + std::string(val) + "'");
      hp.*k.field = int32_t(*v);
      known = true;
    }
    if (key == "rope_original_ctx") {
      auto v = parse_number<int64_t>(val);
      if (!v || *v < INT32_MIN || *v > INT32_MAX)
        fail(origin, line_no, "'" + key + "' needs an integer, got '" + std::string(val) + "'");
      hp.rope.original_ctx = int32_t(*v);
      known = true;
    }
    if (key == "norm_eps") {
      auto v = parse_number<double>(val);
      if (!v) fail(origin, line_no, "'" + key + "' needs a number, got '" + std::string(val) + "'");
      hp.norm_eps = float(*v);
      known = true;
    }
    for (const auto& k : kDoubleKeys) {
      if (key != k.name) continue;
      auto v = parse_number<double>(val);
      if (!v) fail(origin, line_no, "'" + key + "' needs a number, got '" + std::string(val) + "'");
      *k.field(hp) = *v;
      known = true;
    }
    if (!known) fail(origin, line_no, "unknown key '" + key + "'");
  }
  // hp.vocab holds a default even when the file is silent, so only the list of seen keys can tell
  // whether a vocab was given; otherwise shape_vocab stays 0.
  for (const auto& s : seen)
    if (s == "vocab") hp.shape_vocab = hp.vocab;
  for (const auto& k : kIntKeys) {
    if (!k.required) continue;
    bool given = false;
    for (const auto& s : seen) given = given || s == k.name;
    if (!given) throw std::runtime_error("model shape " + origin + ": missing key '" + k.name + "'");
  }
  // A broken relation may involve several keys, so the message gains the origin but no line
  // number.
  try {
    hparams_validate(hp);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " in " + origin);
  }
  return hp;
}

ModelHparams hparams_from_file(const std::string& path) {
  // Only a regular file: a FIFO would hold start-up in open.
  os::File f;
  if (!os::open_read(path, os::ReadMode::buffered, f)) throw std::runtime_error("model shape: cannot open " + path);
  std::string text;
  if (!os::read_all(f, text)) throw std::runtime_error("model shape: cannot read " + path);
  return hparams_from_text(text, path);
}

// Callers share one record by reference, so a change made through it is seen by every later
// reader. An empty TOLVEX_MODEL_SHAPE counts as unset.
ModelHparams& hparams() {
  // A throwing initialiser leaves the record unset, so the next call retries.
  static ModelHparams record = [] {
    const char* path = os::env_value("TOLVEX_MODEL_SHAPE");
    return (path && *path) ? hparams_from_file(path) : production_hparams();
  }();
  return record;
}

}  // namespace tolvex
