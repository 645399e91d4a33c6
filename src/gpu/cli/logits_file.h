// The llama.cpp logits file (the reference file of llama.cpp's KL-divergence
// mode), little-endian:
//
//   offset 0   8 bytes  magic "_logits_"
//   offset 8   u32      n_ctx   tokens per chunk
//   offset 12  i32      n_vocab
//   offset 16  i32      n_chunk
//   offset 20  i32 x n_ctx x n_chunk  token ids, chunk after chunk
//   then, per chunk, R = n_ctx - 1 - n_ctx/2 rows of W16 u16 words
//
// Row i of a chunk is the distribution after chunk position n_ctx/2 + i. A row
// is f32 scale, f32 min_log_prob, one u16 per vocabulary entry, and one u16 of
// padding (0) for an odd vocabulary: W16 = 2 * floor((n_vocab + 1) / 2) + 4.
// A stored q decodes to the log-probability q * scale + min_log_prob; q = 0
// stands for anything at or below min_log_prob.
//
// Also the two per-row jobs of the KL-divergence mode, as pure functions:
// encoding a logits row into a stored row, and comparing a logits row with a
// stored one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/guarded_save.h"

namespace tolvex {

constexpr char kLogitsMagic[9] = "_logits_";  // 8 bytes in the file, no terminator
constexpr int64_t kLogitsHeaderBytes = 20;

// u16 words of one stored row.
inline int64_t logits_row_words(int32_t n_vocab) { return 2 * ((int64_t(n_vocab) + 1) / 2) + 4; }
// The first scored position of a chunk and the rows stored per chunk.
inline int64_t logits_first_row(uint32_t n_ctx) { return int64_t(n_ctx / 2); }
inline int64_t logits_rows_per_chunk(uint32_t n_ctx) { return int64_t(n_ctx) - 1 - int64_t(n_ctx / 2); }

struct LogitsHeader {
  uint32_t n_ctx = 0;
  int32_t n_vocab = 0;
  int32_t n_chunk = 0;
};

// Encodes the logits row `x` (V values) into `row` (logits_row_words(V)
// words) and returns the NLL of `target` (log-sum-exp minus its logit, formed
// in f32). Values more than 16 below the row's maximum are stored as 0; the
// other ones spread over 0 .. 65535 with ties to even.
double logits_row_encode(const float* x, int32_t V, int32_t target, uint16_t* row);

// The stored row's scale and min_log_prob.
float logits_row_scale(const uint16_t* row);
float logits_row_min_log_prob(const uint16_t* row);
// Log-probabilities of a stored row (V values).
void logits_row_decode(const uint16_t* row, int32_t V, float* logp);

struct KldRowStats {
  float nll_model = 0;
  float nll_base = 0;
  float dp = 0;  // the target's probability under the model minus under the base
  double kld = 0;
  uint8_t same_top = 0;
};

// Compares the model's logits row `x` with the stored base row for `target`.
KldRowStats kld_compare_row(const float* x, const uint16_t* row, int32_t V, int32_t target);

// The checks of a base file that need no model: a regular file (anything
// else is refused without waiting on it), its header (magic) and a token
// block as long as the header promises. 0, or 2 with
// the refusal line of `LogitsFileReader::open` in `message`. Run before the
// weights load, so that a wrong path is reported at once.
int logits_file_precheck(const std::string& path, std::string& message);

// A base file open for reading, checked against its size before anything is
// allocated from its header.
class LogitsFileReader {
 public:
  LogitsFileReader() = default;
  LogitsFileReader(const LogitsFileReader&) = delete;
  LogitsFileReader& operator=(const LogitsFileReader&) = delete;
  ~LogitsFileReader();

  // Opens `path`, reads the header and the whole token block. 0 on success;
  // else 2 with the refusal line in `message`:
  //   "kld: %s does not exist\n"                  no such file
  //   "kld: %s cannot be read: %s\n"              any other open failure (the system's reason, or
  //                                               "it is a pipe, not a regular file", "it leads to a
  //                                               pipe, ..." for a link such as /dev/fd/N: a FIFO, a
  //                                               socket or a device is refused without waiting on it)
  //   "kld: %s is not a llama.cpp logits file\n"  short header, bad magic
  //   "kld: base n_vocab %d != model %d\n"
  //   "kld: truncated token block in %s\n"        fewer token bytes than the header promises
  // A header with no chunks (n_chunk <= 0) has an empty token block.
  int open(const std::string& path, int32_t model_vocab, std::string& message);
  const LogitsHeader& header() const { return header_; }
  std::vector<int32_t>& tokens() { return tokens_; }
  // The next `words` u16 words of rows; false on a short read.
  bool read_rows(uint16_t* dst, size_t words);

 private:
  FILE* f_ = nullptr;
  LogitsHeader header_;
  std::vector<int32_t> tokens_;
};

// A logits file being written, as a guarded save (cli/guarded_save.h): to a
// temporary file beside it, renamed to the name when complete; a path that
// is a symbolic link saves to the file the link leads to; an existing file
// keeps its permissions (and its owner), and one this process may not write
// or replace is refused.
class LogitsFileWriter {
 public:
  LogitsFileWriter() = default;
  LogitsFileWriter(const LogitsFileWriter&) = delete;
  LogitsFileWriter& operator=(const LogitsFileWriter&) = delete;

  // Creates the temporary file; false when it cannot be created, when the
  // file may not be written or replaced, or when the path is or leads to a
  // folder or anything else but a regular file (a rename could never put the
  // file there, or would replace a device, a pipe or a socket).
  bool create(const std::string& path) { return save_.create(path); }
  bool is_open() const { return save_.is_open(); }
  void write_header(const LogitsHeader& h, const int32_t* tokens, size_t count);
  void write_rows(const uint16_t* words, size_t count);
  // Closes the file and gives it its name; false when any write, the close
  // or the rename failed (the temporary file is then removed).
  bool close() { return save_.close(); }
  // Why the last create() or close() failed: the system's reason.
  const std::string& error() const { return save_.error(); }

 private:
  GuardedSave save_;
};

// The check a save path gets before the weights load: the temporary file
// can be created beside it (and is removed again). 0, or 1 with the line
// "kld: write to %s failed: <reason>\n" in `message`.
int logits_save_precheck(const std::string& path, std::string& message);

}  // namespace tolvex
