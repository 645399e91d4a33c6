/*
 * Lays out a complete benchmark folder around a generated miniature model. write_mini_bench writes
 * the model first, because its result decides the configuration's table entry, then the token
 * files, the optional tokenizer and finally the configuration. The configuration names files
 * relative to the folder, while the returned paths are absolute.
 */
#include "mini_bench.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tolvex::tools {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Leaves out 0-32, 127-160 and 173, 68 bytes in all, which need substitute code points.
bool printable(uint32_t b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

}  // namespace

// Space, 32, has 32 unprintable bytes before it, so it becomes 256 + 32 = 288, encoded as C4 A0.
// The highest result is 323, so two UTF-8 bytes are enough.
std::string byte_level_symbol(uint8_t b) {
  uint32_t cp = b;
  if (!printable(b)) {
    uint32_t n = 0;
    for (uint32_t x = 0; x < b; ++x)
      if (!printable(x)) ++n;
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s.push_back(char(cp));
  } else {
    s.push_back(char(0xC0 | (cp >> 6)));
    s.push_back(char(0x80 | (cp & 0x3F)));
  }
  return s;
}

std::string byte_level_tokenizer_json() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_level_symbol(uint8_t(b))] = b;
  nlohmann::json added = nlohmann::json::array();
  int id = 256;
  for (const char* t : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"})
    added.push_back({{"id", id++}, {"content", t}, {"special", true}, {"normalized", false}});
  const nlohmann::json doc = {{"version", "1.0"},
                              {"added_tokens", added},
                              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  return doc.dump(1);
}

MiniBenchFiles write_mini_bench(const std::string& dir_text, const MiniBenchOptions& opt) {
  const fs::path dir = fs::absolute(dir_text);
  fs::create_directories(dir / "data" / "qsa-oracle");
  MiniBenchFiles f;
  // The prefix mini has to agree with the file names spelled out in the configuration below.
  f.model = write_mini_model((dir / "mini").string(), opt.model);
  f.conf = (dir / "service.conf").string();

  const int32_t vocab = opt.model.hp.vocab;
  for (size_t i = 0; i < opt.token_files.size(); ++i) {
    std::vector<int32_t> ids = opt.token_files[i].second;
    // The first file gets 24 ids starting 1, 38, 75; the second gets 32 starting at 12, all
    // reduced modulo the vocabulary.
    if (ids.empty())
      for (int32_t k = 0; k < int32_t(8 * i + 24); ++k) ids.push_back(int32_t((k * 37 + 11 * i + 1) % vocab));
    std::string line;
    for (size_t k = 0; k < ids.size(); ++k) line += (k ? "," : "") + std::to_string(ids[k]);
    put(dir / "data" / "qsa-oracle" / (opt.token_files[i].first + ".tokens"), line + "\n");
  }

  std::string conf =
      "# tolvex-bench on a miniature model (written by tvx-mkbench).\n"
      "# Relative paths count from this file's folder.\n"
      "MODEL_FILE = mini.zrw\n";
  conf += "OVERLAY_FILE =\n";
  // The table has a file of its own only if the model was written with an overlay; otherwise the
  // key stays empty.
  conf += f.model.overlay.empty() ? "NGRAM_FILE =\n" : "NGRAM_FILE = mini-ngram.zrw\n";
  conf += "MAX_CONTEXT = " + std::to_string(opt.max_context) + "\n";
  conf += "BENCH_PREFILL_REPEATS = " + std::to_string(opt.prefill_repeats) + "\n";
  conf += "BENCH_DECODE_REPEATS = " + std::to_string(opt.decode_repeats) + "\n";
  conf += "BENCH_DECODE_TOKENS = " + std::to_string(opt.decode_tokens) + "\n";
  conf += "MTP_GAMMA = 4\n";
  if (opt.tokenizer) {
    fs::create_directories(dir / "tokenizer");
    put(dir / "tokenizer" / "tokenizer.json", byte_level_tokenizer_json());
    f.tokenizer = (dir / "tokenizer").string();
    conf += "TOKENIZER_DIR = tokenizer\n";
  }
  put(f.conf, conf);
  return f;
}

}  // namespace tolvex::tools
