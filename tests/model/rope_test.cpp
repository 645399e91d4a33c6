#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../kernel_setting.h"
#include "../unprivileged.h"
#include "model/rope.h"
#include "platform/held_path.h"
#include "platform/hip_runtime.h"
#include "ref_model.h"

using namespace tolvex;

namespace {

// The inverse frequencies of the reference forward (written separately from
// the engine's tables, from the model's math notes): the YaRN blend for a
// factor above 1.
std::vector<double> yarn_reference(double theta, const RopeScaling& rs, int n = 64) {
  return ref::rope_table(theta, n, rs).inv_freq;
}

// The host M-RoPE rows blend for any factor other than 1 (also below 1, where
// the reference forward, which never builds those rows, keeps plain
// frequencies): the blend written from its definition, ramp from the
// reference's limits.
std::vector<double> yarn_blend_any_factor(double theta, const RopeScaling& rs, int n = 64) {
  RopeScaling up = rs;
  up.factor = 2.0;  // any factor above 1 gives the reference's ramp
  const std::vector<double> g = ref::rope_table(theta, n, RopeScaling{}).inv_freq;
  const std::vector<double> blend2 = ref::rope_table(theta, n, up).inv_freq;
  std::vector<double> out(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    // blend2 = (1 - r) g + r g / 2, so r = 2 (1 - blend2 / g).
    const double r = 2.0 * (1.0 - blend2[i] / g[i]);
    out[i] = (1 - r) * g[i] + r * g[i] / rs.factor;
  }
  return out;
}

// The model's rotary buffers for tests.
struct RopeFixture {
  ModelHparams hp = production_hparams();
  RopeState st;
  RopeDev dev;
  std::vector<void*> allocs;
  std::string dump_path;

  explicit RopeFixture(RopeScaling rs = {}, int rows = 64, bool dump = false) {
    hp.rope = rs;
    rope_state_init(st, hp, rows);
    dev.tab = static_cast<RopeTable*>(alloc(sizeof(RopeTable)));
    dev.d_ropecs = static_cast<float*>(alloc(size_t(rows) * 256));
    dev.d_vbase = static_cast<int32_t*>(alloc(4));
    dev.d_rdelta = static_cast<int32_t*>(alloc(4));
    dev.d_pos = static_cast<int32_t*>(alloc(4));
    EXPECT_EQ(hipHostMalloc(&dev.rope_base_ring, 16), hipSuccess);
    if (dump) {
      dev.d_cs1 = static_cast<float*>(alloc(256));
      dev.d_rpos1 = static_cast<int32_t*>(alloc(4));
      dump_path = std::string(TOLVEX_BINARY_DIR) + "/rope_dump_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
      std::remove(dump_path.c_str());
      st.dump_path = dump_path;
    }
    EXPECT_TRUE(rope_settings_apply(st, dev, hp));
  }
  ~RopeFixture() {
    for (void* p : allocs) (void)hipFree(p);
    (void)hipHostFree(dev.rope_base_ring);
    if (!dump_path.empty()) os::close_shared_trace(dump_path);  // the process's one open of it
  }
  void* alloc(size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, bytes), hipSuccess);
    EXPECT_EQ(hipMemset(p, 0, bytes), hipSuccess);
    allocs.push_back(p);
    return p;
  }
  std::vector<float> rows(int n) {
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<float> out(size_t(n) * 64);
    EXPECT_EQ(hipMemcpy(out.data(), dev.d_ropecs, out.size() * 4, hipMemcpyDeviceToHost), hipSuccess);
    return out;
  }
  int word(const int32_t* p) {
    int32_t v = 0;
    EXPECT_EQ(hipMemcpy(&v, p, 4, hipMemcpyDeviceToHost), hipSuccess);
    return v;
  }
  void set_word(int32_t* p, int v) { EXPECT_EQ(hipMemcpy(p, &v, 4, hipMemcpyHostToDevice), hipSuccess); }
  // The first 32 entries of the table.
  std::vector<double> table() {
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    return std::vector<double>(dev.tab->inv, dev.tab->inv + 32);
  }
  std::string dump_text() {
    std::ifstream f(dump_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST(Rope, ScaleAndLimits) {
  struct Case {
    double factor, attention;
    double mscale;
  } cases[] = {{1, 0, 1.0}, {4, 0, 0.1 * std::log(4.0) + 1}, {4, 0.8, 0.8}, {0.5, 0, 1.0}, {0.5, 0.7, 0.7}};
  for (const Case& c : cases) {
    RopeScaling rs;
    rs.factor = c.factor;
    rs.attention_factor = c.attention;
    EXPECT_DOUBLE_EQ(rope_mscale(rs), c.mscale) << c.factor << " " << c.attention;
  }
  EXPECT_NEAR(rope_mscale(RopeScaling{4, 262144, 32, 1, 0}), 1.1386, 1e-4);
  const auto lim = rope_yarn_limits(1e7, 64, RopeScaling{});
  EXPECT_EQ(lim[0], 14);
  EXPECT_EQ(lim[1], 22);
}

TEST(Rope, TablesByPath) {
  {  // factor 1: the device path, plain frequencies, scale 1
    RopeFixture fx;
    const auto t = fx.table();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(t[i], std::pow(1e7, i * -2.0 / 64)) << i;
    EXPECT_EQ(fx.dev.tab->mscale, 1.0f);
  }
  {  // factor 4: the host YaRN table
    RopeScaling rs;
    rs.factor = 4;
    RopeFixture fx(rs);
    const auto t = fx.table();
    const auto ref = yarn_reference(1e7, rs);
    for (int i = 0; i < 32; ++i) {
      const double g = std::pow(1e7, i * -2.0 / 64);
      EXPECT_NEAR(t[i], ref[i], 1e-15 * g) << i;
      if (i <= 14) { EXPECT_EQ(t[i], g) << i; }
      if (i >= 22) { EXPECT_NEAR(t[i], g / 4, 1e-16 * g) << i; }
      if (i > 14 && i < 22) { EXPECT_TRUE(t[i] < g && t[i] > g / 4) << i; }
    }
    EXPECT_FLOAT_EQ(fx.dev.tab->mscale, float(0.1 * std::log(4.0) + 1));
    // Unchanged settings: nothing is rewritten.
    fx.dev.tab->inv[3] = 42.0;
    EXPECT_FALSE(rope_settings_apply(fx.st, fx.dev, fx.hp));
    EXPECT_EQ(fx.table()[3], 42.0);
    fx.st.table_key = RopeTableKey{};
    EXPECT_TRUE(rope_settings_apply(fx.st, fx.dev, fx.hp));
    EXPECT_NE(fx.table()[3], 42.0);
  }
  {  // factor 0.5: the device table is plain...
    RopeScaling rs;
    rs.factor = 0.5;
    RopeFixture fx(rs);
    const auto t = fx.table();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(t[i], std::pow(1e7, i * -2.0 / 64)) << i;
    // ...while the host M-RoPE rows use YaRN (factor differs from 1).
    ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {1, 2, 3}, {}));
    upload_rope_cs(fx.st, fx.dev, 100, 1);
    const auto row = fx.rows(1);
    const auto inv = yarn_blend_any_factor(1e7, rs);
    for (int l = 0; l < 32; ++l) {
      const double angle = (100 + fx.st.mr().rope_delta) * inv[l];
      EXPECT_NEAR(row[2 * l], float(std::cos(angle)), 1e-6) << l;
      EXPECT_NEAR(row[2 * l + 1], float(std::sin(angle)), 1e-6) << l;
    }
  }
}

// New settings refill the table and drop the cos/sin upload cache: the same
// rows uploaded again follow the new table, as a state made with those
// settings uploads them. Unchanged settings refill nothing; rotary dimensions
// beyond a row are refused and leave the table as it was.
TEST(Rope, SettingsChangeRefillsTheTableAndTheRows) {
  RopeFixture fx;
  upload_rope_cs(fx.st, fx.dev, 10, 4);
  const auto plain = fx.rows(4);
  RopeScaling yarn;
  yarn.factor = 4;
  RopeFixture want(yarn);
  upload_rope_cs(want.st, want.dev, 10, 4);
  ModelHparams hp = fx.hp;
  hp.rope = yarn;
  EXPECT_TRUE(rope_settings_apply(fx.st, fx.dev, hp));
  EXPECT_FALSE(rope_settings_apply(fx.st, fx.dev, hp));
  EXPECT_EQ(fx.table(), want.table());
  EXPECT_EQ(fx.dev.tab->mscale, want.dev.tab->mscale);
  EXPECT_EQ(fx.st.scaling.factor, 4.0);
  upload_rope_cs(fx.st, fx.dev, 10, 4);
  EXPECT_EQ(fx.rows(4), want.rows(4));
  EXPECT_NE(fx.rows(4), plain);
  hp.rope_dims = 66;
  EXPECT_THROW(rope_settings_apply(fx.st, fx.dev, hp), std::runtime_error);
  EXPECT_EQ(fx.table(), want.table());
  EXPECT_EQ(fx.st.dims, 64);
}

TEST(Rope, MropePositions) {
  RopeFixture fx;
  const int32_t I = fx.st.image_token, V = fx.st.video_token;
  ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {1, 2, 3, I, I, I, I, 4, 5}, {{1, 4, 4}}));
  const std::vector<MropeTriple> expect{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {3, 3, 4},
                                        {3, 4, 3}, {3, 4, 4}, {5, 5, 5}, {6, 6, 6}};
  EXPECT_EQ(fx.st.mr().triples, expect);
  EXPECT_EQ(fx.st.mr().rope_delta, -2);
  EXPECT_TRUE(fx.st.mr().mrope_active);
  EXPECT_EQ(fx.word(fx.dev.d_rdelta), -2);
  EXPECT_EQ(9 + fx.st.mr().rope_delta, 7) << "the next token's position";

  // An image run directly followed by a video run: two runs, two grids.
  ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {I, I, I, I, V, V, V, V, V, V, V, V, 9}, {{1, 4, 4}, {2, 4, 4}}));
  EXPECT_EQ(fx.st.mr().triples[4], (MropeTriple{2, 2, 2}));
  EXPECT_EQ(fx.st.mr().triples[11], (MropeTriple{3, 3, 3}));
  EXPECT_EQ(fx.st.mr().triples[12], (MropeTriple{4, 4, 4}));
  EXPECT_EQ(fx.st.mr().rope_delta, 5 - 13);

  struct Bad {
    const char* what;
    std::vector<int32_t> tokens;
    std::vector<MropeTriple> grids;
  } bad[] = {
      {"odd h", {I, I, I, I}, {{1, 3, 4}}},
      {"odd w", {I, I, I, I}, {{1, 4, 3}}},
      {"zero t", {I, I, I, I}, {{0, 4, 4}}},
      // Grid values come from requests: negative sides whose product fits the
      // run, and sides whose product needs more than 32 bits.
      {"negative h and w", {I, I, I, I}, {{1, -4, -4}}},
      {"negative t", {I, I, I, I}, {{-1, 4, 4}}},
      {"huge grid", {I, I, I, I}, {{1, 131072, 131072}}},
      // t x (h/2) x (w/2) wraps to 4 in 64 bits: the loop would write far
      // past the run's four triples.
      {"product wrapping to the run length", {I, I, I, I}, {{968973220, 98954, 769546}}},
      {"run length differs", {I, I, I}, {{1, 4, 4}}},
      {"more runs than grids", {I, I, I, I, 1, I, I, I, I}, {{1, 4, 4}}},
      {"more grids than runs", {I, I, I, I}, {{1, 4, 4}, {1, 4, 4}}},
      {"grid without images", {1, 2}, {{1, 2, 2}}},
  };
  for (const Bad& b : bad) {
    const int epoch = fx.st.epoch;
    EXPECT_FALSE(build_mrope_positions(fx.st, fx.dev, b.tokens, b.grids)) << b.what;
    EXPECT_FALSE(fx.st.mr().mrope_active) << b.what;
    EXPECT_EQ(fx.st.mr().rope_delta, 0) << b.what;
    EXPECT_EQ(fx.word(fx.dev.d_rdelta), 0) << b.what;
    EXPECT_GE(fx.st.epoch, epoch);
    // Back on: the next failure starts from an active state again.
    ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {I, I, I, I}, {{1, 4, 4}}));
  }
  // Nothing was written for the refused grids: the last good one's triples.
  EXPECT_EQ(fx.st.mr().triples.size(), 4u);
  // mrope_reset empties the staged images and returns to plain positions.
  int resets = 0;
  fx.st.on_reset = [&] { ++resets; };
  const int epoch = fx.st.epoch;
  mrope_reset(fx.st, fx.dev);
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(fx.st.mr().mrope_active);
  EXPECT_TRUE(fx.st.mr().triples.empty());
  EXPECT_TRUE(fx.st.mr().grids.empty());
  EXPECT_EQ(fx.st.epoch, epoch + 1);
  mrope_reset(fx.st, fx.dev);
  EXPECT_EQ(fx.st.epoch, epoch + 1) << "no change, no new epoch";
}

TEST(Rope, UploadCachingVbaseAndDump) {
  RopeFixture fx({}, 64, true);
  upload_rope_cs(fx.st, fx.dev, 10, 4);
  upload_rope_cs(fx.st, fx.dev, 10, 4);  // same rows, same epoch: nothing
  EXPECT_EQ(fx.word(fx.dev.d_vbase), 10);
  const auto rows = fx.rows(4);
  for (int i = 0; i < 4; ++i)
    for (int l = 0; l < 32; ++l) {
      const double angle = double(10 + i) * std::pow(1e7, l * -2.0 / 64);
      ASSERT_EQ(rows[i * 64 + 2 * l], float(std::cos(angle)));
      ASSERT_EQ(rows[i * 64 + 2 * l + 1], float(std::sin(angle)));
    }
  // The positions epoch forces a new upload.
  ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {1, fx.st.image_token, fx.st.image_token, fx.st.image_token, fx.st.image_token},
                                    {{1, 4, 4}}));
  upload_rope_cs(fx.st, fx.dev, 0, 6);
  // Decode positions after the prompt.
  fx.set_word(fx.dev.d_pos, 5);
  mrope_dump_step(fx.st, fx.dev, 5);

  const std::string text = fx.dump_text();
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line + "\n", "# tolvex-mrope-dump v1\n");
  EXPECT_EQ(line.size() + 1, 23u);
  std::getline(in, line);
  EXPECT_EQ(line, "META rope_delta=0");
  int row_lines = 0, dec_lines = 0;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    lines.push_back(line);
    row_lines += line.rfind("ROW ", 0) == 0;
    dec_lines += line.rfind("DEC ", 0) == 0;
  }
  EXPECT_EQ(row_lines, 4 + 6) << "the repeated upload wrote no rows";
  EXPECT_EQ(dec_lines, 1);
  // A ROW line: row, index, triple, then 32 hex-float pairs equal to the upload.
  {
    std::istringstream ls(lines[1]);
    std::string tag;
    int row, i, t, h, w;
    ls >> tag >> row >> i >> t >> h >> w;
    EXPECT_EQ(tag, "ROW");
    EXPECT_EQ(row, 10);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(t, 11);
    EXPECT_EQ(h, 11);
    EXPECT_EQ(w, 11);
    for (int l = 0; l < 64; ++l) {
      std::string v;
      ls >> v;
      EXPECT_EQ(std::strtod(v.c_str(), nullptr), double(rows[64 + l])) << l;
    }
  }
  // Under M-RoPE: prompt positions show their triples, later ones e + delta.
  EXPECT_EQ(lines[4 + 2].substr(0, 14), "ROW 0 2 1 1 2 ");
  EXPECT_EQ(lines[4 + 5].substr(0, 14), "ROW 0 5 3 3 3 ");  // 5 + delta, delta = 2 + 1 - 5
  EXPECT_EQ(lines.back().substr(0, 10), "DEC 5 3 -2");
}

// The dump the model opens itself goes through the same open as every
// trace: a link another user planted in a sticky folder anyone may write is
// refused, said once on standard error however many dump operations follow,
// the file it leads to untouched and the rows uploaded without a dump. With
// the kernel's own rule for such links off, which would otherwise hide a
// fault, and on. As root, for whom another user lays such a link out.
TEST(Rope, DumpThroughAPlantedLinkRefusedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for whom another user lays out a link";
  const std::string dir = testing_unprivileged::reachable_dir("rope_dump");
  ASSERT_FALSE(dir.empty()) << "no folder the unprivileged user can reach could be made";
  const std::string shared = dir + "/shared", secret = dir + "/secret.txt", link = shared + "/dump.txt";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  { std::ofstream(secret) << "secret"; }
  const std::optional<std::string> laid = testing_unprivileged::as_unprivileged(
      [&]() -> std::string { return ::symlink(secret.c_str(), link.c_str()) == 0 ? "" : "symlink failed"; });
  ASSERT_TRUE(laid.has_value()) << "could not run as the unprivileged user";
  ASSERT_EQ(*laid, "");
  const std::string said = "mrope: write to " + link +
                           " failed: " + link +
                           " is a symbolic link in a folder with the sticky bit that anyone may write, owned by "
                           "neither this user nor the folder's owner: the system does not follow such a link for "
                           "this user, and neither does a save\n";
  testing_kernel::Setting rule("/proc/sys/fs/protected_symlinks");
  for (const char* value : {"0", "1"}) {
    if (!rule.set(value)) {
      std::printf("[ SKIPPED CASE ] the kernel's rule for links set to %s: it cannot be changed here\n", value);
      continue;
    }
    SCOPED_TRACE(std::string("fs.protected_symlinks ") + value);
    RopeFixture fx({}, 64, true);
    fx.st.dump_path = link;
    testing::internal::CaptureStderr();
    upload_rope_cs(fx.st, fx.dev, 0, 4);
    fx.set_word(fx.dev.d_pos, 4);
    mrope_dump_step(fx.st, fx.dev, 4);
    mrope_dump_step(fx.st, fx.dev, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    EXPECT_EQ(mrope_dump_file(fx.st), nullptr);
    EXPECT_EQ(fx.rows(4)[0], 1.0f) << "the rows of position 0 were not uploaded";
    os::close_shared_trace(link);  // the next setting's case opens it anew
  }
  std::ifstream in(secret);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

TEST(Rope, VbaseOffSkipsTheBaseWord) {
  RopeFixture fx;
  fx.st.vbase = false;  // TOLVEX_VBASE=0
  fx.set_word(fx.dev.d_vbase, 999);
  upload_rope_cs(fx.st, fx.dev, 7, 2);
  EXPECT_EQ(fx.word(fx.dev.d_vbase), 999);
  const auto rows = fx.rows(2);
  const double angle = 8.0 * std::pow(1e7, -2.0 / 64);
  EXPECT_EQ(rows[64 + 2], float(std::cos(angle)));
  // With the base word on, the kernel reads the position from it.
  fx.st.vbase = true;
  upload_rope_cs(fx.st, fx.dev, 3, 2);
  EXPECT_EQ(fx.word(fx.dev.d_vbase), 3);
  // An empty batch uploads nothing and leaves no launch error behind.
  (void)hipGetLastError();
  upload_rope_cs(fx.st, fx.dev, 12, 0);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  // The ring reuses its four pinned slots.
  for (int v = 0; v < 9; ++v) rope_base_upload(fx.st, fx.dev, v);
  EXPECT_EQ(fx.word(fx.dev.d_vbase), 8);
  EXPECT_EQ(fx.st.ring_index, (2 + 9) % 4);
}

// The one-token rotation and the rotation from a cos/sin row give the same
// bits, with and without YaRN scaling and under M-RoPE's delta; both match a
// double-precision rotation.
TEST(Rope, DecodeAndBatchedRotationsAgree) {
  for (double factor : {1.0, 4.0}) {
    RopeScaling rs;
    rs.factor = factor;
    RopeFixture fx(rs, 64);
    const int heads = 24, hd = 256;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    std::vector<float> x(heads * hd);
    for (float& v : x) v = nd(rng);
    float* dx = static_cast<float*>(fx.alloc(x.size() * 4));
    for (bool mrope : {false, true}) {
      if (mrope) { ASSERT_TRUE(build_mrope_positions(fx.st, fx.dev, {fx.st.image_token, fx.st.image_token, fx.st.image_token, fx.st.image_token}, {{1, 4, 4}})); }
      const int p = 37;
      ASSERT_EQ(hipMemcpy(dx, x.data(), x.size() * 4, hipMemcpyHostToDevice), hipSuccess);
      fx.set_word(fx.dev.d_pos, p);
      k_rope_launch(dim3(6), dim3(128), 0, nullptr, dx, heads, hd, 64, fx.dev.d_pos, 1e7, fx.dev.d_rdelta, fx.dev.tab);
      std::vector<float> decode(x.size());
      ASSERT_EQ(hipMemcpy(decode.data(), dx, x.size() * 4, hipMemcpyDeviceToHost), hipSuccess);

      upload_rope_cs(fx.st, fx.dev, p, 1);
      const auto row = fx.rows(1);
      const float m = fx.dev.tab->mscale;
      std::vector<float> batched = x;
      for (int h = 0; h < heads; ++h)
        for (int k = 0; k < 32; ++k)
          rope_rotate(batched[h * hd + k], batched[h * hd + k + 32], row[2 * k], row[2 * k + 1], m);
      ASSERT_EQ(decode, batched) << "factor " << factor << " mrope " << mrope;

      const int pos = p + (mrope ? fx.st.mr().rope_delta : 0);
      const auto inv = factor == 1.0 ? std::vector<double>() : yarn_reference(1e7, rs);
      const double md = rope_mscale(rs);
      for (int h = 0; h < heads; ++h)
        for (int k = 0; k < 32; ++k) {
          const double f = factor == 1.0 ? std::pow(1e7, k * -2.0 / 64) : inv[k];
          const double c = std::cos(pos * f) * md, s = std::sin(pos * f) * md;
          const double x0 = x[h * hd + k], x1 = x[h * hd + k + 32];
          EXPECT_NEAR(decode[h * hd + k], x0 * c - x1 * s, 2e-6 * (1 + std::fabs(x0) + std::fabs(x1)));
          EXPECT_NEAR(decode[h * hd + k + 32], x1 * c + x0 * s, 2e-6 * (1 + std::fabs(x0) + std::fabs(x1)));
        }
      for (int h = 0; h < heads; ++h)
        for (int d = 64; d < hd; ++d) ASSERT_EQ(decode[h * hd + d], x[h * hd + d]) << "unrotated dims stay";
    }
  }
}

// Tables of several owners (other theta, YaRN, fewer rotary dimensions) used
// alternately: each launch reads the table it is given when it runs, so every
// owner gets the rows and rotations it got alone, whatever was filled or ran
// in between; each matches its reference frequencies and scale, and the
// entries past an owner's n/2 are zero (unit rows, never another owner's).
TEST(Rope, TablesUsedAlternatelyKeepTheirOwnRows) {
  RopeScaling yarn;
  yarn.factor = 4;
  yarn.original_ctx = 4096;
  struct Owner {
    const char* what;
    double theta;
    int n;
    RopeScaling rs;
  };
  const std::vector<Owner> owners = {
      {"theta 1e7, plain", 1e7, 64, {}},
      {"theta 1e4, YaRN 4", 1e4, 64, yarn},
      {"theta 5e5, 32 dims", 5e5, 32, {}},
  };
  struct Alone {
    RopeTable* tab = nullptr;
    std::vector<float> rows, rotated;
  };
  std::vector<Alone> alone(owners.size());
  const int rows = 3, base = 1000, heads = 2, hd = 128;
  std::vector<float> x(size_t(heads) * hd);
  std::mt19937 rng(9);
  std::normal_distribution<float> nd;
  for (float& v : x) v = nd(rng);
  RopeFixture fx({}, rows);  // buffers only; its own table is not used here
  float* dx = static_cast<float*>(fx.alloc(x.size() * 4));
  fx.set_word(fx.dev.d_pos, base);
  auto run = [&](size_t k, std::vector<float>& cs, std::vector<float>& rot) {
    k_rope_cs_launch(dim3(1), dim3(256), 0, nullptr, fx.dev.d_ropecs, base, rows, nullptr, alone[k].tab);
    ASSERT_EQ(hipMemcpy(dx, x.data(), x.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    k_rope_launch(dim3(1), dim3(128), 0, nullptr, dx, heads, hd, owners[k].n, fx.dev.d_pos, owners[k].theta, nullptr,
                  alone[k].tab);
    cs = fx.rows(rows);
    rot.resize(x.size());
    ASSERT_EQ(hipMemcpy(rot.data(), dx, x.size() * 4, hipMemcpyDeviceToHost), hipSuccess);
  };
  // Alone: each table is filled and used before the next one exists.
  for (size_t k = 0; k < owners.size(); ++k) {
    RopeTable*& tab = alone[k].tab;
    tab = static_cast<RopeTable*>(fx.alloc(sizeof(RopeTable)));
    std::fill_n(reinterpret_cast<unsigned char*>(tab), sizeof(RopeTable), 0xA5);  // stale contents
    rope_table_fill(tab, owners[k].theta, owners[k].n, owners[k].rs, nullptr);
    run(k, alone[k].rows, alone[k].rotated);
    if (HasFatalFailure()) return;
  }
  for (size_t k = 0; k < owners.size(); ++k) {
    const Owner& o = owners[k];
    const Alone& a = alone[k];
    SCOPED_TRACE(o.what);
    const ref::Rope want = ref::rope_table(o.theta, o.n, o.rs);
    EXPECT_FLOAT_EQ(a.tab->mscale, float(want.mscale));
    for (int r = 0; r < rows; ++r)
      for (int l = 0; l < kRopeRowPairs; ++l) {
        const float c = a.rows[size_t(r) * 64 + 2 * l], s = a.rows[size_t(r) * 64 + 2 * l + 1];
        if (l < o.n / 2) {
          const double angle = double(base + r) * want.inv_freq[size_t(l)];
          EXPECT_NEAR(c, std::cos(angle), 1e-6) << r << " " << l;
          EXPECT_NEAR(s, std::sin(angle), 1e-6) << r << " " << l;
        } else {
          EXPECT_EQ(c, 1.0f) << r << " " << l;
          EXPECT_EQ(s, 0.0f) << r << " " << l;
        }
      }
    for (int h = 0; h < heads; ++h) {
      std::vector<double> head(x.begin() + h * hd, x.begin() + (h + 1) * hd);
      ref::rotate(head.data(), o.n, base, want);
      for (int d = 0; d < hd; ++d)
        EXPECT_NEAR(a.rotated[size_t(h) * hd + d], head[size_t(d)], 4e-6 * (1 + std::fabs(head[size_t(d)])))
            << h << " " << d;
    }
  }
  EXPECT_NE(alone[0].rows, alone[1].rows);
  // Alternately, forwards and backwards: the bits of each alone.
  const size_t n = owners.size();
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < 2 * n; ++i) {
      const size_t k = i < n ? i : 2 * n - 1 - i;
      std::vector<float> cs, rot;
      run(k, cs, rot);
      ASSERT_EQ(cs, alone[k].rows) << owners[k].what << " round " << round;
      ASSERT_EQ(rot, alone[k].rotated) << owners[k].what << " round " << round;
    }
}

// Every grid is judged before a position is formed, and the reason names the
// grid: members below 1, odd sides, products that wrap or exceed the
// context, placeholders and positions disagreeing, runs and grids unpaired.
TEST(Rope, MropeGridProblemTable) {
  const int32_t I = 900, V = 901;
  const std::vector<int32_t> four{5, I, I, I, I, 6};
  struct Case {
    const char* what;
    std::vector<int32_t> tokens;
    std::vector<MropeTriple> grids;
    int64_t maxctx;
    std::string want;  // "" when the grids fit
  } cases[] = {
      {"fits", four, {{1, 4, 4}}, 64, ""},
      {"video run, two frames", {V, V, V, V, V, V, V, V}, {{2, 4, 4}}, 64, ""},
      {"zero t", four, {{0, 4, 4}}, 64, "grid 0 (t=0 h=4 w=4): every member must be at least 1"},
      {"zero w", four, {{1, 8, 0}}, 64, "grid 0 (t=1 h=8 w=0): every member must be at least 1"},
      {"negative h", four, {{1, -4, -4}}, 64, "grid 0 (t=1 h=-4 w=-4): every member must be at least 1"},
      {"odd h", four, {{1, 3, 4}}, 64, "grid 0 (t=1 h=3 w=4): h and w must be even"},
      {"odd w", four, {{1, 4, 5}}, 64, "grid 0 (t=1 h=4 w=5): h and w must be even"},
      {"wrapping product", four, {{968973220, 98954, 769546}}, 1 << 20,
       "grid 0 (t=968973220 h=98954 w=769546): t*(h/2)*(w/2) exceeds the context of 1048576 positions"},
      {"largest members", four, {{INT32_MAX, INT32_MAX - 1, INT32_MAX - 1}}, INT32_MAX,
       "grid 0 (t=2147483647 h=2147483646 w=2147483646): t*(h/2)*(w/2) exceeds the context of 2147483647 positions"},
      {"larger than the context", four, {{1, 4, 4}}, 3,
       "grid 0 (t=1 h=4 w=4): t*(h/2)*(w/2) exceeds the context of 3 positions"},
      {"positions and placeholders disagree", four, {{1, 4, 6}}, 64,
       "grid 0 (t=1 h=4 w=6): 6 positions for 4 placeholders at prompt pos 1"},
      {"second grid named", {I, I, I, I, 7, I}, {{1, 4, 4}, {1, 2, 4}}, 64,
       "grid 1 (t=1 h=2 w=4): 2 positions for 1 placeholders at prompt pos 5"},
      {"run without a grid", {I, I, I, I, 7, I}, {{1, 4, 4}}, 64,
       "image run at prompt pos 5 (1 placeholders) has no grid"},
      {"grid without a run", four, {{1, 4, 4}, {1, 2, 2}}, 64, "2 grids for 1 image runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mrope_grid_problem(c.tokens, c.grids, I, V, c.maxctx), c.want);
  }
}
