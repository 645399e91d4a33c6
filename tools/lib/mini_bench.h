// A ready folder for `tolvex-bench` on a miniature model: the model files,
// a service.conf, token files under data/qsa-oracle and a byte-level
// tokenizer.json whose chat markers are added tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mini_model.h"

namespace tolvex::tools {

struct MiniBenchOptions {
  MiniOptions model;  // the miniature (model.mtp: with the draft head)
  // Token files: stem -> ids, written one line of comma-separated ids each.
  std::vector<std::pair<std::string, std::vector<int32_t>>> token_files = {
      {"1", {}}, {"2", {}}, {"10", {}}};
  int32_t max_context = 256;
  int32_t prefill_repeats = 2;
  int32_t decode_repeats = 1;
  int32_t decode_tokens = 16;
  bool tokenizer = true;  // write tokenizer/tokenizer.json and TOKENIZER_DIR
};

struct MiniBenchFiles {
  MiniFiles model;       // under <dir>/mini
  std::string conf;      // <dir>/service.conf
  std::string tokenizer; // <dir>/tokenizer (empty when not written)
};

// The byte-level symbol of a byte (bytes that are not printable stand for
// code points from 256 on, in byte order).
std::string byte_level_symbol(uint8_t b);
// A tokenizer.json with the 256 single-byte tokens (id = byte), no merges,
// and the added tokens "<|endoftext|>", "<|im_start|>", "<|im_end|>" as ids
// 256, 257, 258.
std::string byte_level_tokenizer_json();

// Writes everything into `dir` (created). Token files given without ids get
// a deterministic run of ids within the vocabulary, of 8 x their position
// + 24 ids.
MiniBenchFiles write_mini_bench(const std::string& dir, const MiniBenchOptions& opt);

}  // namespace tolvex::tools
