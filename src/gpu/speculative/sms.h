// Top-k sampling distributions found on the device.
//
// A sampling driver that restricts sampling to a small top-k need not copy
// whole vocabulary rows to the host. Per row set (one draft row, or the rows
// of a verify pass):
//  1. `sms_upload` (once per round) sends the sampler's bias list and its
//     count penalties (count x frequency + presence) to the device;
//     `sms_row_corr` adds per-row corrections for the drafted tokens that
//     precede each verify row.
//  2. `sms_topk` corrects a copy of the rows (`k_corr_apply`: + bias,
//     - penalty, - correction, in that order, as the host's `Sampler::probs`
//     applies them), then finds each row's candidates with a radix select on
//     `sample_key` of the corrected logits, 12 bits a pass: `k_tk_hist<0>`
//     histograms the key's top 12 bits and `k_tk_scan<0>` fixes the bin that
//     holds the k-th largest key; `k_tk_hist<1>` histograms the next 12 bits
//     inside that bin and `k_tk_scan<1>` fixes the 24-bit threshold prefix;
//     `k_tk_collect` takes every value whose key prefix is at or above it (so
//     values that differ from the k-th only in their lowest 8 key bits come
//     too), up to 512, and counts all of them. A row with fewer than k or more
//     than 512 candidates makes the call fail: the caller samples that row
//     set densely. The host sorts a row's candidates by (corrected logit
//     descending, id ascending) and keeps the first k.
//  3. `sms_row_dist` turns a row's k candidates into a `SparseDist`
//     (`sparse_probs`), optionally cross-checked against the dense path
//     (TOLVEX_SMS_CHECK).
//
// When the path applies: TOLVEX_SMS_GPU not off, 1 <= top_k <= 64 and below
// the vocabulary, a bias list of at most 20,480 entries without a repeated
// id (`sms_gpu_ok`), at most 120,000 penalised tokens (`sms_upload`). Bias
// and count entries outside the vocabulary are dropped before the upload,
// as the host path ignores them. Limits: 65 rows a call, 512 candidates a
// row, 64 corrections a row.
//
// The functions take the device buffers as an explicit record (`SmsBuffers`)
// and keep their host state in `SmsState`; `sms_buffers` (sms_model.cpp)
// makes the record from the engine object.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/env.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "speculative/sampler.h"

namespace tolvex {

struct GpuModel;

inline constexpr int kSmsMaxRows = 65;
inline constexpr int kSmsMaxK = 64;
inline constexpr int kSmsCandidates = 512;  // collected per row at most
inline constexpr int kSmsMaxBias = 20480;
inline constexpr int kSmsMaxPenalties = 120000;
inline constexpr int kSmsCorrStride = 64;   // correction entries per row
inline constexpr int kSmsCtrlWords = 8;     // control words per row
inline constexpr int kSmsBins = 4096;       // histogram bins a pass

// Control words of a row: the k asked for, the pass-0 bin, the count still
// needed inside the bin, and the 24-bit threshold prefix of the collect.
enum SmsCtrl { kCtrlK = 0, kCtrlBin = 1, kCtrlNeed = 2, kCtrlThreshold = 3 };

// The device buffers the path uses (sizes for 65 rows), the row stride of
// logits and scratch (the vocabulary), and the stream everything runs on.
struct SmsBuffers {
  hipStream_t stream = nullptr;
  int64_t vocab = 0;
  const float* d_logits_b = nullptr;  // the batched head rows (logits_rows_to_host)
  int32_t* d_ctrl = nullptr;          // 65 x 8
  uint32_t* d_hist = nullptr;         // 65 x 4096
  int32_t* d_cand_ids = nullptr;      // 65 x 512
  float* d_cand_vals = nullptr;       // 65 x 512
  int32_t* d_cand_n = nullptr;        // 65
  int32_t* d_bids = nullptr;          // 20,480
  float* d_bvals = nullptr;
  int32_t* d_hids = nullptr;          // 120,000
  float* d_hvals = nullptr;
  int32_t* d_pids = nullptr;          // 65 x 64
  float* d_pvals = nullptr;
  int32_t* d_pn = nullptr;            // 65
};

// The engine object's buffers as the record above.
SmsBuffers sms_buffers(GpuModel& m);

// Host state of the path: the switches, the uploaded list lengths, the
// corrected-rows scratch (made on first use), candidates, results and
// staging.
struct SmsState {
  bool gpu_on = true;   // TOLVEX_SMS_GPU: off when set and its number is 0
  bool check = false;   // TOLVEX_SMS_CHECK: set
  int32_t nbias = 0;    // bias entries uploaded
  int32_t npen = 0;     // penalised tokens uploaded
  float* d_scratch = nullptr;  // vocabulary x 65 floats
  std::vector<int32_t> cand_n, cand_ids;
  std::vector<float> cand_vals;
  std::vector<int32_t> topk_ids;  // top_k x 65; row r's candidates at r x k
  std::vector<float> topk_vals;
  std::vector<int32_t> bias_ids, pen_ids, corr_ids, corr_n;
  std::vector<float> bias_vals, pen_vals, corr_vals;
  std::vector<int> order;  // scratch of the candidate sort
  // The last successful sms_topk: where its rows came from, for the
  // cross-check and for sms_row_dist.
  const float* last_rows = nullptr;
  int32_t last_n = 0;
  int32_t last_k = 0;
  int32_t last_rows_n = 0;
};

// A state with the switches read from env.
SmsState sms_state(const os::EnvSource& env = os::process_env());

// Whether the path may serve this sampler over rows of n columns.
bool sms_gpu_ok(const SmsState& st, const Sampler& s, int64_t n);

// Uploads the bias list and the count penalties (asynchronous copies on the
// buffers' stream); false when more than 120,000 in-vocabulary tokens are
// penalised.
bool sms_upload(SmsState& st, const SmsBuffers& b, const Sampler& s);

// Corrections of rows i = 0..rows-1 for the drafted tokens drafts[0 ..
// min(first + i, 64) - 1] that precede them: per distinct token, presence
// when the sampler has no count for it, plus frequency per occurrence. False
// (nothing uploaded) when both penalties are 0 or no row has an entry.
bool sms_row_corr(SmsState& st, const SmsBuffers& b, const Sampler& s, const int32_t* drafts, int first,
                  int rows);

// The top k (1..64) of each of `rows` (1..65) device rows of `logits` (row
// stride b.vocab), ranked over their first n columns (1..b.vocab), into
// st.topk_ids / st.topk_vals (row r at r x k), ordered by corrected logit
// descending and id ascending. use_corr: apply the corrections of the last
// successful sms_row_corr. False: the caller samples these rows densely.
bool sms_topk(SmsState& st, const SmsBuffers& b, const float* logits, int64_t n, int rows, int k, bool use_corr);

// Row `row` of the last sms_topk as a sparse distribution under s; with
// TOLVEX_SMS_CHECK compared with the dense distribution of the same row.
void sms_row_dist(SmsState& st, const SmsBuffers& b, Sampler& s, int row, bool is_draft, SparseDist& out);

// n rows of b.vocab floats from d_logits_b into out (resized), after the
// caller has computed them; blocking.
void logits_rows_to_host(const SmsBuffers& b, int n, std::vector<float>& out);

// Process-wide counters of the cross-check.
struct SmsCheckStats {
  long checks = 0;
  long bad = 0;
  double maxdiff = 0.0;
  double maxoutside = 0.0;
};
SmsCheckStats& sms_check_stats();

// Kernels (block 256 unless noted).
// x rows (stride `stride`) corrected in place over their first n columns.
void k_corr_apply_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int64_t n,
                         int64_t stride, const int32_t* bids, const float* bvals, int nbias, const int32_t* hids,
                         const float* hvals, int npen, const int32_t* pids, const float* pvals, const int32_t* pn,
                         int pstride);
// rows x 1, block 32.
void k_tk_init_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, int32_t* ctrl, int k);
// 8 x rows, 16,384 bytes of shared memory.
template <int Pass>
void k_tk_hist_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, int64_t n,
                      int64_t stride, const int32_t* ctrl, uint32_t* hist);
// 1 x rows.
template <int Pass>
void k_tk_scan_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint32_t* hist,
                      int32_t* ctrl, int32_t* cand_n);
// 8 x rows.
void k_tk_collect_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, int64_t n,
                         int64_t stride, const int32_t* ctrl, int32_t* cand_ids, float* cand_vals, int32_t* cand_n,
                         int capacity);

}  // namespace tolvex
