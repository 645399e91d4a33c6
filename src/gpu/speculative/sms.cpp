// Host side of the device top-k sampling path (speculative/sms.h).
#include "speculative/sms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "platform/hip_check.h"
#include "weights/arena.h"

namespace tolvex {

// The environment is read once, here. The other functions look only at the returned state, so
// changing a variable later does not affect it.
SmsState sms_state(const os::EnvSource& env) {
  SmsState st;
  const char* gpu = os::env_value("TOLVEX_SMS_GPU", env);
  st.gpu_on = !(gpu && os::parse_int64(gpu) == 0);
  st.check = os::env_set("TOLVEX_SMS_CHECK", env);
  return st;
}

bool sms_gpu_ok(const SmsState& st, const Sampler& s, int64_t n) {
  if (!st.gpu_on) return false;
  // At top_k >= n the sampler's top-k is inactive and its support may span the whole row, which k
  // candidates cannot represent.
  if (s.top_k < 1 || s.top_k > kSmsMaxK || s.top_k >= n) return false;
  if (s.bias.size() > static_cast<size_t>(kSmsMaxBias)) return false;
  // A repeated id would be added twice by the host path but raced on the
  // device: such a list is served densely.
  std::vector<int32_t> ids(s.bias.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = s.bias[i].token;
  std::sort(ids.begin(), ids.end());
  // Sorting put equal ids side by side, so one pass finds a repeat. Ids outside the vocabulary
  // count too: two entries for token -1 refuse the path.
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

bool sms_upload(SmsState& st, const SmsBuffers& b, const Sampler& s) {
  // Room for the largest row set at this top_k, grown but never shrunk. Ids and values are resized
  // together, so checking one size covers both.
  const size_t want = static_cast<size_t>(std::max(s.top_k, 0)) * kSmsMaxRows;
  if (st.topk_ids.size() < want) {
    st.topk_ids.resize(want);
    st.topk_vals.resize(want);
  }
  // Entries outside the vocabulary are ignored by the host path; here they
  // would index past the rows, so they never reach the device.
  st.bias_ids.clear();
  st.bias_vals.clear();
  for (const LogitBias& e : s.bias)
    if (e.token >= 0 && e.token < b.vocab && st.bias_ids.size() < static_cast<size_t>(kSmsMaxBias)) {
      st.bias_ids.push_back(e.token);
      st.bias_vals.push_back(e.value);
    }
  st.nbias = static_cast<int32_t>(st.bias_ids.size());
  st.pen_ids.clear();
  st.pen_vals.clear();
  // Reset before the test below, because sms_topk decides from npen whether to correct: without
  // penalties, last round's length must not survive.
  st.npen = 0;
  if (!(s.presence == 0.0f) || !(s.frequency == 0.0f)) {
    for (const auto& [token, c] : s.counts)
      if (token >= 0 && token < b.vocab) {
        st.pen_ids.push_back(token);
        // Count 3, frequency 0.5 and presence 0.2 give 1.7. Presence enters once per token,
        // however high the count.
        st.pen_vals.push_back(static_cast<float>(c) * s.frequency + s.presence);
      }
    if (st.pen_ids.size() > static_cast<size_t>(kSmsMaxPenalties)) {
      st.pen_ids.clear();
      st.pen_vals.clear();
      // No copy has been queued yet, but nbias already holds the new length while the device keeps
      // its old list. After false, the caller must not go on to sms_topk.
      return false;
    }
    st.npen = static_cast<int32_t>(st.pen_ids.size());
  }
  if (st.nbias > 0) {
    // The sources are vectors inside st, so their storage outlives this call while copies are
    // queued. Kernels launched later on the same stream see the new lists without a host wait.
    HIP_CHECK(hipMemcpyAsync(b.d_bids, st.bias_ids.data(), st.bias_ids.size() * 4, hipMemcpyHostToDevice, b.stream));
    HIP_CHECK(hipMemcpyAsync(b.d_bvals, st.bias_vals.data(), st.bias_vals.size() * 4, hipMemcpyHostToDevice, b.stream));
  }
  if (st.npen > 0) {
    HIP_CHECK(hipMemcpyAsync(b.d_hids, st.pen_ids.data(), st.pen_ids.size() * 4, hipMemcpyHostToDevice, b.stream));
    HIP_CHECK(hipMemcpyAsync(b.d_hvals, st.pen_vals.data(), st.pen_vals.size() * 4, hipMemcpyHostToDevice, b.stream));
  }
  return true;
}

// Complements the penalties of sms_upload, which know only the counts in s: tokens drafted but not
// yet counted are charged here, row by row.
bool sms_row_corr(SmsState& st, const SmsBuffers& b, const Sampler& s, const int32_t* drafts, int first,
                  int rows) {
  if (s.presence == 0.0f && s.frequency == 0.0f) return false;
  rows = std::clamp(rows, 0, kSmsMaxRows);
  st.corr_ids.assign(static_cast<size_t>(rows) * kSmsCorrStride, 0);
  st.corr_vals.assign(static_cast<size_t>(rows) * kSmsCorrStride, 0.0f);
  st.corr_n.assign(static_cast<size_t>(rows), 0);
  bool any = false;
  for (int i = 0; i < rows; ++i) {
    // Row i follows first + i drafts: with first = 1, row 0 sees one and row 2 sees three. The cap
    // also keeps the distinct tokens within the row's 64 slots.
    const int o = std::min(first + i, kSmsCorrStride);
    int32_t* ids = st.corr_ids.data() + static_cast<size_t>(i) * kSmsCorrStride;
    float* vals = st.corr_vals.data() + static_cast<size_t>(i) * kSmsCorrStride;
    int cnt = 0;
    for (int j = 0; j < o; ++j) {
      const int32_t t = drafts[j];
      if (t < 0 || t >= b.vocab) continue;
      int at = 0;
      while (at < cnt && ids[at] != t) ++at;
      if (at == cnt) {
        ids[cnt] = t;
        // A token already in counts got its presence from sms_upload, so adding it again would
        // charge it twice. With frequency 0.5 and presence 0.2, two drafts of an uncounted token
        // give 1.2; at count 3 they add 1.0 to the uploaded 1.7, the same 2.7 that count 5 would
        // give.
        vals[cnt] = s.counts.count(t) ? 0.0f : s.presence;
        ++cnt;
      }
      vals[at] += s.frequency;
    }
    st.corr_n[static_cast<size_t>(i)] = cnt;
    any = any || cnt > 0;
  }
  // The device still holds the lists of an earlier call here, so a false result must reach
  // sms_topk as use_corr = false.
  if (!any) return false;
  HIP_CHECK(hipMemcpyAsync(b.d_pids, st.corr_ids.data(), st.corr_ids.size() * 4, hipMemcpyHostToDevice, b.stream));
  HIP_CHECK(hipMemcpyAsync(b.d_pvals, st.corr_vals.data(), st.corr_vals.size() * 4, hipMemcpyHostToDevice, b.stream));
  HIP_CHECK(hipMemcpyAsync(b.d_pn, st.corr_n.data(), st.corr_n.size() * 4, hipMemcpyHostToDevice, b.stream));
  return true;
}

bool sms_topk(SmsState& st, const SmsBuffers& b, const float* logits, int64_t n, int rows, int k, bool use_corr) {
  if (rows < 1 || rows > kSmsMaxRows || k < 1 || k > kSmsMaxK || n < 1 || n > b.vocab) return false;
  const int64_t stride = b.vocab;
  const float* x = logits;
  if (st.nbias > 0 || st.npen > 0 || use_corr) {
    if (!st.d_scratch) {
      void* p = nullptr;
      HIP_CHECK(arena_alloc(&p, static_cast<size_t>(stride) * kSmsMaxRows * sizeof(float), "d_sm_scratch"));
      st.d_scratch = static_cast<float*>(p);
    }
    // Corrections are made in place, so they work on a copy. The caller's rows stay raw, which the
    // cross-check needs because Sampler::probs applies bias and penalties itself.
    HIP_CHECK(hipMemcpyAsync(st.d_scratch, logits, static_cast<size_t>(stride) * rows * sizeof(float),
                             hipMemcpyDeviceToDevice, b.stream));
    k_corr_apply_launch(dim3(1, rows), dim3(256), 0, b.stream, st.d_scratch, n, stride, b.d_bids, b.d_bvals,
                        st.nbias, b.d_hids, b.d_hvals, st.npen, b.d_pids, b.d_pvals, use_corr ? b.d_pn : nullptr,
                        kSmsCorrStride);
    x = st.d_scratch;
  }
  const size_t hist_bytes = static_cast<size_t>(rows) * kSmsBins * sizeof(uint32_t);
  k_tk_init_launch(dim3(rows), dim3(32), 0, b.stream, b.d_ctrl, k);
  HIP_CHECK(hipMemsetAsync(b.d_hist, 0, hist_bytes, b.stream));
  k_tk_hist_launch<0>(dim3(8, rows), dim3(256), kSmsBins * sizeof(uint32_t), b.stream, x, n, stride, b.d_ctrl,
                      b.d_hist);
  k_tk_scan_launch<0>(dim3(1, rows), dim3(256), 0, b.stream, b.d_hist, b.d_ctrl, b.d_cand_n);
  // Both passes share one histogram buffer. It can be cleared only after the first scan has read
  // it, and must be cleared before the second pass counts into it; stream order ensures both.
  HIP_CHECK(hipMemsetAsync(b.d_hist, 0, hist_bytes, b.stream));
  k_tk_hist_launch<1>(dim3(8, rows), dim3(256), kSmsBins * sizeof(uint32_t), b.stream, x, n, stride, b.d_ctrl,
                      b.d_hist);
  k_tk_scan_launch<1>(dim3(1, rows), dim3(256), 0, b.stream, b.d_hist, b.d_ctrl, b.d_cand_n);
  k_tk_collect_launch(dim3(8, rows), dim3(256), 0, b.stream, x, n, stride, b.d_ctrl, b.d_cand_ids, b.d_cand_vals,
                      b.d_cand_n, kSmsCandidates);

  st.cand_n.resize(static_cast<size_t>(rows));
  // The counts come over first, so a row set that has to be refused costs no transfer of the much
  // larger candidate arrays.
  HIP_CHECK(hipMemcpyAsync(st.cand_n.data(), b.d_cand_n, static_cast<size_t>(rows) * 4, hipMemcpyDeviceToHost,
                           b.stream));
  HIP_CHECK(hipStreamSynchronize(b.stream));
  // Above 512 the stored candidates are only part of those counted and may miss a top-k entry.
  // Below k, the partial sort would run past the end of order. One such row refuses the whole set,
  // leaving the previous results and last_* untouched.
  for (int r = 0; r < rows; ++r)
    if (st.cand_n[static_cast<size_t>(r)] < k || st.cand_n[static_cast<size_t>(r)] > kSmsCandidates) return false;
  const size_t cand = static_cast<size_t>(rows) * kSmsCandidates;
  st.cand_ids.resize(cand);
  st.cand_vals.resize(cand);
  HIP_CHECK(hipMemcpyAsync(st.cand_ids.data(), b.d_cand_ids, cand * 4, hipMemcpyDeviceToHost, b.stream));
  HIP_CHECK(hipMemcpyAsync(st.cand_vals.data(), b.d_cand_vals, cand * 4, hipMemcpyDeviceToHost, b.stream));
  HIP_CHECK(hipStreamSynchronize(b.stream));

  const size_t want = static_cast<size_t>(k) * rows;
  if (st.topk_ids.size() < want) {
    st.topk_ids.resize(want);
    st.topk_vals.resize(want);
  }
  for (int r = 0; r < rows; ++r) {
    const int32_t* ids = st.cand_ids.data() + static_cast<size_t>(r) * kSmsCandidates;
    const float* vals = st.cand_vals.data() + static_cast<size_t>(r) * kSmsCandidates;
    st.order.resize(static_cast<size_t>(st.cand_n[static_cast<size_t>(r)]));
    std::iota(st.order.begin(), st.order.end(), 0);
    // Ties in the logit fall back to the id, so the result does not depend on the order in which
    // the device collected the candidates.
    std::partial_sort(st.order.begin(), st.order.begin() + k, st.order.end(),
                      [&](int a, int c) { return sample_ranks_before(vals[a], ids[a], vals[c], ids[c]); });
    for (int j = 0; j < k; ++j) {
      // Rows are packed k apart, not kSmsMaxK apart: with k = 40, row 2 starts at 80. Readers must
      // use last_k as the stride.
      st.topk_ids[static_cast<size_t>(r) * k + j] = ids[st.order[static_cast<size_t>(j)]];
      st.topk_vals[static_cast<size_t>(r) * k + j] = vals[st.order[static_cast<size_t>(j)]];
    }
  }
  // This keeps the caller's pointer, not the scratch copy. The buffer must still hold the same
  // rows when sms_row_dist runs its cross-check.
  st.last_rows = logits;
  st.last_n = static_cast<int32_t>(n);
  st.last_k = k;
  st.last_rows_n = rows;
  return true;
}

SmsCheckStats& sms_check_stats() {
  static SmsCheckStats stats;
  return stats;
}

// Needs a successful sms_topk first and a row below last_rows_n. The sampler's random stream is
// not advanced; drawing from out is a separate step.
void sms_row_dist(SmsState& st, const SmsBuffers& b, Sampler& s, int row, bool is_draft, SparseDist& out) {
  const int k = st.last_k;
  sparse_probs(s, st.topk_ids.data() + static_cast<size_t>(row) * k, st.topk_vals.data() + static_cast<size_t>(row) * k,
               k, out);
  if (!st.check || !st.last_rows) return;
  // The dense distribution of the same row under a copy of the sampler.
  std::vector<float> dense(static_cast<size_t>(b.vocab));
  HIP_CHECK(hipMemcpyAsync(dense.data(), st.last_rows + static_cast<int64_t>(row) * b.vocab, dense.size() * 4,
                           hipMemcpyDeviceToHost, b.stream));
  HIP_CHECK(hipStreamSynchronize(b.stream));
  // Sampler::probs overwrites support, kept and fallback, so it runs on a copy and s keeps what
  // sparse_probs left.
  Sampler c;
  c.copy(s);
  c.probs(dense, st.last_n);
  double sum = 0.0, maxdiff = 0.0;
  for (size_t j = 0; j < out.ids.size(); ++j) {
    const float dp = dense[static_cast<size_t>(out.ids[j])];
    // Adds up the dense probability of the sparse ids. If the sparse side lacks an id of dense
    // probability 0.03, sum is 0.97 and outside becomes 0.03.
    sum += dp;
    maxdiff = std::max(maxdiff, std::fabs(static_cast<double>(dp) - out.p[j]));
  }
  long nonzero = 0;
  for (float v : dense) nonzero += v > 0.0f;
  const double outside = std::fabs(1.0 - sum);
  SmsCheckStats& cs = sms_check_stats();
  ++cs.checks;
  cs.maxdiff = std::max(cs.maxdiff, maxdiff);
  cs.maxoutside = std::max(cs.maxoutside, outside);
  // The support sizes are compared as well, because a missing id of probability 2e-6 would pass
  // both tolerances.
  const bool bad = maxdiff > 1e-5 || outside > 1e-5 || nonzero != static_cast<long>(out.ids.size());
  if (bad) {
    ++cs.bad;
    std::fprintf(stderr, "[sms-check] MISMATCH %s row %d: maxdiff %.3g outside %.3g support dense %ld sparse %zu\n",
                 is_draft ? "draft" : "verify", row, maxdiff, outside, nonzero, out.ids.size());
  }
  // Running totals appear after each mismatch and otherwise on every 32nd check.
  if (bad || cs.checks % 32 == 0)
    std::fprintf(stderr, "[sms-check] n=%ld bad=%ld maxdiff=%.3g maxoutside=%.3g\n", cs.checks, cs.bad, cs.maxdiff,
                 cs.maxoutside);
}

void logits_rows_to_host(const SmsBuffers& b, int n, std::vector<float>& out) {
  // A negative n counts as 0 and leaves out empty, with no device call.
  out.resize(static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(b.vocab));
  if (out.empty()) return;
  // Queued on the stream that computes the rows, so the copy follows that work. The values are raw
  // logits, without bias or penalties.
  HIP_CHECK(hipMemcpyAsync(out.data(), b.d_logits_b, out.size() * 4, hipMemcpyDeviceToHost, b.stream));
  HIP_CHECK(hipStreamSynchronize(b.stream));
}

}  // namespace tolvex
