// Batched KV writers: runs through the page table, the device-base kernels,
// the transposed-V groups (tail fill, rebuild after a restore) and the group
// check diagnostic.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attention/kv_rows.h"
#include "attn_fixtures.h"
#include "matmul/launch_glue.h"
#include "model/kv_pages.h"

using namespace tolvex;
using namespace attntest;

namespace {

constexpr int kWidth = 64;  // values a row (any multiple of 4)
constexpr int kPages = 4;

// A bf16 section of kPages + 1 physical pages with groups, and a page table.
struct Bf16Section {
  std::vector<uint16_t> k, v, vt;
  std::vector<float> kf, vf;
  KvLayout layout;
  KvPagePool pool;
  KvPageTable table;
  KvPageCtx pages;
  explicit Bf16Section(std::vector<int32_t> ids) {
    const size_t rows = size_t(kPages + 1) * kKvPageTokens;
    k.assign(rows * kWidth, 0);
    v = k;
    vt.assign(rows * kWidth, 0);
    kf.assign(rows * kWidth, 0.0f);
    vf = kf;
    pool.init(kPages, 1);
    table.ids = ids;
    table.mapped = int(ids.size());
    pages.pool = &pool;
    pages.table = &table;
    pages.layout = &layout;
    pages.paging = 1;
  }
  int64_t phys(int p) const { return int64_t(table.ids[p / 256]) * 256 + p % 256; }
  uint16_t place(int64_t r, int c) const { return vt[(r / 4) * kWidth * 4 + c * 4 + r % 4]; }
};

int count(const std::vector<mm::LaunchRecord>& t, const std::string& name) {
  return int(std::count_if(t.begin(), t.end(), [&](const mm::LaunchRecord& l) { return l.name == name; }));
}

}  // namespace

// A chunk crossing a page boundary into a non-adjacent physical page is stored
// as two runs, into an adjacent one as one; with a device base word the
// `_pd` kernels write the same bytes; the groups hold the V rows' bits.
TEST(KvRows, RunsAndDeviceBaseWriteTheSameRows) {
  const int base = 250, P = 20;
  const auto kin = rand_vec(size_t(P) * kWidth, 1), vin = rand_vec(size_t(P) * kWidth, 2);
  struct Table {
    std::vector<int32_t> ids;
    int runs;
  };
  for (const Table& t : {Table{{2, 0, 1}, 2}, Table{{0, 1, 3}, 1}}) {
    Bf16Section host(t.ids), dev(t.ids);
    int word = base;
    for (Bf16Section* s : {&host, &dev}) {
      KvRowsStore st;
      st.pages = &s->pages;
      st.d_ptab = s->table.ids.data();
      st.kc = s->k.data();
      st.vc = s->v.data();
      st.vt = s->vt.data();
      st.kbb = kin.data();
      st.vbb = vin.data();
      st.width = kWidth;
      st.P = P;
      st.base = s == &host ? base : 7;  // the device-base call's host value is not used
      st.dbase = s == &host ? nullptr : &word;
      std::vector<mm::LaunchRecord> trace;
      mm::set_launch_trace(&trace);
      kv_store_rows_bf16_paged(st);
      mm::set_launch_trace(nullptr);
      device_sync();
      if (s == &host) {
        EXPECT_EQ(count(trace, "k_f32_to_bf16_v4"), 2 * t.runs);
        EXPECT_EQ(count(trace, "k_f32_to_bf16_v4_bt"), t.runs);
      } else {
        EXPECT_EQ(count(trace, "k_f32_to_bf16_v4_pd"), 2);
        EXPECT_EQ(count(trace, "k_f32_to_bf16_v4_bt_pd"), 1);
      }
    }
    EXPECT_EQ(host.k, dev.k);
    EXPECT_EQ(host.v, dev.v);
    EXPECT_EQ(host.vt, dev.vt);
    for (int i = 0; i < P; ++i) {
      const int64_t r = host.phys(base + i);
      for (int c = 0; c < kWidth; ++c) {
        ASSERT_EQ(host.k[r * kWidth + c], f32_to_bf16(kin[i * kWidth + c]));
        ASSERT_EQ(host.v[r * kWidth + c], f32_to_bf16(vin[i * kWidth + c]));
        ASSERT_EQ(host.place(r, c), host.v[r * kWidth + c]);
      }
    }
    // Nothing outside the chunk's rows and groups was written.
    int written = 0;
    for (uint16_t x : host.k) written += x != 0;
    EXPECT_LE(written, P * kWidth);
  }
}

// The f32 writers: copies through the runs, and the device-base kernel.
TEST(KvRows, F32RowsByRunsAndByDeviceBase) {
  const int base = 500, P = 30;
  const auto kin = rand_vec(size_t(P) * kWidth, 3), vin = rand_vec(size_t(P) * kWidth, 4);
  Bf16Section host({3, 2, 0, 1}), dev({3, 2, 0, 1});
  int word = base;
  for (Bf16Section* s : {&host, &dev}) {
    KvRowsStore st;
    st.pages = &s->pages;
    st.d_ptab = s->table.ids.data();
    st.kc = s->kf.data();
    st.vc = s->vf.data();
    st.kbb = kin.data();
    st.vbb = vin.data();
    st.width = kWidth;
    st.P = P;
    st.base = base;
    st.dbase = s == &host ? nullptr : &word;
    kv_store_rows_f32(st);
    device_sync();
  }
  EXPECT_EQ(host.kf, dev.kf);
  EXPECT_EQ(host.vf, dev.vf);
  for (int i = 0; i < P; ++i)
    for (int c = 0; c < kWidth; ++c) {
      ASSERT_EQ(host.kf[host.phys(base + i) * kWidth + c], kin[i * kWidth + c]);
      ASSERT_EQ(host.vf[host.phys(base + i) * kWidth + c], vin[i * kWidth + c]);
    }
}

// Unpaged bf16 V rows and groups, with host base and device base; the MTP
// store writes K and V rows and no groups.
TEST(KvRows, UnpagedGroupsAndMtpSection) {
  const int base = 37, P = 10;
  const auto kin = rand_vec(size_t(P) * kWidth, 5), vin = rand_vec(size_t(P) * kWidth, 6);
  Bf16Section a({0}), b({0}), mtp({0});
  int word = base;
  for (Bf16Section* s : {&a, &b}) {
    KvRowsStore st;
    st.vc = s->v.data();
    st.vt = s->vt.data();
    st.vbb = vin.data();
    st.width = kWidth;
    st.P = P;
    st.base = base;
    st.dbase = s == &a ? nullptr : &word;
    kv_store_v_bf16_unpaged(st);
  }
  KvRowsStore st;
  st.kc = mtp.k.data();
  st.vc = mtp.v.data();
  st.vt = mtp.vt.data();  // ignored: the MTP section has no groups
  st.kbb = kin.data();
  st.vbb = vin.data();
  st.width = kWidth;
  st.P = P;
  st.base = base;
  kv_store_rows_bf16_mtp(st);
  device_sync();
  EXPECT_EQ(a.v, b.v);
  EXPECT_EQ(a.vt, b.vt);
  for (int i = 0; i < P; ++i)
    for (int c = 0; c < kWidth; ++c) {
      ASSERT_EQ(a.place(base + i, c), f32_to_bf16(vin[i * kWidth + c]));
      ASSERT_EQ(mtp.k[(base + i) * kWidth + c], f32_to_bf16(kin[i * kWidth + c]));
      ASSERT_EQ(mtp.v[(base + i) * kWidth + c], f32_to_bf16(vin[i * kWidth + c]));
    }
  // The group of rows 44..47 has places 44..46 written and 47 untouched.
  for (int c = 0; c < kWidth; ++c) ASSERT_EQ(a.place(47, c), 0);
  for (uint16_t x : mtp.vt) ASSERT_EQ(x, 0);
}

// Tail fill: the unused places of the last group get the fill value, the
// written places keep theirs; the fill value parses as hexadecimal.
TEST(KvRows, TailFillAndItsValue) {
  EXPECT_EQ(vct_tail_value(nullptr), 0);
  EXPECT_EQ(vct_tail_value("abcd"), 0xabcd);
  EXPECT_EQ(vct_tail_value("0x7fc0"), 0x7fc0);
  EXPECT_EQ(vct_tail_value("1ffff"), 0xffff);
  Bf16Section s({1, 0});
  std::fill(s.vt.begin(), s.vt.end(), 0x1111);
  vct_tail_fill(s.vt.data(), s.table.ids.data(), 250, 7, 0xBEEF, kWidth, nullptr);  // end 257
  vct_tail_fill(s.vt.data(), s.table.ids.data(), 100, 8, 0xBEEF, kWidth, nullptr);  // end 108: nothing
  device_sync();
  for (int p = 252; p < 264; ++p)
    for (int c = 0; c < kWidth; ++c)
      ASSERT_EQ(s.place(s.phys(p), c), p >= 257 && p < 260 ? 0xBEEF : 0x1111) << p;
  for (size_t i = 2 * 256 * kWidth; i < 3 * 256 * kWidth; ++i) ASSERT_EQ(s.vt[i], 0x1111);  // page 2 untouched
}

// Restore: the groups of physical rows [start, end) are rebuilt from the bf16
// V rows; then the check finds nothing, and one corrupted place and one NaN
// are found and reported.
TEST(KvRows, RebuildGroupsAndCheck) {
  Bf16Section s({2, 1, 0});
  for (size_t i = 0; i < s.v.size(); ++i) s.v[i] = f32_to_bf16(float(int(i % 977) - 488) * 0.01f);
  kv_rebuild_groups(s.v.data(), s.vt.data(), 0, 3 * 256, kWidth, nullptr);
  device_sync();
  for (int r = 0; r < 3 * 256; ++r)
    for (int c = 0; c < kWidth; ++c) ASSERT_EQ(s.place(r, c), s.v[r * kWidth + c]);
  ASSERT_EQ(s.place(3 * 256, 0), 0);
  std::vector<uint32_t> counters(3);
  const int64_t groups = int64_t(s.vt.size()) / (kWidth * 4);
  testing::internal::CaptureStderr();
  vct_check(0, 700, 4, s.v.data(), s.vt.data(), s.table.ids.data(), groups, kWidth, counters.data(), nullptr);
  const int p = 300;
  s.vt[(s.phys(p) / 4) * kWidth * 4 + 5 * 4 + s.phys(p) % 4] ^= 1;
  s.vt[size_t(40) * kWidth * 4 + 2] = 0x7FC0;  // a NaN at physical row 162
  vct_check(2, 700, 4, s.v.data(), s.vt.data(), s.table.ids.data(), groups, kWidth, counters.data(), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[vctchk] qsa0 base=700 P=4 mismatch=0 first=-1 last=-1\n"), std::string::npos) << err;
  // The NaN's row 162 is logical row 674 (physical page 0 holds logical page 2).
  EXPECT_NE(err.find("[vctchk] qsa2 base=700 P=4 mismatch=2 first=300 last=674\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[vctnan] qsa2 base=700 nonfinite=1 phys rows 162..162\n"), std::string::npos) << err;
}
