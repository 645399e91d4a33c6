// The PLE block: an n-gram embedding of the token history, gated by the
// hyper-connection streams after layer 0 and added back into them.
//
// Host side (rows of the n-gram table):
//   For the token at history index i with tokens t0 = t[i], t1 = t[i-1],
//   t2 = t[i-2] (pad_token before position 0; a chunk takes t[-1], t[-2] from
//   prev1, prev2), head j of J reads table row
//     ((mult0·t0) XOR (mult1·t1) [XOR (mult2·t2) for the trigram heads j >= J/2])
//       rem mod[j] + off[j]
//   in wrapping signed 64-bit arithmetic with a remainder that truncates toward
//   zero. The parameters are checked once (`ple_row_source`) and every row is
//   checked against its head's range before it is read: a row outside
//   [off[j], off[j] + mod[j]) (a negative product, for one) raises instead of
//   reading outside the table. Rows are fp8 (W E4M3 bytes, times the table's
//   scale) or IQ4_NL (W/32 blocks of 18 bytes); a token's J rows decode to
//   H = J·W floats, head j at [j·W, (j+1)·W). Rows come from the mapping, or,
//   for fp8 tables held open as a file, from overlapped reads in which every
//   read waits on its own completion (`PleReader`), so any number of readers
//   may run at once.
//
// Device side, three forms of one computation on R = S·H stream values:
//   ple_block_decode  one decode token; the ring slot is a device word
//   ple_block_layer   row r of a chunk, one row at a time (rows in order)
//   ple_block_chunk   all P rows of a chunk with two GEMMs
// Per token at position p (eps the model's norm epsilon):
//   K = key_proj·e (S·H), v = value_proj·e (H);  k̂ = zc(K; norm_key), q̂ = zc(R; norm_query)
//   x_s = (k̂_s·q̂_s)/sqrt(H); gate_s = sigmoid(sign(x_s)·sqrt(max(|x_s|, 1e-6))); U_s = gate_s·v
//   Û = zc(U; norm_conv), kept in ring slot p mod 9
//   z = w0·Û_p + w1·Û_{p-6} + w2·Û_{p-3} + w3·Û_p (fma chain; absent positions 0); C = SiLU(z)
//   R += U + C
// The ring has 9 slots, so the tap "9 back" reads the current slot.
#pragma once

#include "matmul/products.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/hparams.h"
#include "model/ple_table.h"
#include "platform/file_io.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "weights/weight_view.h"

namespace tolvex {

class WeightStore;
struct GemmCtx;

inline constexpr int kPleRingSlots = 9;  // positions the convolution ring keeps
inline constexpr int kPleTaps = 4;       // taps per stream value: p, p-6, p-3, p
inline constexpr int kPleMaxHeads = 16;  // entries of PleTable's parameter arrays
inline constexpr int kPleReadsInFlight = 512;

// ---- host: table rows ------------------------------------------------------

// Everything a row reader needs, checked once. Plain value: copy it to every
// worker thread.
struct PleRowSource {
  const PleTable* ple = nullptr;
  int heads = 0;           // J
  int width = 0;           // W values a row
  uint64_t row_bytes = 0;  // W (fp8) or W/32 · 18 (IQ4_NL)
  int64_t table_rows = 0;
  const uint8_t* base = nullptr;  // the table's bytes in the mapping
  int64_t pad_token = 0;
  const os::File* file = nullptr;  // set: rows are read from this file (fp8 only)
  int64_t file_offset = 0;         // the table's byte offset in that file
};

// Checks the table against the shape and its hash parameters and describes
// where its rows are. Raises std::runtime_error ("PLE n-gram table: ...") when
// there is no table, J is outside 1..16, a row is not W values wide, the table
// has fewer bytes than its rows, a head has no rows (mod <= 0) or a head's rows
// [off, off + mod) are not inside the table. `disk` (may be null) is the open
// table file with the table at `file_offset`; an IQ4_NL table is always read
// from the mapping, so it ignores the file.
PleRowSource ple_row_source(const PleTable& ple, const ModelHparams& hp, const os::File* disk = nullptr,
                            int64_t file_offset = 0);

// Head j's row for tokens (t0, t1, t2), unchecked: the wrapping hash.
int64_t ple_hash(const PleTable& ple, int heads, int j, int64_t t0, int64_t t1, int64_t t2);

// The J checked rows of one token. A row outside its head's range raises
// std::runtime_error ("PLE row hash: head <j> of tokens (<t0>, <t1>, <t2>) gives
// row <row> outside [<lo>, <hi>)").
void ple_token_rows(const PleRowSource& src, int64_t t0, int64_t t1, int64_t t2, int64_t* rows);

// The rows of history entry i (entries before 0 are pad_token).
void ple_history_rows(const PleRowSource& src, const int64_t* history, size_t i, int64_t* rows);

// prev1, prev2 of a chunk that follows `history` (len entries): its last two
// entries, pad_token where there are fewer.
void ple_chunk_prev(const int64_t* history, size_t len, int64_t pad_token, int64_t& prev1, int64_t& prev2);

// The rows of chunk tokens [t_begin, t_end) of a chunk of P: rows[J·t + j]
// (token-major). Chunk index −1 is prev1, −2 prev2; ids are sign-extended.
void ple_chunk_rows(const PleRowSource& src, const int32_t* tokens, int P, int64_t prev1, int64_t prev2, int t_begin,
                    int t_end, int64_t* rows);

// Overlapped row reads from the table file: up to 512 in flight, each read
// with its own completion (a reader never sees another reader's reads). One
// reader per thread; it owns its 512 read records for its whole life.
class PleReader {
 public:
  PleReader();
  ~PleReader();
  PleReader(const PleReader&) = delete;
  PleReader& operator=(const PleReader&) = delete;

  // Reads rows[k] into dst + k·row_bytes for k < n and returns when all have
  // landed. A read refused at once prints "ple_win: read of row %zu failed:
  // %s\n" (the system's reason) and aborts; a failed or short read prints "ple_win: read
  // completion failed (row=%zu, got=%lu, err=%lu)\n" and aborts.
  void read(const PleRowSource& src, const int64_t* rows, size_t n, uint8_t* dst);

 private:
  std::unique_ptr<os::ReadRequest[]> req_;
};

// rows[k] into dst + k·row_bytes: through the reader from the file when the
// source has one and a reader is given, else copied from the mapping. The rows
// must be checked ones (from the functions above).
void ple_fetch_rows(const PleRowSource& src, PleReader* reader, const int64_t* rows, size_t n, uint8_t* dst);

// The row preparation of a chunk: hashes chunk tokens [t_begin, t_end) into
// rows (P·J entries, token-major) and fetches their raw rows into
// dst + t·J·row_bytes. A prefetch worker calls it for its own token range.
void ple_chunk_fill(const PleRowSource& src, PleReader* reader, const int32_t* tokens, int P, int64_t prev1,
                    int64_t prev2, int t_begin, int t_end, int64_t* rows, uint8_t* dst);

// The whole chunk of P tokens that follows `history` (len entries, the
// positions before the chunk's base): prev1 and prev2 from the history's end,
// then `ple_chunk_fill` over every token, on the calling thread.
void ple_chunk_prepare(const PleRowSource& src, PleReader* reader, const int32_t* tokens, int P, const int64_t* history,
                       size_t len, int64_t* rows, uint8_t* dst);

// Decodes one raw row (W values): fp8 as scale × E4M3, IQ4_NL as the GGUF
// IQ4_NL row decoder does.
void ple_decode_row(const PleRowSource& src, const uint8_t* raw, float* out);

// The decoded PLE input (H floats) of history entry i: hash, fetch, decode.
void ple_rows_token(const PleRowSource& src, PleReader* reader, const int64_t* history, size_t i, float* out);

// ---- device ----------------------------------------------------------------

// The block's weights: the two projections, bound, and the f32 device copies
// of the convolution taps (4·R values, 4 consecutive per stream value) and of
// the three norms (norm_key at 0, norm_query at R, norm_conv at 2R).
struct PleWeights {
  WeightView key_proj;    // R × H
  WeightView value_proj;  // H × H
  const float* convw = nullptr;
  const float* norms = nullptr;
};

// Binds "layers.1.ple.key_proj.weight" and "layers.1.ple.value_proj.weight"
// and checks their shapes ("PLE: <name> is <r> x <c>, <R> x <H> expected").
PleWeights ple_weights_bind(const WeightStore& store, const ModelHparams& hp, const float* convw, const float* norms);

// One-row scratch (d_keys, d_v, d_kn, d_qn, d_U, d_convout): R, H, R, R, R, R floats.
struct PleRowBufs {
  float* keys = nullptr;
  float* v = nullptr;
  float* kn = nullptr;
  float* qn = nullptr;
  float* U = nullptr;
  float* convout = nullptr;
};

// Chunk scratch (d_keysb, d_plevb, d_qnb, d_Ub, d_Unb, d_convoutb): P rows of
// R, H, R, R, R, R floats.
struct PleChunkBufs {
  float* keysb = nullptr;
  float* plevb = nullptr;
  float* qnb = nullptr;
  float* Ub = nullptr;
  float* Unb = nullptr;
  float* convoutb = nullptr;
};

// The block for one token whose input e (H floats, device) is ready, on the
// streams R (R floats), with its ring slot read from the device word ringpos
// when the kernels run. Every launch has a fixed size: capturable.
void ple_block_row(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* e, float* R,
                   float* ring, const int* ringpos);

// The decode form: copies the host row (H floats) to d_e on the current
// stream (a failure prints "HIP error ..." and ends the process), then runs
// the block on R with the ring slot from the device word ringpos.
void ple_block_decode(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* host_row,
                      float* d_e, float* R, float* ring, const int* ringpos);

// The per-row form for row r of a chunk at base: input row r of eb, streams
// row r of Rb, ring slot ringarr[base + r] (ringarr[p] = p mod 9). Rows must
// run in order 0, 1, ... (the one-row scratch and the ring carry over).
void ple_block_layer(const ProductCtx& ctx, const ModelHparams& hp, const PleWeights& w, const PleRowBufs& b, const float* eb, float* Rb,
                     float* ring, const int* ringarr, int r, int base);

// The batched form for P rows of a chunk at base: two GEMMs, one launch per
// step. base_word, when not null, is the device word the convolution and the
// ring write read the base from (else the integer base is used). When
// ckpt_rows is not 0 the checkpoint ring ckpt_ring also receives the ring as
// of position base + ckpt_rows − 1.
void ple_block_chunk(GemmCtx& m, const ModelHparams& hp, const PleWeights& w, const PleChunkBufs& b, const float* eb,
                     float* Rb, float* ring, int P, int base, const int* base_word, float* ckpt_ring = nullptr,
                     int ckpt_rows = 0);

// The chunk's raw rows (P·J rows, token-major, host-mapped) to P × H f32 on
// the device: IQ4_NL blocks or fp8 groups of 16 bytes, one thread each.
void ple_rows_dequant(hipStream_t st, const ModelHparams& hp, const uint8_t* src, float* dst, int P, bool iq4nl, float scale);

// ---- kernels -----------------------------------------------------------------

// One thread per stream value e < n: z over ring slots (q−9), (q−6), (q−3), q
// (mod 9, q = *ringpos) with taps w[4e..4e+3] as an fma chain; out[e] = SiLU(z).
void k_ple_conv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* ring, const int* ringpos,
                       const float* w, float* out, int n);
// One block per group g (grid.x groups of n): ring slot *ringpos, values
// g·n + i = x[g·n + i] · r · (1 + w[g·n + i]).
void k_rmsnorm_zc_ring_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, const float* w,
                              float* ring, const int* ringpos, int n, float eps);
// x[i] = x[i] + (a[i] + b[i]) for i < n.
void k_add2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* a, const float* b,
                   int n);
// One block per group g (grid.x = groups): out[g·n + i] = gate_g · v[i].
void k_ple_gate_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kn, const float* qn,
                       const float* v, float* out, int n, int groups);
// Grid groups × rows: k_ple_gate for every row (kn, qn, out rows of groups·n, v rows of n).
void k_ple_gate_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kn, const float* qn,
                         const float* v, float* out, int n, int groups);
// One thread per (row r, value e): the convolution at p = base + r over the
// chunk's rows un (positions >= base) and the ring (earlier positions); taps
// at p − 6 and p − 3 only when p > 5 and p > 2. base from *base_word when set.
void k_ple_conv_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* un, const float* w,
                         float* out, int rows, int n, int base, const float* ring, const int* base_word);
// Block b of grid.x (9): chunk row r = rows − 9 + b, when r >= 0, into ring
// slot (base + r) mod 9. base from *base_word when set.
void k_ple_ring_wr_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* un, float* ring,
                          int rows, int n, int base, const int* base_word);
// Thread i < groups: 16 E4M3 bytes src[16i..] to dst[16i..], times scale.
void k_ple_fp8_dequant_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint8_t* src, float* dst,
                              float scale, uint64_t groups);
// Thread i < blocks: IQ4_NL block i (18 bytes) to dst[32i..32i+31].
void k_ple_iq4nl_dequant_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint8_t* src, float* dst,
                                uint64_t blocks);

}  // namespace tolvex
