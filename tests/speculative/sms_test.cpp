// The device top-k path: candidates against a plain sorted reference
// (corrections, ties, NaN, signed zeros), the 24-bit threshold and the
// 512-candidate limit, the limits of the path, the range filter of the bias
// list, sparse against dense distributions, and the same tokens through the
// dense and device paths, across runs and thread counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "speculative/sms.h"

using namespace tolvex;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Device buffers of the path for a vocabulary, and 65 rows of logits.
struct Rig {
  SmsBuffers b;
  float* rows = nullptr;
  std::vector<void*> owned;
  explicit Rig(int64_t V) {
    b.vocab = V;
    b.d_ctrl = alloc<int32_t>(kSmsMaxRows * kSmsCtrlWords);
    b.d_hist = alloc<uint32_t>(kSmsMaxRows * kSmsBins);
    b.d_cand_ids = alloc<int32_t>(kSmsMaxRows * kSmsCandidates);
    b.d_cand_vals = alloc<float>(kSmsMaxRows * kSmsCandidates);
    b.d_cand_n = alloc<int32_t>(kSmsMaxRows);
    b.d_bids = alloc<int32_t>(kSmsMaxBias);
    b.d_bvals = alloc<float>(kSmsMaxBias);
    b.d_hids = alloc<int32_t>(kSmsMaxPenalties);
    b.d_hvals = alloc<float>(kSmsMaxPenalties);
    b.d_pids = alloc<int32_t>(kSmsMaxRows * kSmsCorrStride);
    b.d_pvals = alloc<float>(kSmsMaxRows * kSmsCorrStride);
    b.d_pn = alloc<int32_t>(kSmsMaxRows);
  }
  ~Rig() {
    for (void* p : owned) (void)hipFree(p);
  }
  template <class T>
  T* alloc(int64_t n) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, size_t(n) * sizeof(T)), hipSuccess);
    owned.push_back(p);
    return static_cast<T*>(p);
  }
  // Uploads host rows (each b.vocab floats) and returns their device copy.
  const float* put(const std::vector<float>& host) {
    if (!rows) {
      rows = alloc<float>(b.vocab * kSmsMaxRows);
      b.d_logits_b = rows;
    }
    EXPECT_EQ(hipMemcpy(rows, host.data(), host.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    return rows;
  }
};

// Plain reference of a row's top k: corrected with plain float operations in
// the host's order, sorted by value (NaN last) and then id.
std::vector<int> reference_topk(std::vector<float> row, int64_t n, int k, const Sampler& s,
                                const std::vector<std::pair<int, float>>& corr, std::vector<float>* vals) {
  for (const auto& e : s.bias)
    if (e.token >= 0 && e.token < n) row[e.token] += e.value;
  if (s.presence != 0 || s.frequency != 0)
    for (const auto& [t, c] : s.counts)
      if (t >= 0 && t < n) row[t] -= float(c) * s.frequency + s.presence;
  for (const auto& [t, v] : corr) row[t] -= v;
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  std::sort(ids.begin(), ids.end(), [&](int a, int b) {
    const bool na = std::isnan(row[a]), nb = std::isnan(row[b]);
    if (na != nb) return nb;
    if (!na && row[a] != row[b]) return row[a] > row[b];
    return a < b;
  });
  ids.resize(k);
  if (vals) {
    vals->clear();
    for (int id : ids) vals->push_back(row[id]);
  }
  return ids;
}

std::vector<int> got_ids(const SmsState& st, int r, int k) {
  return std::vector<int>(st.topk_ids.begin() + size_t(r) * k, st.topk_ids.begin() + size_t(r + 1) * k);
}

Sampler sampler(int k, float temp = 1.0f, float top_p = 1.0f, float min_p = 0.0f, uint64_t seed = 1) {
  Sampler s;
  s.top_k = k;
  s.temp = temp;
  s.top_p = top_p;
  s.min_p = min_p;
  s.rng = seed;
  return s;
}

}  // namespace

TEST(SmsTopk, MatchesSortedReference) {
  std::mt19937 rng(17);
  std::normal_distribution<float> nd(0.f, 3.f);
  struct Case {
    const char* what;
    int64_t V;
    int rows, k;
    int distinct;  // 0: continuous values, else values from this many levels
    bool specials, bias, pen;
  } cases[] = {
      {"one row", 5000, 1, 20, 0, false, false, false},
      {"verify rows", 5000, 9, 64, 0, false, true, false},
      {"65 rows, k 1", 3000, 65, 1, 0, false, false, true},
      {"ties", 2000, 4, 40, 300, false, true, true},
      {"NaN, inf, zeros", 2000, 3, 64, 0, true, false, false},
      {"ties and specials", 4096, 2, 33, 500, true, true, true},
  };
  for (const Case& c : cases) {
    Rig rig(c.V);
    std::vector<float> host(size_t(c.V) * c.rows);
    for (float& v : host) v = c.distinct ? float(int(std::abs(nd(rng)) * 100) % c.distinct) / 16 : nd(rng);
    if (c.specials)
      for (size_t i = 0; i < host.size(); i += 37) host[i] = (i / 37) % 4 == 0 ? kNaN : (i / 37) % 4 == 1 ? -kInf : (i / 37) % 4 == 2 ? -0.0f : 0.0f;
    Sampler s = sampler(c.k);
    if (c.bias) s.bias = {{3, 4.0f}, {17, -2.5f}, {int(c.V) - 1, 9.0f}, {int(c.V) + 5, 100.0f}, {-1, 100.0f}};
    if (c.pen) {
      s.presence = 0.5f;
      s.frequency = 0.25f;
      for (int t = 0; t < 200; t += 7) s.counts[t] = 1 + t % 3;
    }
    SmsState st = sms_state(os::MapEnv{});
    ASSERT_TRUE(sms_upload(st, rig.b, s)) << c.what;
    const float* d = rig.put(host);
    ASSERT_TRUE(sms_topk(st, rig.b, d, c.V, c.rows, c.k, false)) << c.what;
    for (int r = 0; r < c.rows; ++r) {
      std::vector<float> row(host.begin() + r * c.V, host.begin() + (r + 1) * c.V), vals;
      EXPECT_EQ(got_ids(st, r, c.k), reference_topk(row, c.V, c.k, s, {}, &vals)) << c.what << " row " << r;
      for (int j = 0; j < c.k; ++j) {
        const float g = st.topk_vals[size_t(r) * c.k + j];
        EXPECT_TRUE(g == vals[j] || (std::isnan(g) && std::isnan(vals[j]))) << c.what;
      }
    }
  }
}

// Only the first n columns are ranked; columns beyond hold stale values.
TEST(SmsTopk, ExplicitColumnCount) {
  const int64_t V = 1000, n = 600;
  Rig rig(V);
  std::vector<float> host(V);
  for (int64_t i = 0; i < V; ++i) host[i] = i < n ? float(i % 97) : 1e30f;
  Sampler s = sampler(10);
  s.bias = {{700, 5.0f}};
  SmsState st = sms_state(os::MapEnv{});
  ASSERT_TRUE(sms_upload(st, rig.b, s));
  ASSERT_TRUE(sms_topk(st, rig.b, rig.put(host), n, 1, 10, false));
  EXPECT_EQ(got_ids(st, 0, 10), reference_topk(host, n, 10, s, {}, nullptr));
}

// The collect takes every value whose 24-bit key prefix reaches the k-th's:
// values that differ from it only in their lowest 8 key bits come along and
// count against the 512 candidates; the next prefix down does not.
TEST(SmsTopk, ThresholdPrefixAndCandidateLimit) {
  const int64_t V = 4000;
  const int k = 64;
  // Keys of positive floats are their bits with the sign set; a float with
  // its low 8 bits clear starts a prefix.
  auto at = [](uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  // A prefix inside its 12-bit bin, so the prefix below shares the bin: a
  // select that stopped after one pass would collect both.
  const uint32_t base = 0x3f812300u;
  struct Case {
    const char* what;
    int same_prefix;   // values base + (i mod 256) ulp
    int lower_prefix;  // values in the prefix below
    int equal_top;     // values equal to the largest, 2.0f
    bool ok;
  } cases[] = {
      {"512 in the k-th prefix", 512, 0, 0, true},
      {"513 in the k-th prefix", 513, 0, 0, false},
      {"prefix below is not collected", 300, 700, 0, true},
      {"values above count too", 472, 0, 40, true},
      {"values above count too, one more", 473, 0, 40, false},
      {"more than 512 equal logits", 0, 0, 600, false},
      {"exactly k equal logits", 0, 0, 64, true},
  };
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    std::vector<float> host(V, -5.0f);
    int i = 0;
    for (int j = 0; j < c.equal_top; ++j) host[i++] = 2.0f;
    for (int j = 0; j < c.same_prefix; ++j) host[i++] = at(base + uint32_t(j % 256));
    for (int j = 0; j < c.lower_prefix; ++j) host[i++] = at(base - 256 + uint32_t(j % 200));
    std::shuffle(host.begin(), host.end(), rng);
    Rig rig(V);
    Sampler s = sampler(k);
    SmsState st = sms_state(os::MapEnv{});
    ASSERT_TRUE(sms_upload(st, rig.b, s));
    EXPECT_EQ(sms_topk(st, rig.b, rig.put(host), V, 1, k, false), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(got_ids(st, 0, k), reference_topk(host, V, k, s, {}, nullptr)) << c.what;
    }
  }
}

TEST(Sms, LimitsOfThePath) {
  const int64_t V = 130000;
  Rig rig(V);
  struct Case {
    const char* what;
    int top_k;
    int bias;        // distinct bias entries
    bool dup;        // one id twice
    int penalties;   // counted tokens (presence 0.1)
    const char* env; // TOLVEX_SMS_GPU, null: unset
    bool ok, upload;
  } cases[] = {
      {"top_k 64", 64, 0, false, 0, nullptr, true, true},
      {"top_k 65", 65, 0, false, 0, nullptr, false, true},
      {"top_k 0", 0, 0, false, 0, nullptr, false, true},
      {"top_k -3", -3, 0, false, 0, nullptr, false, true},
      {"bias 20480", 20, 20480, false, 0, nullptr, true, true},
      {"bias 20481", 20, 20481, false, 0, nullptr, false, true},
      {"duplicate bias id", 20, 10, true, 0, nullptr, false, true},
      {"120000 penalties", 20, 0, false, 120000, nullptr, true, true},
      {"120001 penalties", 20, 0, false, 120001, nullptr, true, false},
      {"switch 0", 20, 0, false, 0, "0", false, true},
      {"switch 00", 20, 0, false, 0, "00", false, true},
      {"switch text", 20, 0, false, 0, "abc", false, true},
      {"switch 1", 20, 0, false, 0, "1", true, true},
  };
  for (const Case& c : cases) {
    Sampler s = sampler(c.top_k);
    for (int i = 0; i < c.bias; ++i) s.bias.push_back({i * 3, 0.5f});
    if (c.dup) s.bias.push_back({6, 1.0f});
    if (c.penalties) {
      s.presence = 0.1f;
      for (int t = 0; t < c.penalties; ++t) s.counts[t] = 1;
    }
    os::MapEnv env;
    if (c.env) env.set("TOLVEX_SMS_GPU", c.env);
    SmsState st = sms_state(env);
    EXPECT_EQ(sms_gpu_ok(st, s, V), c.ok) << c.what;
    EXPECT_EQ(sms_upload(st, rig.b, s), c.upload) << c.what;
  }
  // top_k must stay below the ranked columns.
  SmsState st = sms_state(os::MapEnv{});
  EXPECT_FALSE(sms_gpu_ok(st, sampler(50), 50));
  EXPECT_TRUE(sms_gpu_ok(st, sampler(49), 50));
  // The call's own limits.
  Rig small(100);
  std::vector<float> host(100, 1.0f);
  for (int i = 0; i < 100; ++i) host[i] = float(i);
  const float* d = small.put(host);
  EXPECT_FALSE(sms_topk(st, small.b, d, 100, 66, 5, false));
  EXPECT_FALSE(sms_topk(st, small.b, d, 100, 1, 65, false));
  EXPECT_FALSE(sms_topk(st, small.b, d, 3, 1, 5, false));  // fewer columns than k
  EXPECT_TRUE(sms_topk(st, small.b, d, 100, 1, 5, false));
}

// Bias ids outside the loaded vocabulary (a list made for a larger one) are
// dropped before the upload; no row is touched by them.
TEST(Sms, BiasIdsOutsideTheVocabularyAreDropped) {
  const int64_t V = 1000;
  Rig rig(V);
  std::vector<float> host(V * 2);
  for (int64_t i = 0; i < V * 2; ++i) host[i] = float(i % V) / 100;
  Sampler s = sampler(5);
  // V + 3 lands on row 1's column 3 when not filtered; 248319 is the
  // production vocabulary's last id.
  s.bias = {{int(V) + 3, 1000.0f}, {248319, 1000.0f}, {-2, 1000.0f}, {2, 50.0f}};
  SmsState st = sms_state(os::MapEnv{});
  ASSERT_TRUE(sms_gpu_ok(st, s, V));
  ASSERT_TRUE(sms_upload(st, rig.b, s));
  EXPECT_EQ(st.nbias, 1);
  ASSERT_TRUE(sms_topk(st, rig.b, rig.put(host), V, 2, 5, false));
  for (int r = 0; r < 2; ++r) {
    std::vector<float> row(host.begin() + r * V, host.begin() + (r + 1) * V);
    EXPECT_EQ(got_ids(st, r, 5), reference_topk(row, V, 5, s, {}, nullptr)) << r;
    EXPECT_EQ(got_ids(st, r, 5)[0], 2);
  }
}

// Rows corrected for the drafted tokens before them: per distinct token,
// presence when not yet counted, plus frequency per occurrence.
TEST(Sms, DraftCorrections) {
  const int64_t V = 500;
  Rig rig(V);
  Sampler s = sampler(8);
  s.presence = 0.5f;
  s.frequency = 0.25f;
  s.counts[7] = 1;
  const int32_t drafts[] = {5, 7, 5, 9};
  SmsState st = sms_state(os::MapEnv{});
  ASSERT_TRUE(sms_upload(st, rig.b, s));
  ASSERT_TRUE(sms_row_corr(st, rig.b, s, drafts, 0, 5));
  const std::vector<std::vector<std::pair<int, float>>> want = {
      {}, {{5, 0.75f}}, {{5, 0.75f}, {7, 0.25f}}, {{5, 1.0f}, {7, 0.25f}}, {{5, 1.0f}, {7, 0.25f}, {9, 0.75f}}};
  std::vector<int32_t> pn(5), pids(5 * 64);
  std::vector<float> pvals(5 * 64);
  ASSERT_EQ(hipMemcpy(pn.data(), rig.b.d_pn, 20, hipMemcpyDeviceToHost), hipSuccess);
  ASSERT_EQ(hipMemcpy(pids.data(), rig.b.d_pids, pids.size() * 4, hipMemcpyDeviceToHost), hipSuccess);
  ASSERT_EQ(hipMemcpy(pvals.data(), rig.b.d_pvals, pvals.size() * 4, hipMemcpyDeviceToHost), hipSuccess);
  for (int r = 0; r < 5; ++r) {
    std::vector<std::pair<int, float>> got;
    for (int j = 0; j < pn[r]; ++j) got.push_back({pids[r * 64 + j], pvals[r * 64 + j]});
    EXPECT_EQ(got, want[r]) << r;
  }
  // The corrected rows against the reference.
  std::vector<float> host(V * 5);
  std::mt19937 rng(4);
  std::normal_distribution<float> nd(0.f, 0.3f);
  for (float& v : host) v = nd(rng);
  for (int r = 0; r < 5; ++r) host[r * V + 5] = host[r * V + 7] = host[r * V + 9] = 2.0f;
  ASSERT_TRUE(sms_topk(st, rig.b, rig.put(host), V, 5, 8, true));
  for (int r = 0; r < 5; ++r) {
    std::vector<float> row(host.begin() + r * V, host.begin() + (r + 1) * V);
    EXPECT_EQ(got_ids(st, r, 8), reference_topk(row, V, 8, s, want[r], nullptr)) << r;
  }
  // No penalties: no corrections.
  Sampler plain = sampler(8);
  EXPECT_FALSE(sms_row_corr(st, rig.b, plain, drafts, 0, 5));
  // No preceding drafts: nothing to correct.
  EXPECT_FALSE(sms_row_corr(st, rig.b, s, drafts, 0, 1));
}

// Sparse distributions against the dense path of the same rows, with bias,
// penalties and cuts, within 1e-5 and with the same support; the process-wide
// cross-check agrees.
TEST(Sms, SparseWithinDenseTolerance) {
  const int64_t V = 6000;
  Rig rig(V);
  std::mt19937 rng(12);
  std::normal_distribution<float> nd(0.f, 2.f);
  struct Case {
    float temp, top_p, min_p;
    int k;
    bool pen;
  } cases[] = {{1.0f, 1.0f, 0.0f, 20, false}, {0.6f, 0.9f, 0.0f, 64, true}, {1.5f, 0.5f, 0.05f, 40, true},
               {0.0f, 1.0f, 0.0f, 10, true},  {1.0f, 0.95f, 0.2f, 1, false}};
  os::MapEnv env{{"TOLVEX_SMS_CHECK", ""}};
  const long bad_before = sms_check_stats().bad, checks_before = sms_check_stats().checks;
  for (const Case& c : cases) {
    Sampler s = sampler(c.k, c.temp, c.top_p, c.min_p);
    s.bias = {{1, 3.0f}, {2, 2.0f}};
    if (c.pen) {
      s.presence = 0.4f;
      s.frequency = 0.3f;
      for (int t = 0; t < 50; ++t) s.counts[t * 3] = 1 + t % 4;
    }
    const int rows = 6;
    std::vector<float> host(V * rows);
    for (float& v : host) v = nd(rng);
    SmsState st = sms_state(env);
    ASSERT_TRUE(sms_upload(st, rig.b, s));
    ASSERT_TRUE(sms_topk(st, rig.b, rig.put(host), V, rows, c.k, false));
    for (int r = 0; r < rows; ++r) {
      SparseDist d;
      sms_row_dist(st, rig.b, s, r, false, d);
      std::vector<float> dense(host.begin() + r * V, host.begin() + (r + 1) * V);
      Sampler ds = s;
      ds.probs(dense);
      std::vector<int> a = d.ids, b = ds.support;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
      for (size_t j = 0; j < d.ids.size(); ++j) EXPECT_NEAR(d.p[j], dense[d.ids[j]], 1e-5);
    }
  }
  EXPECT_EQ(sms_check_stats().bad, bad_before);
  EXPECT_EQ(sms_check_stats().checks, checks_before + 5 * 6);
}

namespace {

// Tokens of a run: 40 steps over rows of fixed random logits, through the
// dense path (Sampler::probs and draw) or the device path (upload, top-k,
// sparse distribution, sparse draw), with counting and log-probabilities.
std::vector<std::pair<int, float>> run_tokens(bool device, const Sampler& start) {
  const int64_t V = 8192;
  Rig rig(V);
  std::mt19937 rng(99);
  std::normal_distribution<float> nd(0.f, 2.5f);
  std::vector<float> host(V * 4);
  for (float& v : host) v = std::round(nd(rng) * 8) / 8;  // many ties
  Sampler s = start;
  SmsState st = sms_state(os::MapEnv{});
  std::vector<std::pair<int, float>> out;
  const float* d = rig.put(host);
  for (int step = 0; step < 40; ++step) {
    const int r = step % 4;
    float lp = 0;
    int t;
    if (device) {
      EXPECT_TRUE(sms_gpu_ok(st, s, V));
      EXPECT_TRUE(sms_upload(st, rig.b, s));
      EXPECT_TRUE(sms_topk(st, rig.b, d, V, 4, s.top_k, false));
      SparseDist dist;
      sms_row_dist(st, rig.b, s, r, false, dist);
      t = sample_sparse(s, dist, &lp, true);
    } else {
      std::vector<float> row(host.begin() + r * V, host.begin() + (r + 1) * V);
      s.probs(row);
      t = s.draw(row, &lp, true);
    }
    out.push_back({t, lp});
  }
  return out;
}

std::vector<Sampler> parity_settings() {
  std::vector<Sampler> v = {sampler(20, 1.0f, 0.95f, 0.0f, 1), sampler(64, 0.7f, 1.0f, 0.05f, 7),
                            sampler(1, 1.0f, 1.0f, 0.0f, 3), sampler(33, 0.0f, 0.9f, 0.0f, 5),
                            sampler(50, 2.0f, 0.6f, 0.0f, 0xfeed)};
  v[1].bias = {{10, 3.0f}, {11, -1.0f}, {9000, 2.0f}};
  v[4].bias = {{0, 6.0f}};
  return v;
}

std::string tokens_line() {
  std::string line;
  for (const Sampler& s : parity_settings())
    for (const auto& [t, lp] : run_tokens(true, s)) line += std::to_string(t) + ":" + std::to_string(lp) + " ";
  return line;
}

}  // namespace

// With penalties 0 the dense and device paths draw the same tokens with the
// same log-probabilities, and a second run repeats them.
TEST(Sms, DenseAndDevicePathsDrawTheSameTokens) {
  for (const Sampler& s : parity_settings()) {
    const auto dense = run_tokens(false, s);
    const auto device = run_tokens(true, s);
    EXPECT_EQ(dense, device) << "top_k " << s.top_k;
    EXPECT_EQ(device, run_tokens(true, s));
  }
}

// The device path's tokens do not depend on the thread count.
TEST(Sms, SameTokensWithOneThread) {
  if (std::getenv("TOLVEX_SMS_CHILD")) {
    std::printf("TOKENS %s\n", tokens_line().c_str());
    return;
  }
  const std::string want = "TOKENS " + tokens_line() + "\n";
  const std::string cmd = "TOLVEX_THREADS=1 TOLVEX_SMS_CHILD=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=Sms.SameTokensWithOneThread 2>/dev/null | grep '^TOKENS'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) got.append(buf, n);
  pclose(p);
  EXPECT_EQ(got, want);
}
