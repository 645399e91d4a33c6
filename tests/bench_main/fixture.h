// Small helpers for the benchmark-program tests: temporary directories and
// tokenizer.json files written at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);

// The byte-level symbol of one byte, written from the alphabet's rule.
std::string byte_symbol(uint8_t b);
// Every byte of text as its symbol.
std::string to_symbols(const std::string& bytes);

// A byte-level tokenizer file: ids 0..255 are the single-byte symbols (id =
// byte value), then the tokens made by the merges, then the added tokens
// "<|endoftext|>" and "<|im_start|>" and "<|im_end|>" (special) and
// "<tool>" (not special). The merges are learnt greedily from a small
// built-in corpus (most frequent pair first, ties by the smaller pair).
struct ByteLevelFile {
  nlohmann::json doc;
  std::vector<std::pair<std::string, std::string>> merges;  // in rank order
  int32_t im_end_id = -1, endoftext_id = -1, im_start_id = -1, tool_id = -1;
};
ByteLevelFile make_byte_level_file(size_t max_merges);

}  // namespace fixture
