// The tower's forward against a double-precision reference, stage by stage:
// each stage dump is recomputed in double from the previous dump and must
// agree within a tolerance derived from the rounding points of that stage.
// Also the dump files themselves, the host tables, the grid check, scratch
// reuse, and both weight sources giving the same embeddings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vision/vit_math.h"
#include "vision_fixture.h"
#include "weights/npy.h"

using namespace tolvex;
using namespace tolvex::vtest;

namespace {

constexpr double kU16 = 0x1p-11;  // unit roundoff of fp16 (half an ulp at 1)
constexpr double kU32 = 0x1p-24;  // of f32

using Weights = std::map<std::string, std::vector<double>>;

// The map is built on the first call and kept for the whole process, so the references that W()
// hands out stay valid across tests.
const Weights& weights() {
  static Weights w = [] {
    Weights x;
    for (const auto& t : tools::mini_tower_tensors(tiny_hp(), 7)) x[t.name] = std::vector<double>(t.values.begin(), t.values.end());
    return x;
  }();
  return w;
}
// The name must match a tensor of the mini tower exactly: at() throws std::out_of_range for an
// unknown one instead of giving back an empty vector.
const std::vector<double>& W(const std::string& n) { return weights().at(n); }

// A wrong shape is only recorded here, since an ASSERT cannot be used in a function that returns a
// value. The size check in expect_close then stops the comparison if the element counts differ.
std::vector<double> load(const std::string& path, int64_t rows, int64_t cols) {
  const NpyArray a = npy_read_f32(path);
  EXPECT_EQ(a.shape, (std::vector<int64_t>{rows, cols})) << path;
  return std::vector<double>(a.data.begin(), a.data.end());
}

// y = x W^T + b over rows of x; `bound` gets sum |w||x| per output.
void linear(const std::vector<double>& x, int64_t rows, int64_t in, const std::vector<double>& w,
            const std::vector<double>& b, int64_t out, std::vector<double>& y, std::vector<double>& bound) {
  // Both outputs are resized and cleared, so callers can pass the same vectors from stage to
  // stage. For the same reason y must not be the vector passed as x.
  y.assign(size_t(rows * out), 0.0);
  bound.assign(size_t(rows * out), 0.0);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t o = 0; o < out; ++o) {
      // `a` adds magnitudes where `s` lets terms cancel, because rounding error follows the size
      // of the terms and not of their sum. With weights (1, 1), inputs (2, -3) and bias 0, y is -1
      // but the bound is 5. The bias is left out of the bound.
      double s = b[size_t(o)], a = 0;
      for (int64_t k = 0; k < in; ++k) {
        s += w[size_t(o * in + k)] * x[size_t(r * in + k)];
        a += std::fabs(w[size_t(o * in + k)] * x[size_t(r * in + k)]);
      }
      y[size_t(r * out + o)] = s;
      bound[size_t(r * out + o)] = a;
    }
}

// Normalizes each row of n values by itself, with the variance divided by n and not n - 1. The
// 1e-6 inside the root keeps a constant row finite: its deviations are 0, the factor is 1000, and
// the output is just the bias.
std::vector<double> layernorm(const std::vector<double>& x, int64_t rows, int64_t n, const std::vector<double>& w,
                              const std::vector<double>& b) {
  std::vector<double> y(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    double m = 0, v = 0;
    for (int64_t c = 0; c < n; ++c) m += x[size_t(r * n + c)];
    m /= double(n);
    for (int64_t c = 0; c < n; ++c) v += (x[size_t(r * n + c)] - m) * (x[size_t(r * n + c)] - m);
    v /= double(n);
    const double rs = 1.0 / std::sqrt(v + 1e-6);
    for (int64_t c = 0; c < n; ++c) y[size_t(r * n + c)] = (x[size_t(r * n + c)] - m) * rs * w[size_t(c)] + b[size_t(c)];
  }
  return y;
}

// |got - want| <= tol elementwise; reports the worst ratio.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::vector<double>& tol,
                  const std::string& what) {
  // Ends only this helper when the sizes differ; the calling test goes on. The length of `tol` is
  // not checked, so callers size it to match `want`.
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each tolerance must be above zero, or an exact match would divide 0 by 0. That is why the
    // callers' formulas end in a small constant or scale with 1 + |y|.
    const double r = std::fabs(got[i] - want[i]) / tol[i];
    if (!(r <= worst)) {
      worst = r;
      at = i;
    }
  }
  EXPECT_LE(worst, 1.0) << what << ": element " << at << " got " << got[at] << " want " << want[at] << " tol "
                        << tol[at];
}

struct Grid {
  int h, w;
};

// One transformer block in double from its input rows.
void ref_block(const VitDims& d, int32_t i, int32_t h, int32_t w, const std::vector<double>& x, std::vector<double>& out,
               std::vector<double>& tol) {
  // One row of `qkv` holds 3 * H values: q at 0, k at H and v at 2 * H, each with its heads side
  // by side in runs of D. The indexing below relies on H being heads * D and on D being a multiple
  // of 4.
  const int64_t P = int64_t(h) * w, H = d.hidden, D = d.head_dim, half = D / 2, F = d.ffn;
  const std::string n = "visual.blocks." + std::to_string(i) + ".";
  const auto n1 = layernorm(x, P, H, W(n + "norm1.weight"), W(n + "norm1.bias"));
  std::vector<double> qkv, bq;
  linear(n1, P, H, W(n + "attn.qkv.weight"), W(n + "attn.qkv.bias"), 3 * H, qkv, bq);
  // Rotary with exact angles: row then column frequencies.
  for (int64_t p = 0; p < P; ++p) {
    int32_t row, col;
    vit_patch_rc(p, w, &row, &col);
    // `which` selects q (0) or k (1). The values v are left unrotated, since position enters only
    // through the q-k dot products.
    for (int64_t hh = 0; hh < d.heads; ++hh)
      for (int which = 0; which < 2; ++which) {
        double* v = qkv.data() + p * 3 * H + which * H + hh * D;
        // Element j is rotated together with element j + half. The first quarter of the head turns
        // by the row and the second by the column, over the same frequencies. With D = 8, half is
        // 4 and k runs over 0 and 1, so j = 0..3 get the angles row, row / 100, col and col / 100.
        for (int64_t j = 0; j < half; ++j) {
          const int64_t k = j % (D / 4);
          const double f = 1.0 / std::pow(10000.0, 2.0 * double(k) / double(half));
          const double a = (j < D / 4 ? row : col) * f;
          // Both old values are copied first, because each of the two results needs both of them.
          const double x0 = v[j], x1 = v[j + half];
          v[j] = x0 * std::cos(a) - x1 * std::sin(a);
          v[j + half] = x1 * std::cos(a) + x0 * std::sin(a);
        }
      }
  }
  std::vector<double> attn(static_cast<size_t>(P * H), 0.0), s(static_cast<size_t>(P));
  const double scale = 1.0 / std::sqrt(double(D));
  for (int64_t hh = 0; hh < d.heads; ++hh)
    for (int64_t q = 0; q < P; ++q) {
      // The largest score is subtracted before exp, which leaves the softmax unchanged but makes
      // the largest exponent 0. So exp cannot overflow and `sum` is at least 1.
      double mx = -1e300;
      for (int64_t k = 0; k < P; ++k) {
        double dot = 0;
        for (int64_t c = 0; c < D; ++c) dot += qkv[size_t(q * 3 * H + hh * D + c)] * qkv[size_t(k * 3 * H + H + hh * D + c)];
        s[size_t(k)] = dot * scale;
        mx = std::max(mx, s[size_t(k)]);
      }
      double sum = 0;
      for (int64_t k = 0; k < P; ++k) sum += (s[size_t(k)] = std::exp(s[size_t(k)] - mx));
      // There is no mask: each patch takes a weighted mean over all P patches. Each head writes
      // only its own D columns of the output row, so the heads end up joined in order, ready for
      // the projection.
      for (int64_t k = 0; k < P; ++k)
        for (int64_t c = 0; c < D; ++c)
          attn[size_t(q * H + hh * D + c)] += s[size_t(k)] / sum * qkv[size_t(k * 3 * H + 2 * H + hh * D + c)];
    }
  std::vector<double> proj, bproj;
  linear(attn, P, H, W(n + "attn.proj.weight"), W(n + "attn.proj.bias"), H, proj, bproj);
  std::vector<double> x1(x.size());
  // The first residual sum is the input of norm2 and also the base of the second residual sum, so
  // it is kept apart from x.
  for (size_t e = 0; e < x.size(); ++e) x1[e] = x[e] + proj[e];
  const auto n2 = layernorm(x1, P, H, W(n + "norm2.weight"), W(n + "norm2.bias"));
  std::vector<double> f1, b1;
  linear(n2, P, H, W(n + "mlp.linear_fc1.weight"), W(n + "mlp.linear_fc1.bias"), F, f1, b1);
  // This is the tanh approximation of GELU. The merger uses the exact erf form, and the two differ
  // by more than these tolerances may allow, so they must not be swapped.
  for (double& v : f1) v = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
  std::vector<double> f2, b2;
  linear(f1, P, F, W(n + "mlp.linear_fc2.weight"), W(n + "mlp.linear_fc2.bias"), H, f2, b2);
  out.resize(x.size());
  tol.resize(x.size());
  for (size_t e = 0; e < x.size(); ++e) {
    out[e] = x1[e] + f2[e];
    // The attention branch passes five fp16 rounding points (its qkv operand,
    // q, k and v, the probabilities, the proj operand), each within kU16 of
    // its value; propagated through unit-gain weights they stay within a few
    // kU16 of the proj output's magnitude bound. The MLP operands are split
    // (about 22 bits), its sums f32.
    tol[e] = 6 * kU16 * bproj[e] + 64 * kU32 * (b2[e] + b1[e % size_t(H)] + std::fabs(x[e])) + 1e-6;
  }
}

// Runs the tower once with dumps on and then walks through the files in stage order. As each
// reference starts from the engine's own previous dump, rounding does not pile up over the stages,
// and a mismatch is reported at the stage that caused it.
void check_forward(const std::string& source, int h, int w) {
  const ModelHparams hp = tiny_hp();
  const VitDims d = vit_dims(hp);
  auto t = make_tower(hp);
  // Four patches merge into one output row, so M is the number of embeddings. Both h and w have to
  // be even, or vision_forward refuses the grid.
  const int P = h * w, M = P / 4, H = d.hidden, K = VitDims::kPatch;
  // The second argument depends on the grid alone, 406 for 4 x 6, so two weight sources run on the
  // same grid get the same patches.
  const std::vector<float> patches = tools::mini_patches(P, uint64_t(h * 100 + w));
  const std::string prefix = out_dir() + "/fwd-" + std::to_string(h) + "x" + std::to_string(w);
  const std::string dir = prefix + ".layers";
  // The folder name carries the grid but not the weight source, and 4 x 6 is run from both.
  // Without the removal, files of an earlier run could be counted or compared in place of missing
  // new ones.
  std::filesystem::remove_all(dir);
  {
    Quiet q;
    t->load(source.c_str());
    ASSERT_EQ(vision_forward(*t, patches.data(), P, h, w, prefix.c_str()), M);
    // Waits until the work queued on the stream is finished before the results are examined.
    hipStreamSynchronize(t->stream);
  }
  const std::string where = std::to_string(h) + "x" + std::to_string(w);
  // The files: L + 8 of them.
  size_t files = 0;
  // Adds 1 for each regular file. The eight beside the blocks are the two rotary tables,
  // patchembed, embed, merger_ln, merger_fc1, merged and embeds.bf16.
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, size_t(d.layers + 8)) << where;

  // Rotary tables.
  const auto cs = load(dir + "/rope_cos.npy", P, d.head_dim), sn = load(dir + "/rope_sin.npy", P, d.head_dim);
  for (int p = 0; p < P; ++p) {
    int32_t row, col;
    vit_patch_rc(p, w, &row, &col);
    // Columns j and j + head_dim / 2 hold the same angle, as they belong to one rotated pair. With
    // head_dim 8, column 6 folds to 2, which is in the column half, and k = 6 % 2 = 0, so its
    // angle is col itself.
    for (int j = 0; j < d.head_dim; ++j) {
      const int k = j % (d.head_dim / 4);
      const double a = ((j % (d.head_dim / 2)) < d.head_dim / 4 ? row : col) / std::pow(10000.0, 2.0 * k / (d.head_dim / 2));
      // The angle rounded to f32, then cos/sin in single precision.
      EXPECT_NEAR(cs[size_t(p * d.head_dim + j)], std::cos(a), 4 * kU32 * (1 + std::fabs(a))) << where;
      EXPECT_NEAR(sn[size_t(p * d.head_dim + j)], std::sin(a), 4 * kU32 * (1 + std::fabs(a))) << where;
    }
  }
  // Patch embedding: split operand (within 2^-22 of x), f32 sums.
  std::vector<double> x(patches.begin(), patches.end()), y, bound, tol;
  linear(x, P, K, W("visual.patch_embed.proj.weight"), W("visual.patch_embed.proj.bias"), H, y, bound);
  tol.resize(y.size());
  // The first term is twice the split's error. The second allows for f32 summation, whose error
  // over K terms grows roughly with the square root of K when the signs vary. The constant keeps
  // the tolerance above zero.
  for (size_t e = 0; e < y.size(); ++e) tol[e] = (0x1p-21 + 4 * std::sqrt(double(K)) * kU32) * bound[e] + 1e-7;
  const auto pe = load(dir + "/patchembed.npy", P, H);
  expect_close(pe, y, tol, where + " patchembed");
  // Position embedding from the engine's patch embedding.
  {
    std::vector<int32_t> idx;
    std::vector<float> wts;
    vit_pos_interp(d, h, w, idx, wts);
    const auto& pos = W("visual.pos_embed.weight");
    y = pe;
    for (int p = 0; p < P; ++p)
      for (int c = 0; c < H; ++c) {
        // Collects the magnitudes of the five terms added up here, the patch embedding and four
        // weighted table rows, so the tolerance holds even where they cancel.
        double a = std::fabs(pe[size_t(p * H + c)]);
        for (int j = 0; j < 4; ++j) {
          y[size_t(p * H + c)] += double(wts[size_t(4 * p + j)]) * pos[size_t(idx[size_t(4 * p + j)] * H + c)];
          a += std::fabs(double(wts[size_t(4 * p + j)]) * pos[size_t(idx[size_t(4 * p + j)] * H + c)]);
        }
        tol[size_t(p * H + c)] = 8 * kU32 * a + 1e-7;
      }
    expect_close(load(dir + "/embed.npy", P, H), y, tol, where + " embed");
  }
  // Blocks, each from the engine's previous stage.
  std::vector<double> in = load(dir + "/embed.npy", P, H);
  for (int i = 0; i < d.layers; ++i) {
    ref_block(d, i, h, w, in, y, tol);
    char name[32];
    std::snprintf(name, sizeof name, "block%02d.npy", i);
    in = load(dir + "/" + name, P, H);
    expect_close(in, y, tol, where + " " + name);
  }
  // Merger: LayerNorm in f32, fc1 with one fp16 operand, fc2 after the erf GELU in fp16.
  const int MI = d.merge_in(), O = d.out;
  // The norm works on P rows of H values, while the dump is read as M rows of MI. The flat data is
  // the same, because the four patches of one merged row follow each other in patch order. `tol`
  // already has P * H entries from the stage before.
  y = layernorm(in, P, H, W("visual.merger.norm.weight"), W("visual.merger.norm.bias"));
  const auto ln = load(dir + "/merger_ln.npy", M, MI);
  for (size_t e = 0; e < y.size(); ++e) tol[e] = 64 * kU32 * (1 + std::fabs(y[e]));
  expect_close(ln, y, tol, where + " merger_ln");
  linear(ln, M, MI, W("visual.merger.linear_fc1.weight"), W("visual.merger.linear_fc1.bias"), MI, y, bound);
  tol.resize(y.size());
  // One fp16 operand contributes up to kU16 of each term's magnitude, which outweighs the f32
  // summation term beside it.
  for (size_t e = 0; e < y.size(); ++e) tol[e] = (kU16 + 4 * std::sqrt(double(MI)) * kU32) * bound[e] + 1e-7;
  const auto fc1 = load(dir + "/merger_fc1.npy", M, MI);
  expect_close(fc1, y, tol, where + " merger_fc1");
  std::vector<double> g(fc1.size());
  // Applied to the engine's dumped fc1 and not to the reference's `y`, so the fc1 tolerance does
  // not carry over into this stage.
  for (size_t e = 0; e < g.size(); ++e) g[e] = 0.5 * fc1[e] * (1.0 + std::erf(fc1[e] / std::sqrt(2.0)));
  linear(g, M, MI, W("visual.merger.linear_fc2.weight"), W("visual.merger.linear_fc2.bias"), O, y, bound);
  tol.resize(y.size());
  for (size_t e = 0; e < y.size(); ++e) tol[e] = (kU16 + 8 * std::sqrt(double(MI)) * kU32) * bound[e] + 1e-7;
  const auto merged = load(dir + "/merged.npy", M, O);
  expect_close(merged, y, tol, where + " merged");
  // The bf16 result: the merged rows rounded, behind a 128-byte header.
  std::ifstream f(dir + "/embeds.bf16.npy", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Has to stop the check on a wrong size, since the reads below index the header and the words
  // without further bounds checks.
  ASSERT_EQ(bytes.size(), 128 + size_t(M) * O * 2) << where;
  // The length 8 is given explicitly because the last byte is a zero, which would otherwise end
  // the string early.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  char want_hdr[128];
  // NumPy has no bf16 type of its own, so the words are declared as little-endian unsigned 16-bit
  // integers.
  std::snprintf(want_hdr, sizeof want_hdr, "{'descr': '<u2', 'fortran_order': False, 'shape': (%d, %d), }", M, O);
  // The header text starts at byte 10, after the 6-byte magic, 2 version bytes and a 2-byte
  // length. Only the dictionary is compared, not the padding up to the final newline at byte 127.
  EXPECT_EQ(bytes.substr(10, std::strlen(want_hdr)), want_hdr);
  EXPECT_EQ(bytes[127], '\n');
  for (size_t e = 0; e < merged.size(); ++e) {
    uint16_t word;
    std::memcpy(&word, bytes.data() + 128 + 2 * e, 2);
    // Compared exactly: converting the widened value back to float restores the dumped f32 bit for
    // bit, and rounding that to bf16 has a single right answer.
    ASSERT_EQ(word, vit_bf16_bits(float(merged[e]))) << where << " " << e;
  }
}

}  // namespace

// The grids cover one single merged row (2 x 2), a grid that is not square, the size of the
// position table itself, and one beyond it.
TEST(VisionForward, StagesAgreeWithTheDoubleReference) {
  const Grid runs[] = {{2, 2}, {4, 6}, {10, 10}, {12, 14}};  // the last one larger than the 10 x 10 table
  for (const Grid& r : runs) check_forward(tiny_files().zrw, r.h, r.w);
  check_forward(tiny_files().gguf, 4, 6);
}

// Compares the 16-bit words for equality, with no tolerance. Each source is loaded into a tower of
// its own, so the second run cannot pass on buffers left by the first.
TEST(VisionForward, BothSourcesGiveTheSameEmbeddings) {
  const ModelHparams hp = tiny_hp();
  const std::vector<float> patches = tools::mini_patches(24, 5);
  std::vector<uint16_t> out[2];
  const std::string src[2] = {tiny_files().zrw, tiny_files().gguf};
  for (int i = 0; i < 2; ++i) {
    auto t = make_tower(hp);
    Quiet q;
    t->load(src[i].c_str());
    ASSERT_EQ(vision_forward(*t, patches.data(), 24, 4, 6, nullptr), 6);
    // The copy below must not start before the stream has finished writing d_vout.
    hipStreamSynchronize(t->stream);
    out[i].resize(size_t(6) * hp.hidden);
    hipMemcpy(out[i].data(), t->d_vout, out[i].size() * 2, hipMemcpyDeviceToHost);
  }
  EXPECT_EQ(out[0], out[1]);
}

TEST(VisionForward, GridCheckAndScratchReuse) {
  const ModelHparams hp = tiny_hp();
  auto t = make_tower(hp);
  {
    Quiet q;
    t->load(tiny_files().zrw.c_str());
  }
  const std::vector<float> patches = tools::mini_patches(48, 3);
  struct Bad {
    int P, h, w;
    const char* line;
  };
  // In order: an odd height although 3 * 4 is 12, a product of 8 that does not match 16, an empty
  // grid, and two negative sides whose product does match P.
  const Bad bad[] = {{12, 3, 4, "vision: bad grid (3,4) for P=12\n"},
                     {16, 4, 2, "vision: bad grid (4,2) for P=16\n"},
                     {0, 0, 0, "vision: bad grid (0,0) for P=0\n"},
                     {4, -2, -2, "vision: bad grid (-2,-2) for P=4\n"}};
  for (const Bad& b : bad) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vision_forward(*t, patches.data(), b.P, b.h, b.w, nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), b.line);
  }
  // Values the half-precision split cannot hold never reach the tower (they
  // would come out as NaN rows answered as tokens).
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -65505.0f}) {
    // Sixteen patches of 1536 floats. The spoiled one is value 5 of patch 7, at 7 * 1536 + 5 =
    // 10757, the index the message must name. -65505 is finite but just past 65504, the largest
    // fp16 magnitude.
    std::vector<float> spoiled(patches.begin(), patches.begin() + 16 * 1536);
    spoiled[7 * 1536 + 5] = v;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vision_forward(*t, spoiled.data(), 16, 4, 4, nullptr), -1) << v;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("vision: patch value 10757 ("), std::string::npos);
  }
  EXPECT_EQ(t->cap, 0);  // nothing done
  ASSERT_EQ(vision_forward(*t, patches.data(), 48, 6, 8, nullptr), 12);
  // Kept to show that the smaller run below neither reallocates nor shrinks the scratch: the
  // pointer stays the same and the capacity remains at 48 patches.
  float* hid = t->d_vhid;
  ASSERT_EQ(vision_forward(*t, patches.data(), 16, 4, 4, nullptr), 4);  // smaller: same buffers
  EXPECT_EQ(t->d_vhid, hid);
  EXPECT_EQ(t->cap, 48);
  const std::vector<float> more = tools::mini_patches(64, 4);
  // More patches than the capacity of 48, so the scratch has to grow. `hid` is not compared after
  // this, as the buffer may have moved.
  ASSERT_EQ(vision_forward(*t, more.data(), 64, 8, 8, nullptr), 16);
  EXPECT_EQ(t->cap, 64);
  hipStreamSynchronize(t->stream);
}

TEST(VisionForward, HostTables) {
  VitDims d = vit_dims(tiny_hp());  // a 10 x 10 table
  std::vector<int32_t> idx;
  std::vector<float> wts;
  vit_pos_interp(d, 2, 2, idx, wts);
  const int32_t S = d.pos_side;
  // `idx` and `wts` hold four entries a patch, so steps of 4 read each patch's first neighbour. A
  // 2 x 2 grid lands exactly on the table's corners, 0, 9, 90 and 99 for S = 10, with all the
  // weight on that first neighbour.
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[4], S - 1);
  EXPECT_EQ(idx[8], S * (S - 1));
  EXPECT_EQ(idx[12], S * S - 1);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(std::vector<float>(wts.begin() + 4 * p, wts.begin() + 4 * p + 4),
                                        (std::vector<float>{1, 0, 0, 0}));
  vit_pos_interp(d, S, S, idx, wts);  // the table's own size: every patch its own row
  // Patches are numbered in 2 x 2 blocks and not line by line, so the expected table row is
  // computed from vit_patch_rc and is not p itself.
  for (int p = 0; p < S * S; ++p) {
    int32_t row, col;
    vit_patch_rc(p, S, &row, &col);
    EXPECT_EQ(idx[size_t(4 * p)], row * S + col);
    EXPECT_EQ(wts[size_t(4 * p)], 1.0f);
  }
  int32_t row, col;
  // In a grid 4 wide, patches 0 to 3 fill the block at columns 0 and 1, and 4 to 7 the one at
  // columns 2 and 3. So 5 is the upper right of the second block, and 8 opens the next pair of
  // rows.
  vit_patch_rc(5, 4, &row, &col);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 3);
  vit_patch_rc(8, 4, &row, &col);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(col, 0);
  // The production table: 48 x 48, corners at 0, 47, 2256, 2303.
  vit_pos_interp(vit_dims(production_hparams()), 2, 2, idx, wts);
  EXPECT_EQ((std::vector<int32_t>{idx[0], idx[4], idx[8], idx[12]}), (std::vector<int32_t>{0, 47, 2256, 2303}));
}
