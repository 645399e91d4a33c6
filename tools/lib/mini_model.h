// Miniature models: a complete set of the tensors the engine reads, for any
// shape that `hparams_validate` accepts, in a chosen mix of formats, with
// random weights that are deterministic from a seed.
//
// Weights are scaled so that activations keep a sane range through every
// layer: projections have unit gain (uniform values of variance 1/cols),
// zero-centred norm weights sit near 0 (applied as 1 + w), the gdn decay
// parameters give gates between about 0.3 and 0.9 per step, and the
// injection weights stay near 0 (applied as 2*sigmoid(w/4) ~ 1).
#pragma once

#include <cstdint>
#include <string>

#include "core/hparams.h"
#include "zrw_writer.h"

namespace tolvex::tools {

enum class DenseFormat { Bf16, Q8g32 };
enum class ExpertFormat { Q4cp, I4r };
enum class TableFormat { Fp8, Iq4nl };

struct MiniOptions {
  ModelHparams hp;  // the shape (vocab included)
  uint64_t seed = 1;
  DenseFormat dense = DenseFormat::Bf16;
  // Dense projections as the v2 formats: ht where both dims are on the 128
  // grid, q6g64 elsewhere when the columns allow it.
  bool v2 = false;
  ExpertFormat experts = ExpertFormat::Q4cp;
  TableFormat table = TableFormat::Fp8;
  bool table_overlay = false;  // the n-gram table in its own container
  bool mtp = true;             // the 31 tensors of the MTP draft head
  // lm_head all zeros: every row's logits are 0, so the main model and the
  // draft head (which shares lm_head) both choose id 0 and sample from the
  // same uniform distribution: every draft is accepted (a head that agrees
  // with the model, as a trained one mostly does).
  bool agreeing_head = false;
  int32_t ngram_rows_per_head = 64;
  // A vision tower for the shape's vit_ sizes, as <prefix>-vision.zrw and
  // the equivalent <prefix>-mmproj.gguf.
  bool vision = false;
};

struct MiniFiles {
  std::string base;     // <prefix>.zrw
  std::string overlay;  // <prefix>-ngram.zrw, or "" when the table is in the base
  std::string shape;    // <prefix>.shape, the shape file for TOLVEX_MODEL_SHAPE
  std::string vision;   // <prefix>-vision.zrw, or "" without a tower
  std::string mmproj;   // <prefix>-mmproj.gguf, or "" without a tower
};

// Builds the containers in memory (the overlay writer stays empty unless the
// table goes there).
void build_mini_model(const MiniOptions& opt, ZrwWriter& base, ZrwWriter& overlay);

// Writes the containers and the shape file next to `prefix`.
MiniFiles write_mini_model(const std::string& prefix, const MiniOptions& opt);

// The miniature shape, defined here once: 4 layers, hidden 512 in 4 streams
// (rank 64), gdn 2 key and 6 value heads of 128, attention 6 query and 2 KV
// heads of 128, 16 experts of width 128 (top 10, as in production), 8 selected
// indexer groups (sparse from position 35), vocabulary 1,024. Every dimension a
// format or kernel route needs is on the 128 grid, and the products' shapes
// differ from each other (hidden 512, gdn z 768, conv channels 1,280, q rows
// 1,536, streams 2,048), so each takes its own route as in production.
ModelHparams mini_default_hparams();

// For a miniature with a vision tower: the image and video placeholders keep
// their production distance from the end of the vocabulary (the production
// ids lie far outside a miniature's), so a prompt can carry them; ids that
// already lie inside the vocabulary stay. The padding id is never an
// embedding row and stays.
void mini_placeholders_in_vocab(ModelHparams& hp);

// The shape file text that selects `hp` (every key hparams_from_text takes).
std::string hparams_to_text(const ModelHparams& hp);

// The PLE hash parameters the writer uses for a shape: three multipliers and
// the row count and first row of each of the J heads.
struct PleParams {
  int64_t mult[3];
  int64_t mod[16];
  int64_t off[16];
  int64_t rows;  // table rows: sum of mod
};
PleParams mini_ple_params(const MiniOptions& opt);

}  // namespace tolvex::tools
