// Attention debug hashes: no line at base 0, zero slots for what a chunk does
// not have, one moved element changes its digest, and the line does not
// depend on the thread count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "attention/attn_hash.h"
#include "attn_fixtures.h"

using namespace tolvex;
using namespace attntest;

namespace {

constexpr int kWidth = 64, kQw = 96, kLen = 8, kThreshold = 35, kRows = 600;

struct Fixture {
  std::vector<uint16_t> k, v, vt;
  std::vector<float> q, out;
  std::vector<int32_t> sel, ptab{1, 0, 2};
  AttnHashState st;
  Fixture() {
    k.resize(size_t(3 * 256) * kWidth);
    v.resize(k.size());
    vt.resize(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
      k[i] = uint16_t(i * 2654435761u >> 7);
      v[i] = uint16_t(i * 40503u + 17);
      vt[i] = uint16_t(i * 97u);
    }
    q = rand_vec(size_t(64) * kQw, 3);
    out = rand_vec(size_t(64) * kQw, 4);
    sel.resize(size_t(64) * kLen);
    for (size_t i = 0; i < sel.size(); ++i) sel[i] = int32_t(i % 13);
  }
  std::string line(int base, int P, bool with_vt = true) {
    AttnHashArgs a;
    a.section = 3;
    a.base = base;
    a.P = P;
    a.kc = k.data();
    a.vc = v.data();
    a.vt = with_vt ? vt.data() : nullptr;
    a.ptab = ptab.data();
    a.width = kWidth;
    a.q = q.data();
    a.out = out.data();
    a.q_width = kQw;
    a.sel = sel.data();
    a.sel_len = kLen;
    a.threshold = kThreshold;
    testing::internal::CaptureStderr();
    const std::string l = attn_hash(st, a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), l);
    return l;
  }
};

std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "?";
  return line.substr(at + name.size() + 2, 16);
}

const char* kZero = "0000000000000000";

}  // namespace

TEST(AttnHash, LinesAndZeroSlots) {
  Fixture f;
  EXPECT_EQ(f.line(0, 20), "");
  const std::string a = f.line(12, 8);  // below the threshold, n = 20: no selection, no tail
  EXPECT_EQ(a.rfind("[ahash] base=12 P=8 qsa3 K=", 0), 0u) << a;
  EXPECT_EQ(field(a, "sel"), kZero);
  EXPECT_EQ(field(a, "tail"), kZero);
  EXPECT_NE(field(a, "K"), kZero);
  EXPECT_NE(field(a, "Vt"), kZero);
  const std::string b = f.line(300, 7, false);  // n = 307: sparse rows, no groups
  EXPECT_EQ(field(b, "Vt"), kZero);
  EXPECT_EQ(field(b, "tail"), kZero);
  EXPECT_NE(field(b, "sel"), kZero);
  const std::string c = f.line(300, 7);
  EXPECT_NE(field(c, "tail"), kZero);
  EXPECT_EQ(f.line(300, 7), c);  // the same contents, the same line
}

// Swapping two different values moves each to another index: the digest of
// that slot changes, the others stay.
TEST(AttnHash, OneMovedElementChangesItsSlot) {
  Fixture f;
  const std::string a = f.line(300, 20);
  std::swap(f.k[size_t(1) * kWidth + 3], f.k[size_t(700) * kWidth + 9]);  // rows of positions 257 and 444
  const std::string b = f.line(300, 20);
  EXPECT_NE(field(a, "K"), field(b, "K"));
  EXPECT_EQ(field(a, "V"), field(b, "V"));
  std::swap(f.q[5], f.q[6]);
  const std::string c = f.line(300, 20);
  EXPECT_NE(field(b, "q"), field(c, "q"));
  EXPECT_EQ(field(b, "out"), field(c, "out"));
  std::swap(f.sel[kLen * 3], f.sel[kLen * 3 + 1]);
  const std::string d = f.line(300, 20);
  EXPECT_NE(field(c, "sel"), field(d, "sel"));
}

// The line of a one-thread run (a child process) equals this run's.
TEST(AttnHash, SameLineWithOneThread) {
  if (std::getenv("TOLVEX_AHASH_CHILD")) {
    Fixture f;
    std::printf("LINE %s", f.line(300, 29).c_str());
    return;
  }
  Fixture f;
  const std::string want = "LINE " + f.line(300, 29);
  const std::string cmd =
      "TOLVEX_THREADS=1 TOLVEX_AHASH_CHILD=1 /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=AttnHash.SameLineWithOneThread 2>/dev/null | grep '^LINE'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), want);
}
