// Digests of the draft head's state: the FNV-1a fold itself, equal digests of
// the same rows with paging on and off, the group-key digest left at the start
// value when the range completes no group, and with dense attention (no
// indexer) both the group-key and open-group digests at the start value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "model/mtp_hash.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// The head's rows at positions 0 .. n - 1 after a prefill: n chained steps.
void head_rows(GpuModel& m, const std::vector<int32_t>& prompt, int n) {
  m.reset_state();
  int32_t tok = m.prefill(prompt, 0, true, true);
  const float* hidden = m.seq.d_R;
  for (int s = 0; s < n; ++s) {
    tok = m.mtp_step(hidden, tok, nullptr, true);
    hidden = m.mtp.d_mR;
  }
}

}  // namespace

TEST(MtpHash, Fold) {
  // The standard 64-bit FNV-1a value of "a" (from the standard offset basis),
  // and no bytes leave the value as it was.
  EXPECT_EQ(fnv1a_fold(0xcbf29ce484222325ull, "a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_fold(kMtpHashStart, "", 0), kMtpHashStart);
  const MtpDigests d{1, 2, 3, 0xfedcba9876543210ull};
  EXPECT_EQ(mtp_hash_line(8, 3, d),
            "[mtp-hash] base=8 P=3 K=0000000000000001 V=0000000000000002 ik=0000000000000003 "
            "ring=fedcba9876543210\n");
}

TEST(MtpHash, PagingGroupsAndDense) {
  MiniModel mm = open_mini("mtp-hash", mini_options());
  Quiet q;
  const std::vector<int32_t> p = prompt(9, 1 << 30, 41);
  std::vector<int32_t> ids;
  for (int32_t t : p) ids.push_back(t % int32_t(mm.store->tensor("lm_head.weight").dims[0]));
  const int n = 12;
  MtpDigests plain, paged;
  {
    GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
    head_rows(m, ids, n);
    plain = mtp_digests(m, 0, n);
    EXPECT_NE(plain.k, kMtpHashStart);
    EXPECT_NE(plain.ik, kMtpHashStart);
    EXPECT_NE(plain.ring, kMtpHashStart);
    // Positions 5 and 6 complete no group.
    const MtpDigests inside = mtp_digests(m, 5, 2);
    EXPECT_EQ(inside.ik, kMtpHashStart);
    EXPECT_NE(inside.k, plain.k);
    EXPECT_EQ(inside.ring, plain.ring);
  }
  {
    GpuModel m(mm.store.get(), 512, use_mini_shape(),
               os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}});
    ASSERT_TRUE(m.kv_paged);
    head_rows(m, ids, n);
    paged = mtp_digests(m, 0, n);
  }
  EXPECT_EQ(paged.k, plain.k);
  EXPECT_EQ(paged.v, plain.v);
  EXPECT_EQ(paged.ik, plain.ik);
  EXPECT_EQ(paged.ring, plain.ring);
  {
    GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{{"TOLVEX_QSA_DENSE", "1"}});
    head_rows(m, ids, n);
    const MtpDigests dense = mtp_digests(m, 0, n);
    EXPECT_NE(dense.k, kMtpHashStart);
    EXPECT_EQ(dense.ik, kMtpHashStart);
    EXPECT_EQ(dense.ring, kMtpHashStart);
  }
}
