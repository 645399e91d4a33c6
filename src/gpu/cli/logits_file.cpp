#include "cli/logits_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/text.h"

namespace tolvex {

// The file is little-endian and rows are written and read as they lie in
// memory.
static_assert(std::endian::native == std::endian::little, "logits files are read in host byte order");

namespace {

float load_f32(const uint16_t* words) {
  float v;
  std::memcpy(&v, words, sizeof v);
  return v;
}

void store_f32(uint16_t* words, float v) { std::memcpy(words, &v, sizeof v); }

// Bytes left in the file after the current offset, or -1 when the file is
// not a regular file (its size is then unknown).
int64_t bytes_left(FILE* f) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const long at = std::ftell(f);
  if (at < 0) return -1;
  return int64_t(st.st_size) - int64_t(at);
}

}  // namespace

double logits_row_encode(const float* x, int32_t V, int32_t target, uint16_t* row) {
  float hi = x[0], lo0 = x[0];
  for (int32_t i = 1; i < V; ++i) {
    hi = std::max(hi, x[i]);
    lo0 = std::min(lo0, x[i]);
  }
  // Everything more than 16 nats below the top is stored as "at or below
  // min_log_prob": 16 bits then cover the part of the range that matters.
  const float lo = std::max(hi - 16.0f, lo0);
  double s = 0;
  for (int32_t i = 0; i < V; ++i) s += static_cast<double>(std::exp(x[i] - hi));
  const float L = static_cast<float>(std::log(s));
  const float scale = (hi - lo) / 65535.0f;
  const float min_log_prob = lo - hi - L;
  store_f32(row, scale);
  store_f32(row + 2, min_log_prob);
  uint16_t* q = row + 4;
  if (scale == 0.0f) {
    std::fill(q, q + V, uint16_t(0));
  } else {
    const float inv = 1.0f / scale;
    for (int32_t i = 0; i < V; ++i) {
      if (x[i] <= lo) {
        q[i] = 0;
        continue;
      }
      // nearbyint in the default rounding mode: nearest, ties to even.
      const float v = std::nearbyint((x[i] - lo) * inv);
      q[i] = v >= 65535.0f ? uint16_t(65535) : v >= 0.0f ? static_cast<uint16_t>(v) : uint16_t(0);
    }
  }
  if (V % 2 != 0) q[V] = 0;
  const float nll = hi + L - x[target];
  return static_cast<double>(nll);
}

float logits_row_scale(const uint16_t* row) { return load_f32(row); }
float logits_row_min_log_prob(const uint16_t* row) { return load_f32(row + 2); }

void logits_row_decode(const uint16_t* row, int32_t V, float* logp) {
  const float scale = logits_row_scale(row), min_log_prob = logits_row_min_log_prob(row);
  const uint16_t* q = row + 4;
  for (int32_t i = 0; i < V; ++i) logp[i] = static_cast<float>(q[i]) * scale + min_log_prob;
}

KldRowStats kld_compare_row(const float* x, const uint16_t* row, int32_t V, int32_t target) {
  int32_t m_arg = 0;
  for (int32_t i = 1; i < V; ++i)
    if (x[i] > x[m_arg]) m_arg = i;
  const float hi = x[m_arg];
  double s = 0;
  for (int32_t i = 0; i < V; ++i) s += static_cast<double>(std::exp(x[i] - hi));
  const float lse = static_cast<float>(std::log(s) + static_cast<double>(hi));

  const float scale = logits_row_scale(row), min_log_prob = logits_row_min_log_prob(row);
  const uint16_t* q = row + 4;
  int32_t b_arg = 0;
  float b_max = 0;
  double kld = 0;
  for (int32_t i = 0; i < V; ++i) {
    const float b = static_cast<float>(q[i]) * scale + min_log_prob;
    if (i == 0 || b > b_max) {
      b_max = b;
      b_arg = i;
    }
    if (b > -16.0f) {
      const float model_logp = x[i] - lse;
      const float term = (b - model_logp) * std::exp(b);
      kld += static_cast<double>(term);
    }
  }
  const float b_t = static_cast<float>(q[target]) * scale + min_log_prob;
  KldRowStats r;
  r.nll_model = lse - x[target];
  r.nll_base = -b_t;
  r.dp = std::exp(-r.nll_model) - std::exp(b_t);
  r.kld = kld;
  r.same_top = m_arg == b_arg ? 1 : 0;
  return r;
}

// ---------------------------------------------------------------- reading

namespace {

// The refusal for a base file that cannot be opened at all: a missing file is
// said to be missing, not to be of the wrong kind.
std::string open_failure(const std::string& path, int err) {
  if (err == ENOENT) return strprintf("kld: %s does not exist\n", path.c_str());
  return strprintf("kld: %s cannot be read: %s\n", path.c_str(), std::strerror(err));
}

// The refusal of a base path that is or leads to no regular file. A pipe
// (a FIFO, a shell's <(...) as /dev/fd/N) would hold the open until a writer
// came, and the file is read twice, once before the weights load and again
// by the comparison, which a stream cannot give; a device never ends.
std::string not_regular_failure(const std::string& path) {
  return strprintf("kld: %s cannot be read: %s, not a regular file\n", path.c_str(),
                   os::special_file_text(path).c_str());
}

// Opens a base file for reading: a regular file only, refused without
// waiting on it otherwise. Null with the refusal line in `message`.
FILE* open_base_file(const std::string& path, std::string& message) {
  os::File file;
  if (!os::open_read(path, os::ReadMode::buffered, file)) {
    const int err = os::last_error();
    message = err == EINVAL ? not_regular_failure(path) : open_failure(path, err);
    return nullptr;
  }
  FILE* f = os::open_stream(file, "rb");
  if (!f) message = open_failure(path, os::last_error());
  return f;
}

}  // namespace

int logits_file_precheck(const std::string& path, std::string& message) {
  FILE* f = open_base_file(path, message);
  if (!f) return 2;
  char magic[8];
  LogitsHeader h;
  const bool header = f && std::fread(magic, 1, 8, f) == 8 && std::fread(&h.n_ctx, 4, 1, f) == 1 &&
                      std::fread(&h.n_vocab, 4, 1, f) == 1 && std::fread(&h.n_chunk, 4, 1, f) == 1 &&
                      std::memcmp(magic, kLogitsMagic, 8) == 0;
  int status = 0;
  if (!header) {
    message = strprintf("kld: %s is not a llama.cpp logits file\n", path.c_str());
    status = 2;
  } else {
    const uint64_t count = h.n_chunk > 0 ? uint64_t(h.n_ctx) * uint64_t(h.n_chunk) : 0;
    const int64_t left = bytes_left(f);
    if (left >= 0 && count > uint64_t(left) / 4) {
      message = strprintf("kld: truncated token block in %s\n", path.c_str());
      status = 2;
    }
  }
  if (f) std::fclose(f);
  return status;
}

LogitsFileReader::~LogitsFileReader() {
  if (f_) std::fclose(f_);
}

int LogitsFileReader::open(const std::string& path, int32_t model_vocab, std::string& message) {
  if (f_) std::fclose(f_);
  tokens_.clear();
  f_ = open_base_file(path, message);
  if (!f_) return 2;
  char magic[8];
  if (std::fread(magic, 1, 8, f_) != 8 || std::fread(&header_.n_ctx, 4, 1, f_) != 1 ||
      std::fread(&header_.n_vocab, 4, 1, f_) != 1 || std::fread(&header_.n_chunk, 4, 1, f_) != 1 ||
      std::memcmp(magic, kLogitsMagic, 8) != 0) {
    message = strprintf("kld: %s is not a llama.cpp logits file\n", path.c_str());
    return 2;
  }
  if (header_.n_vocab != model_vocab) {
    message = strprintf("kld: base n_vocab %d != model %d\n", header_.n_vocab, model_vocab);
    return 2;
  }
  // A header without chunks has no token block (the chunk count is refused
  // later, with the other limits of the chunk geometry).
  const uint64_t count = header_.n_chunk > 0 ? uint64_t(header_.n_ctx) * uint64_t(header_.n_chunk) : 0;
  // The header is checked against the file size before its token count is
  // trusted with an allocation: a damaged or hostile header cannot make the
  // reader reserve more memory than the file holds.
  const int64_t left = bytes_left(f_);
  if (left >= 0 && count > uint64_t(left) / 4) {
    message = strprintf("kld: truncated token block in %s\n", path.c_str());
    return 2;
  }
  // Read in bounded steps, so that a file that shrinks while it is read
  // also grows the list only as far as it really holds ids.
  constexpr uint64_t kStep = uint64_t(1) << 20;
  while (tokens_.size() < count) {
    const size_t at = tokens_.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStep, count - at));
    tokens_.resize(at + n);
    if (std::fread(tokens_.data() + at, 4, n, f_) != n) {
      tokens_.clear();
      message = strprintf("kld: truncated token block in %s\n", path.c_str());
      return 2;
    }
  }
  return 0;
}

bool LogitsFileReader::read_rows(uint16_t* dst, size_t words) {
  return f_ && std::fread(dst, 2, words, f_) == words;
}

// ---------------------------------------------------------------- writing

void LogitsFileWriter::write_header(const LogitsHeader& h, const int32_t* tokens, size_t count) {
  uint8_t head[kLogitsHeaderBytes];
  std::memcpy(head, kLogitsMagic, 8);
  std::memcpy(head + 8, &h.n_ctx, 4);
  std::memcpy(head + 12, &h.n_vocab, 4);
  std::memcpy(head + 16, &h.n_chunk, 4);
  save_.write(head, sizeof head);
  save_.write(tokens, count * 4);
}

void LogitsFileWriter::write_rows(const uint16_t* words, size_t count) { save_.write(words, count * 2); }

int logits_save_precheck(const std::string& path, std::string& message) {
  std::string reason;
  if (save_precheck(path, reason)) return 0;
  message = strprintf("kld: write to %s failed: %s\n", path.c_str(), reason.c_str());
  return 1;
}

}  // namespace tolvex
