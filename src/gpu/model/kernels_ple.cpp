// The PLE block (model/ple.h): host row hashing, fetching and decoding, the
// device kernels and the three forms of the block.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "model/hc.h"
#include "model/ple.h"
#include "platform/hip_check.h"
#include "weights/bind.h"
#include "weights/container.h"
#include "weights/gguf_dequant.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::launch;

// The published IQ4_NL value table, as the device holds it in constant memory.
__constant__ int8_t c_kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

namespace {

constexpr uint32_t kGgufIq4nl = 20;  // GGUF type id of IQ4_NL rows
// A half-float scale in the first 2 bytes, then 16 bytes of two 4-bit indices each: 2 + 16 = 18.
constexpr uint64_t kIq4Block = 18;   // bytes of one 32-value IQ4_NL block

[[noreturn]] void bad_table(const std::string& what) { throw std::runtime_error("PLE n-gram table: " + what); }

// The second addition and remainder bring a negative q into range, since the C++ remainder keeps
// the sign: q = -1 gives slot kPleRingSlots - 1. Taps that reach before position 0 therefore still
// index inside the ring.
inline int ring_slot(int64_t q) { return int(((q % kPleRingSlots) + kPleRingSlots) % kPleRingSlots); }

// Wrapping signed 64-bit product: the multiplication is done on the unsigned
// bits, which is what a two's-complement machine's multiply gives.
inline int64_t wrap_mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

}  // namespace

// ---- host: table rows --------------------------------------------------------

PleRowSource ple_row_source(const PleTable& ple, const ModelHparams& hp, const os::File* disk, int64_t file_offset) {
  // The checks below run once, here, so that the row readers can index the table without testing
  // each access. A table that fails one of them throws.
  if (!ple.table) bad_table("no table");
  const int J = hp.ple_heads;
  if (J < 1 || J > kPleMaxHeads) bad_table(std::to_string(J) + " heads (1 to 16 are supported)");
  const TensorInfo& t = *ple.table;
  PleRowSource s;
  s.ple = &ple;
  s.heads = J;
  s.width = hp.ple_width();
  s.pad_token = hp.pad_token;
  // ple_fetch_rows copies from this pointer when it has no file or no reader.
  s.base = t.data;
  const uint64_t cols = t.ndim ? t.dims[t.ndim - 1] : 0;
  if (cols != uint64_t(s.width))
    bad_table("rows of " + std::to_string(cols) + " values, " + std::to_string(s.width) + " expected");
  if (ple.iq4nl && s.width % 32 != 0)
    bad_table("IQ4_NL rows of " + std::to_string(s.width) + " values are not whole blocks");
  // Bytes from one row to the next, in the mapping and in the file alike. A width of 256 gives 256
  // / 32 * 18 = 144 bytes for IQ4_NL and 256 bytes for fp8, which stores one byte per value.
  s.row_bytes = ple.iq4nl ? uint64_t(s.width) / 32 * kIq4Block : uint64_t(s.width);
  s.table_rows = int64_t(tensor_count(t) / cols);
  // The row count comes from the tensor's shape, so the byte size is compared with it separately;
  // otherwise a copy of the last rows could run past the data.
  if (t.nbytes < uint64_t(s.table_rows) * s.row_bytes)
    bad_table(std::to_string(t.nbytes) + " bytes hold fewer than its " + std::to_string(s.table_rows) + " rows");
  // Every head must be a non-empty range of rows inside the table: the row
  // readers index the table with (v rem mod) + off.
  for (int j = 0; j < J; ++j) {
    const int64_t mod = ple.mod[j], off = ple.off[j];
    if (mod <= 0) bad_table("head " + std::to_string(j) + " has " + std::to_string(mod) + " rows");
    // Written as a subtraction because off + mod could overflow; off is tested first, so
    // table_rows - off is not negative. With 100 rows and off = 60, a mod of 40 passes and 41
    // throws.
    if (off < 0 || off > s.table_rows || mod > s.table_rows - off)
      bad_table("head " + std::to_string(j) + " (offset " + std::to_string(off) + ", " + std::to_string(mod) +
                " rows) reaches past the table's " + std::to_string(s.table_rows) + " rows");
  }
  // IQ4_NL rows carry their own scales and always come from the mapping.
  if (disk && disk->valid() && !ple.iq4nl) {
    if (file_offset < 0) bad_table("negative file offset " + std::to_string(file_offset));
    s.file = disk;
    s.file_offset = file_offset;
  }
  return s;
}

// Row of the table that head j uses for token t0 after t1 and t2. Heads below heads / 2 hash t0
// and t1 only: of 16 heads, 0 to 7 ignore t2 and 8 to 15 mix it in. The result can lie below
// off[j] when v is negative (v = -7, mod = 5, off = 10 gives 8), so callers go through
// ple_token_rows, which tests the range.
int64_t ple_hash(const PleTable& ple, int heads, int j, int64_t t0, int64_t t1, int64_t t2) {
  int64_t v = wrap_mul(ple.mult[0], t0) ^ wrap_mul(ple.mult[1], t1);
  if (j >= heads / 2) v ^= wrap_mul(ple.mult[2], t2);  // the trigram heads
  // C++ remainder truncates toward zero: it has the sign of v. mod > 0 was
  // checked, so neither a zero divisor nor INT64_MIN % -1 can occur.
  return v % ple.mod[j] + ple.off[j];
}

// Writes one row index per head to rows, which needs room for src.heads entries. It throws at the
// first head whose row leaves that head's range, and the entries of earlier heads are already
// written by then.
void ple_token_rows(const PleRowSource& src, int64_t t0, int64_t t1, int64_t t2, int64_t* rows) {
  const PleTable& p = *src.ple;
  for (int j = 0; j < src.heads; ++j) {
    const int64_t row = ple_hash(p, src.heads, j, t0, t1, t2);
    // A negative hash (a negative product, or one that wrapped) gives a
    // negative remainder and a row below the head's range.
    if (row < p.off[j] || row - p.off[j] >= p.mod[j])
      throw std::runtime_error("PLE row hash: head " + std::to_string(j) + " of tokens (" + std::to_string(t0) + ", " +
                               std::to_string(t1) + ", " + std::to_string(t2) + ") gives row " + std::to_string(row) +
                               " outside [" + std::to_string(p.off[j]) + ", " + std::to_string(p.off[j] + p.mod[j]) +
                               ")");
    rows[j] = row;
  }
}

// Rows for the token at history[i], which must exist. Missing predecessors are replaced by the pad
// token, so i = 0 hashes (history[0], pad, pad).
void ple_history_rows(const PleRowSource& src, const int64_t* history, size_t i, int64_t* rows) {
  const int64_t t0 = history[i];
  const int64_t t1 = i >= 1 ? history[i - 1] : src.pad_token;
  const int64_t t2 = i >= 2 ? history[i - 2] : src.pad_token;
  ple_token_rows(src, t0, t1, t2, rows);
}

// The two tokens in front of a chunk, where history holds the len tokens that precede it.
// ple_chunk_rows uses them for the chunk's first two tokens, so that hashes do not restart at a
// chunk border.
void ple_chunk_prev(const int64_t* history, size_t len, int64_t pad_token, int64_t& prev1, int64_t& prev2) {
  prev1 = len >= 1 ? history[len - 1] : pad_token;
  prev2 = len >= 2 ? history[len - 2] : pad_token;
}

// Row indices for tokens t_begin to t_end - 1 of a chunk of P. Results are stored by the token's
// place in the chunk, not relative to t_begin: with 16 heads, token 3 fills rows[48] to rows[63].
// Disjoint ranges can therefore be filled by separate calls into one array.
void ple_chunk_rows(const PleRowSource& src, const int32_t* tokens, int P, int64_t prev1, int64_t prev2, int t_begin,
                    int t_end, int64_t* rows) {
  t_begin = std::max(t_begin, 0);
  t_end = std::min(t_end, P);
  // Maps an index in the chunk to a token id. The lowest k asked for is -2, by token 0, so the two
  // previous tokens cover every case below zero.
  auto tok = [&](int64_t k) -> int64_t {
    if (k >= 0) return int64_t(tokens[k]);  // sign-extended
    return k == -1 ? prev1 : prev2;
  };
  for (int t = t_begin; t < t_end; ++t)
    ple_token_rows(src, tok(t), tok(t - 1), tok(t - 2), rows + int64_t(src.heads) * t);
}

// The request records are allocated once and reused by later read() calls, so one reader must not
// serve two calls at the same time.
PleReader::PleReader() : req_(new os::ReadRequest[kPleReadsInFlight]) {}

// Destroying the records waits for any read still running (none after read()).
PleReader::~PleReader() = default;

// Reads the n rows into dst one after another, R bytes each, whatever their order in the file, and
// returns once the last has landed. A failed or short read aborts the process instead of throwing.
void PleReader::read(const PleRowSource& src, const int64_t* rows, size_t n, uint8_t* dst) {
  const uint64_t R = src.row_bytes;
  // With n = 0 this is 0, but then neither loop below runs and k % in is not evaluated.
  const size_t in = std::min<size_t>(n, kPleReadsInFlight);
  // Record k % in carries row k: reads are issued in order and awaited oldest
  // first, so a record is reused as soon as its read has landed and up to
  // `in` reads stay in flight.
  size_t issued = 0, done = 0;
  auto wait_oldest = [&] {
    const size_t k = done;
    os::ReadRequest& rq = req_[k % in];
    const int64_t got = rq.wait();
    // A read that ends early counts as a failure too, since the rest of the row in dst would hold
    // stale bytes.
    if (got != int64_t(R)) {
      std::fprintf(stderr, "ple_win: read completion failed (row=%zu, got=%lu, err=%lu)\n", k,
                   static_cast<unsigned long>(got), static_cast<unsigned long>(got < 0 ? os::last_error() : 0));
      std::abort();
    }
    ++done;
  };
  // Fill the window, wait for one read, refill. With a window of 4 and n = 6, reads 0 to 3 start,
  // read 0 is awaited, read 4 takes over record 0, read 1 is awaited, read 5 takes record 1, and
  // the remaining reads are then awaited in order.
  while (done < n) {
    while (issued < n && issued - done < in) {
      const size_t k = issued;
      // Row indices count from the start of the table, which lies file_offset bytes into the file.
      // The product is formed in 64 bits because tables can exceed 4 GiB.
      const uint64_t off = uint64_t(src.file_offset) + uint64_t(rows[k]) * R;
      if (!req_[k % in].start(*src.file, off, dst + k * R, R)) {
        std::fprintf(stderr, "ple_win: read of row %zu failed: %s\n", k, os::error_text(os::last_error()).c_str());
        std::abort();
      }
      ++issued;
    }
    wait_oldest();
  }
}

// Gathers n raw rows into dst, packed at row_bytes each. Both a file and a reader are needed for
// the disk path; without either one the rows are copied from the mapping, with the same layout in
// dst.
void ple_fetch_rows(const PleRowSource& src, PleReader* reader, const int64_t* rows, size_t n, uint8_t* dst) {
  if (src.file && reader) {
    reader->read(src, rows, n, dst);
    return;
  }
  const uint64_t R = src.row_bytes;
  for (size_t k = 0; k < n; ++k) std::memcpy(dst + k * R, src.base + uint64_t(rows[k]) * R, R);
}

// Hashes and fetches tokens t_begin to t_end - 1 of a chunk. rows and dst are the buffers of the
// whole chunk and only the slice of this range is written, so calls on disjoint ranges do not
// touch each other's output; calls that run at once each need their own reader.
void ple_chunk_fill(const PleRowSource& src, PleReader* reader, const int32_t* tokens, int P, int64_t prev1,
                    int64_t prev2, int t_begin, int t_end, int64_t* rows, uint8_t* dst) {
  t_begin = std::max(t_begin, 0);
  t_end = std::min(t_end, P);
  // An empty range must leave here: a negative t_end - t_begin would turn into a huge row count in
  // the size_t conversion below.
  if (t_begin >= t_end) return;
  ple_chunk_rows(src, tokens, P, prev1, prev2, t_begin, t_end, rows);
  // Index of the range's first row in the chunk: with 16 heads and t_begin = 2 it is 32, and the
  // bytes start at 32 * row_bytes.
  const size_t first = size_t(src.heads) * size_t(t_begin);
  ple_fetch_rows(src, reader, rows + first, size_t(src.heads) * size_t(t_end - t_begin), dst + first * src.row_bytes);
}

// The whole chunk in one call, for a caller that has the preceding tokens as an array; history
// must not yet include the chunk's own tokens.
void ple_chunk_prepare(const PleRowSource& src, PleReader* reader, const int32_t* tokens, int P, const int64_t* history,
                       size_t len, int64_t* rows, uint8_t* dst) {
  int64_t prev1 = 0, prev2 = 0;
  ple_chunk_prev(history, len, src.pad_token, prev1, prev2);
  ple_chunk_fill(src, reader, tokens, P, prev1, prev2, 0, P, rows, dst);
}

// Expands one raw row to src.width floats. IQ4_NL takes its scales from the blocks in the row,
// while fp8 values share the table's single scale.
void ple_decode_row(const PleRowSource& src, const uint8_t* raw, float* out) {
  if (src.ple->iq4nl) {
    dequant_row(kGgufIq4nl, raw, out, uint64_t(src.width));
    return;
  }
  const float scale = src.ple->scale;
  for (int i = 0; i < src.width; ++i) out[i] = scale * e4m3_to_f32(raw[i]);
}

// The full path for a single token: hash, fetch, decode. out receives heads * width floats, the
// heads one after another, which is the embedding row that the block's projections take.
void ple_rows_token(const PleRowSource& src, PleReader* reader, const int64_t* history, size_t i, float* out) {
  int64_t rows[kPleMaxHeads];
  ple_history_rows(src, history, i, rows);
  // A token's raw rows: at most H bytes (fp8), and the shape keeps H <= 4096.
  uint8_t raw[kPleMaxHeads * 256];
  if (uint64_t(src.heads) * src.row_bytes > sizeof raw)
    throw std::runtime_error("PLE: a token's rows exceed " + std::to_string(sizeof raw) + " bytes");
  // The reads land in a stack buffer, which is sound because the fetch returns only after they
  // have all completed.
  ple_fetch_rows(src, reader, rows, size_t(src.heads), raw);
  for (int j = 0; j < src.heads; ++j)
    ple_decode_row(src, raw + uint64_t(j) * src.row_bytes, out + int64_t(j) * src.width);
}

// ---- kernels -------------------------------------------------------------------

namespace {

// The gate's dot product of one group, summed as a block of `lanes` threads
// sums it (lane partials over i = t, t + lanes, ..., then pairs at doubling
// distances); shared by the one-row and batched gates.
float group_dot(const float* a, const float* b, int n, int lanes) {
  // With 4 lanes and n = 6, lane 0 sums products 0 and 4, lane 1 sums 1 and 5, and lanes 2 and 3
  // hold one product each; then 1 is added to 0 and 3 to 2, and last 2 to 0. Float addition is not
  // associative, so another lane count or order can change the last bits of the result.
  float part[platform::kMaxThreadsPerBlock];
  // The lower bound also keeps the loop over i0 moving, as it steps by lanes.
  lanes = std::clamp(lanes, 1, int(platform::kMaxThreadsPerBlock));
  for (int t = 0; t < lanes; ++t) part[t] = 0.0f;
  for (int i0 = 0; i0 < n; i0 += lanes) {
    const int m = std::min(lanes, n - i0);
    for (int t = 0; t < m; ++t) part[t] += a[i0 + t] * b[i0 + t];
  }
  for (int s = 1; s < lanes; s *= 2)
    for (int t = 0; t + s < lanes; t += 2 * s) part[t] += part[t + s];
  return part[0];
}

// One group of the gate: U_g = sigmoid(signed sqrt of the scaled agreement) · v.
void gate_group(const float* kn, const float* qn, const float* v, float* out, int n, int lanes) {
  // The division by sqrt(n) keeps the size of x from growing with the group width. As an example
  // of the steps below, x = 4 gives s = 2 and a gate of about 0.88, and x = -4 gives s = -2 and
  // about 0.12.
  const float x = group_dot(kn, qn, n, lanes) / std::sqrt(float(n));
  // The root is taken of the magnitude and the sign put back afterwards; the floor of 1e-6 keeps s
  // at 0.001 or more in size.
  float s = std::sqrt(std::max(std::fabs(x), 1e-6f));
  if (x < 0.0f) s = -s;  // x = 0 keeps +0.001
  const float gate = 1.0f / (1.0f + std::exp(-s));
  for (int i = 0; i < n; ++i) out[i] = gate * v[i];
}

// For a large negative finite z the exponential overflows to infinity and the quotient becomes -0,
// not NaN.
inline float silu(float z) { return z / (1.0f + std::exp(-z)); }

}  // namespace

// Convolution over positions q, q - 3 and q - 6 for one row of n elements, each element with its
// own four weights. The slot of q must already be filled, which k_rmsnorm_zc_ring does just
// before. Early in a sequence the older taps fall on slots it has not written, and their contents
// enter the sum; zeros there match k_ple_conv_b, which leaves those terms out.
void k_ple_conv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* ring, const int* ringpos,
                       const float* w, float* out, int n) {
  launch("k_ple_conv", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // The slot is read when the kernel runs: a replayed graph sees the
    // current position.
    const int q = ring_slot(*ringpos);
    const float* r9 = ring + int64_t(ring_slot(q - 9)) * n;  // the current slot again
    const float* r6 = ring + int64_t(ring_slot(q - 6)) * n;
    const float* r3 = ring + int64_t(ring_slot(q - 3)) * n;
    const float* r0 = ring + int64_t(q) * n;
    parallel_for(0, platform::launch_reach(d, n), 2048, [&](int64_t lo, int64_t hi) {
      for (int64_t e = lo; e < hi; ++e) {
        // The weights are interleaved by element: w[4e] to w[4e + 3] belong to element e, oldest
        // tap first.
        const float* we = w + 4 * e;
        float z = we[0] * r9[e];
        // The order of the fused steps is the same as in k_ple_conv_b; changing it in one kernel
        // alone would make the row and chunk forms round differently.
        z = std::fma(we[1], r6[e], z);
        z = std::fma(we[2], r3[e], z);
        z = std::fma(we[3], r0[e], z);
        out[e] = silu(z);
      }
    });
  });
}

// Normalises each group of x and stores it in the ring slot of the current position, replacing
// what the slot held. x itself is unchanged, because the block still adds the unnormalised values
// to the streams.
void k_rmsnorm_zc_ring_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, const float* w,
                              float* ring, const int* ringpos, int n, float eps) {
  launch("k_rmsnorm_zc_ring", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t groups = d.grid.x;
    // The slot stride is groups * n with groups taken from the grid, so the grid must span the
    // full row; k_ple_conv steps through the same ring with its own n, and the two strides have to
    // agree.
    float* slot = ring + int64_t(ring_slot(*ringpos)) * groups * n;
    const int lanes = int(d.block.x);
    parallel_for(0, groups, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t g = lo; g < hi; ++g) {
        const int64_t at = g * n;
        const float r = hc_group_rinv(x + at, n, eps, lanes);
        // The weight is an offset from one: w = 0 leaves the normalised value as it is.
        for (int i = 0; i < n; ++i) slot[at + i] = x[at + i] * r * (1.0f + w[at + i]);
      }
    });
  });
}

void k_add2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* a, const float* b,
                   int n) {
  launch("k_add2", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    parallel_for(0, platform::launch_reach(d, n), 8192, [&](int64_t lo, int64_t hi) {
      // The two addends are summed first and then added to x; regrouping the sum could change the
      // rounding.
      for (int64_t i = lo; i < hi; ++i) x[i] = x[i] + (a[i] + b[i]);
    });
  });
}

// All groups share the one value vector v of n elements, while kn, qn and out hold one vector per
// group. Each group thus gets the same v scaled by its own gate.
void k_ple_gate_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kn, const float* qn,
                       const float* v, float* out, int n, int groups) {
  launch("k_ple_gate", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t G = std::min<int64_t>(d.grid.x, groups);
    const int lanes = int(d.block.x);
    parallel_for(0, G, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t g = lo; g < hi; ++g) gate_group(kn + g * n, qn + g * n, v, out + g * n, n, lanes);
    });
  });
}

void k_ple_gate_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kn, const float* qn,
                         const float* v, float* out, int n, int groups) {
  launch("k_ple_gate_b", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t G = std::min<int64_t>(d.grid.x, groups), rows = d.grid.y;
    const int lanes = int(d.block.x);
    // The row stride uses groups, not the clamped G, so rows stay correctly placed even if the
    // grid covers fewer groups.
    const int64_t width = int64_t(groups) * n;
    parallel_for(0, rows * G, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t job = lo; job < hi; ++job) {
        // The jobs run through the groups of one row before the next row: with G = 4, job 6 is row
        // 1, group 2. Each row has its own v of n elements.
        const int64_t r = job / G, g = job % G;
        const int64_t at = r * width + g * n;
        gate_group(kn + at, qn + at, v + r * n, out + at, n, lanes);
      }
    });
  });
}

// The chunk form of k_ple_conv: rows holds consecutive positions starting at the base, and older
// positions come from the ring. It needs the ring as it was before this chunk, so k_ple_ring_wr
// may only follow it.
void k_ple_conv_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* un, const float* w,
                         float* out, int rows, int n, int base, const float* ring, const int* base_word) {
  launch("k_ple_conv_b", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // A given base_word overrides base and is read when the kernel runs, so a replayed graph picks
    // up the current base.
    const int64_t b0 = base_word ? int64_t(*base_word) : int64_t(base);
    const int64_t total = platform::launch_reach(d, int64_t(rows) * n);
    // u(q): the chunk's own row for positions from base on, the ring before.
    auto u = [&](int64_t q, int64_t e) { return q >= b0 ? un[(q - b0) * n + e] : ring[int64_t(ring_slot(q)) * n + e]; };
    parallel_for(0, rows, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) {
        // With a base of 100, row 2 is position 102 and takes 99 and 96 from the ring, whereas row
        // 3 finds position 100 in un and only 97 in the ring.
        const int64_t p = b0 + r;
        // Limits the last row when the launch covers fewer than rows * n elements; a negative end
        // makes the loop below do nothing.
        const int64_t end = std::min<int64_t>(n, total - r * n);
        for (int64_t e = 0; e < end; ++e) {
          const float* we = w + 4 * e;
          const float cur = u(p, e);
          float z = we[0] * cur;
          // Positions before 0 do not exist: their terms are left out.
          if (p > 5) z = std::fma(we[1], u(p - 6, e), z);
          // p > 2 is the same as p - 3 >= 0. Position 4 therefore uses position 1 but has no term
          // for -2.
          if (p > 2) z = std::fma(we[2], u(p - 3, e), z);
          // The current value is weighted twice, by we[0] and we[3], as in the ring form, where
          // the tap at q - 9 falls on the current slot. Adding the two weights first would round
          // differently from that form.
          z = std::fma(we[3], cur, z);
          out[r * n + e] = silu(z);
        }
      }
    });
  });
}

// Copies the last kPleRingSlots of the first `rows` rows of un into the ring, each to the slot of
// its position. Consecutive positions have distinct slots, so no row overwrites another.
void k_ple_ring_wr_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* un, float* ring,
                          int rows, int n, int base, const int* base_word) {
  launch("k_ple_ring_wr", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t b0 = base_word ? int64_t(*base_word) : int64_t(base);
    for (int64_t b = 0; b < int64_t(d.grid.x); ++b) {
      const int64_t r = int64_t(rows) - kPleRingSlots + b;
      // A chunk shorter than the ring has no such row; the slot keeps its older position, which
      // later taps may still need.
      if (r < 0) continue;
      std::memcpy(ring + int64_t(ring_slot(b0 + r)) * n, un + r * n, size_t(n) * sizeof(float));
    }
  });
}

void k_ple_fp8_dequant_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint8_t* src, float* dst,
                              float scale, uint64_t groups) {
  launch("k_ple_fp8_dequant", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, int64_t(groups));
    parallel_for(0, m, 256, [&](int64_t lo, int64_t hi) {
      // The launch is counted in groups of 16 values, so group indices lo to hi cover the values
      // 16 * lo to 16 * hi - 1.
      for (int64_t i = 16 * lo; i < 16 * hi; ++i) dst[i] = scale * e4m3_to_f32(src[i]);
    });
  });
}

void k_ple_iq4nl_dequant_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint8_t* src, float* dst,
                                uint64_t blocks) {
  launch("k_ple_iq4nl_dequant", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, int64_t(blocks));
    parallel_for(0, m, 256, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) {
        const uint8_t* b = src + i * kIq4Block;
        uint16_t h;
        // Copied bytewise, so the block pointer needs no particular alignment.
        std::memcpy(&h, b, 2);
        const float scale = half_to_f32(h);
        const uint8_t* qs = b + 2;
        float* y = dst + 32 * i;
        // Byte j: element j in the low nibble, element j + 16 in the high one.
        for (int j = 0; j < 16; ++j) {
          // A byte of 0x8F selects table entry 15 for element j and entry 8 for element j + 16.
          y[j] = float(c_kvalues_iq4nl[qs[j] & 0x0F]) * scale;
          y[j + 16] = float(c_kvalues_iq4nl[qs[j] >> 4]) * scale;
        }
      }
    });
  });
}

// ---- the block -------------------------------------------------------------------

PleWeights ple_weights_bind(const WeightStore& store, const ModelHparams& hp, const float* convw, const float* norms) {
  const uint64_t R = uint64_t(hp.hc_row()), H = uint64_t(hp.hidden);
  PleWeights w;
  // Kept as given, with no size check here: norms must hold three rows of hc_row() floats and
  // convw four per element of such a row.
  w.convw = convw;
  w.norms = norms;
  auto bind = [&](const char* name, WeightView& v, uint64_t rows, uint64_t cols) {
    bind_weight(v, store, store.tensor(name));
    if (v.rows != rows || v.cols != cols)
      throw std::runtime_error(std::string("PLE: ") + name + " is " + std::to_string(v.rows) + " x " +
                               std::to_string(v.cols) + ", " + std::to_string(rows) + " x " + std::to_string(cols) +
                               " expected");
  };
  // The key projection yields one row over all streams, the value projection a single hidden-sized
  // vector that the streams share. A tensor of another shape throws here, before a kernel could
  // read outside it.
  bind("layers.1.ple.key_proj.weight", w.key_proj, R, H);
  bind("layers.1.ple.value_proj.weight", w.value_proj, H, H);
  return w;
}

// One position of the block, queued in order on ctx.stream. R serves as the query input and is
// updated in place only by the final k_add2, so the query sees the streams as they were on entry.
// The ring advances by one slot.
void ple_block_row(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* e, float* R,
                   float* ring, const int* ringpos) {
  const int H = hp.hidden, S = hp.hc_streams;
  const int64_t RS = hp.hc_row();
  const float eps = hp.norm_eps;
  // norms packs three weight rows of RS floats: key, query and convolution input.
  const float* norm_key = w.norms;
  const float* norm_query = w.norms + RS;
  const float* norm_conv = w.norms + 2 * RS;
  hipStream_t st = ctx.stream;
  w.key_proj.gemv(ctx, e, b.keys);
  w.value_proj.gemv(ctx, e, b.v);
  k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(S)), dim3(kHcNormThreads), 0, st, b.keys, norm_key, b.kn, H, eps, S,
                                     nullptr);
  k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(S)), dim3(kHcNormThreads), 0, st, R, norm_query, b.qn, H, eps, S,
                                     nullptr);
  k_ple_gate_launch(dim3(uint32_t(S)), dim3(kHcNormThreads), 0, st, b.kn, b.qn, b.v, b.U, H, S);
  // Must come before the convolution, which reads the current position back from the ring.
  k_rmsnorm_zc_ring_launch(dim3(uint32_t(S)), dim3(kHcNormThreads), 0, st, b.U, norm_conv, ring, ringpos, H, eps);
  k_ple_conv_launch(dim3(hc_blocks256(RS)), dim3(256), 0, st, ring, ringpos, w.convw, b.convout, int(RS));
  k_add2_launch(dim3(hc_blocks256(RS)), dim3(256), 0, st, R, b.U, b.convout, int(RS));
}

// The copy is asynchronous, so host_row must stay allocated and unchanged until it has run. The
// block's kernels go to the same stream and therefore start after it.
void ple_block_decode(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* host_row,
                      float* d_e, float* R, float* ring, const int* ringpos) {
  HIP_CHECK(
      hipMemcpyAsync(d_e, host_row, size_t(hp.hidden) * sizeof(float), hipMemcpyHostToDevice, ctx.stream));
  ple_block_row(ctx, hp, w, b, d_e, R, ring, ringpos);
}

// Runs row r of a chunk through the one-row form. Each row has its own word in ringarr because the
// kernels read the position only when they run. Rows must be queued in rising r, as each
// convolution reads slots that earlier rows filled.
void ple_block_layer(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* eb, float* Rb,
                     float* ring, const int* ringarr, int r, int base) {
  ple_block_row(ctx, hp, w, b, eb + int64_t(r) * hp.hidden, Rb + int64_t(r) * hp.hc_row(), ring,
                ringarr + (int64_t(base) + r));
}

void ple_block_chunk(GemmCtx& m, const ModelHparams& hp, const PleWeights& w, const PleChunkBufs& b, const float* eb,
                     float* Rb, float* ring, int P, int base, const int* base_word, float* ckpt_ring, int ckpt_rows) {
  if (P <= 0) return;
  const int H = hp.hidden, S = hp.hc_streams;
  const int64_t RS = hp.hc_row();
  const float eps = hp.norm_eps;
  const float* norm_key = w.norms;
  const float* norm_query = w.norms + RS;
  const float* norm_conv = w.norms + 2 * RS;
  // Each stream of each row is one normalisation group: 4 streams and 8 rows make 32.
  const uint32_t rows_groups = uint32_t(int64_t(S) * P);
  gemm(m, w.key_proj, eb, b.keysb, P);
  gemm(m, w.value_proj, eb, b.plevb, P);
  hipStream_t st = m.stream;
  k_rmsnorm_zc_grouped_launch<false>(dim3(rows_groups), dim3(kHcNormThreads), 0, st, b.keysb, norm_key, b.keysb, H, eps,
                                     S, nullptr);
  k_rmsnorm_zc_grouped_launch<false>(dim3(rows_groups), dim3(kHcNormThreads), 0, st, Rb, norm_query, b.qnb, H, eps, S,
                                     nullptr);
  k_ple_gate_b_launch(dim3(uint32_t(S), uint32_t(P)), dim3(kHcNormThreads), 0, st, b.keysb, b.qnb, b.plevb, b.Ub, H, S);
  // Goes to a separate buffer, since k_add2 below still needs the unnormalised Ub.
  k_rmsnorm_zc_grouped_launch<false>(dim3(rows_groups), dim3(kHcNormThreads), 0, st, b.Ub, norm_conv, b.Unb, H, eps, S,
                                     nullptr);
  k_ple_conv_b_launch(dim3(hc_blocks256(RS * P)), dim3(256), 0, st, b.Unb, w.convw, b.convoutb, P, int(RS), base, ring,
                      base_word);
  k_add2_launch(dim3(hc_blocks256(RS * P)), dim3(256), 0, st, Rb, b.Ub, b.convoutb, int(RS * P));
  // The convolution read the older positions from the ring; only now may the
  // chunk's last positions replace them.
  k_ple_ring_wr_launch(dim3(kPleRingSlots), dim3(256), 0, st, b.Unb, ring, P, int(RS), base, base_word);
  // Saves a second ring as it stands after the chunk's first ckpt_rows rows. If these are fewer
  // than the ring's slots, the remaining slots of ckpt_ring are left alone, so it must already
  // hold the older positions.
  if (ckpt_rows != 0 && ckpt_ring)
    k_ple_ring_wr_launch(dim3(kPleRingSlots), dim3(256), 0, st, b.Unb, ckpt_ring, ckpt_rows, int(RS), base, base_word);
}

// Expands P fetched token rows on the device, the counterpart of ple_decode_row. scale applies to
// fp8 only.
void ple_rows_dequant(hipStream_t st, const ModelHparams& hp, const uint8_t* src, float* dst, int P, bool iq4nl, float scale) {
  if (P <= 0) return;
  if (iq4nl) {
    // The launch counts whole blocks: 2 rows of 1024 values are 64 blocks of 32, or 128 groups of
    // 16 in the fp8 branch. Values beyond a whole block would not be decoded.
    const uint64_t n = uint64_t(P) * uint64_t(hp.hidden) / 32;
    k_ple_iq4nl_dequant_launch(dim3(hc_blocks256(int64_t(n))), dim3(256), 0, st, src, dst, n);
  } else {
    const uint64_t n = uint64_t(P) * uint64_t(hp.hidden) / 16;
    k_ple_fp8_dequant_launch(dim3(hc_blocks256(int64_t(n))), dim3(256), 0, st, src, dst, scale, n);
  }
}

}  // namespace tolvex
