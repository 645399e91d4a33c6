// i4r experts: the rotations and the one-token path.
//
//   k_v2_rot<float, f16 out>    rotate_in (su given) or rotate_out (sv given) of
//                               rows, one 128-group a 32-lane wave, 8 a block
//   k_i4r_mid                   per pair: rotate_out(gate_up; sv), SwiGLU,
//                               rotate_in(; down su)
//   k_v2_reduce_rot(_hc)<10,T>  weighted pair sum, rotate_out(; down sv), gated
//                               shared expert, output or stream write
//
// The rotation (Walsh-Hadamard in Sylvester order over sqrt(128), su on the
// input side before it, sv on the output side after it) is the convention
// the i4r weights are written with; see moe_internal.h.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "matmul/f16.h"
#include "matmul/launch_glue.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"
#include "platform/hip_check.h"
#include "weights/container.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

// Rounds up, so a last block that is only partly filled still gets launched; b must be nonzero.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Unit u is group u % groups_row of row u / groups_row, so groups are independent and may run in
// any order. The side vector is indexed by column group alone and is shared by all rows.
void k_v2_rot_launch(Dim3 g, Dim3 b, size_t sh, Stream s, bool f16_out, const float* in, uint64_t ldin, void* out,
                     uint64_t ldout, const float* su, const float* sv, int n, int rows) {
  const char* name = f16_out ? "k_v2_rot<float, true>" : "k_v2_rot<float, false>";
  mm::launch(name, g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t groups_row = uint64_t(n / 128);
    // The grid is rounded up to 8 groups a block, so it can overshoot the data. With n = 384 and
    // rows = 3 there are 9 groups and 2 blocks reach 16; the min stops at 9.
    const uint64_t reach =
        std::min<uint64_t>(uint64_t(d.grid.x) * (d.block.x / 32), uint64_t(rows) * groups_row);
    mm::parallel_for(0, reach, 64, [&](uint64_t lo, uint64_t hi) {
      float v[128];
      for (uint64_t u = lo; u < hi; ++u) {
        const uint64_t r = u / groups_row, gi = u % groups_row;
        // The group is copied out before anything is written, which lets a caller pass the same
        // float buffer as in and out, as moe_i4r_decode does with sum.
        std::memcpy(v, in + r * ldin + 128 * gi, sizeof v);
        if (su)
          moeimpl::rot_in128(v, su + 128 * gi);
        else
          moeimpl::rot_out128(v, sv + 128 * gi);
        if (f16_out) {
          // ldout counts output elements, not bytes, so the same stride serves both output types.
          uint16_t* o = static_cast<uint16_t*>(out) + r * ldout + 128 * gi;
          for (int i = 0; i < 128; ++i) o[i] = mm::f32_to_f16(v[i]);
        } else {
          std::memcpy(static_cast<float*>(out) + r * ldout + 128 * gi, v, sizeof v);
        }
      }
    });
  });
}

}  // namespace

void v2_rot(Stream st, const float* in, uint64_t ldin, void* out, uint64_t ldout, const float* su, const float* sv,
            int n, int rows, bool f16_out) {
  if (rows <= 0 || n <= 0) return;
  // The two null tests are equal when both vectors are given or neither is. The kernel picks the
  // direction from su alone, so either case would go wrong there.
  if (n % 128 || (su == nullptr) == (sv == nullptr))
    throw std::logic_error("v2_rot: n must be on the 128 grid and exactly one side vector given");
  const uint64_t groups = uint64_t(rows) * uint64_t(n / 128);
  k_v2_rot_launch(Dim3(uint32_t(cdiv(groups, 8))), Dim3(256), 0, st, f16_out, in, ldin, out, ldout, su, sv, n, rows);
}

// Each guv row holds F gate values followed by F up values, and gu_sv is laid out the same way
// with 2F entries. F must be a multiple of 128, because F / 128 drops any remainder.
void k_i4r_mid_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* guv, uint64_t ldg, float* hid, uint64_t ldh,
                      const float* gu_sv, const float* dn_su, int F) {
  mm::launch("k_i4r_mid<float, false>", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t pairs = d.grid.x;
    mm::parallel_for(0, pairs, 4, [&](uint64_t lo, uint64_t hi) {
      float gg[128], uu[128];
      for (uint64_t i = lo; i < hi; ++i)
        for (int c = 0; c < F / 128; ++c) {
          std::memcpy(gg, guv + i * ldg + 128 * uint64_t(c), sizeof gg);
          std::memcpy(uu, guv + i * ldg + uint64_t(F) + 128 * uint64_t(c), sizeof uu);
          moeimpl::i4r_mid_group(gg, uu, gu_sv + 128 * c, gu_sv + F + 128 * c, dn_su + 128 * c,
                                 hid + i * ldh + 128 * uint64_t(c));
        }
    });
  });
}

// pairids gives ten pair indices for each output row. Both pairs and pweight are indexed by that
// pair index, not by slot, so the indices must be valid offsets into both. A non-null ey also
// requires sg.
void k_v2_reduce_rot_launch(Dim3 g, Dim3 b, size_t sh, Stream s, bool pairs_f16, const void* pairs,
                            const int* pairids, const float* pweight, const float* dn_sv, const float* ey,
                            const float* sg, const float* w4, uint16_t* R, int S, float* out, int P, int H) {
  const std::string name =
      std::string(R ? "k_v2_reduce_rot_hc" : "k_v2_reduce_rot") + (pairs_f16 ? "<10, __half>" : "<10, float>");
  mm::launch(name.c_str(), g, b, sh, s, [=](const platform::LaunchDims& d) {
    // One 128-group a wave, 8 a block; the hyper-connection write needs whole
    // rows here, so the CPU body walks rows.
    const uint64_t reach = std::min<uint64_t>(uint64_t(d.grid.x) * 8, uint64_t(P) * uint64_t(H / 128));
    // A partly reached row is rounded up to a whole one: with H = 4096 a row has 32 groups, so a
    // reach of 40 walks 2 rows.
    const uint64_t rows = cdiv(reach, uint64_t(H / 128));
    mm::parallel_for(0, rows, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> y;
      y.resize(size_t(H));
      for (uint64_t r = lo; r < hi; ++r) {
        const int* pid = pairids + r * 10;
        const float gs = ey ? moeimpl::sigmoid_f32(sg[r]) : 0.0f;
        for (int gi = 0; gi < H / 128; ++gi) {
          float* acc = y.data() + 128 * gi;
          for (int i = 0; i < 128; ++i) {
            float a = 0.0f;
            for (int j = 0; j < 10; ++j) {
              const uint64_t at = uint64_t(pid[j]) * uint64_t(H) + 128 * uint64_t(gi) + uint64_t(i);
              const float v = pairs_f16 ? half_to_f32(static_cast<const uint16_t*>(pairs)[at])
                                        : static_cast<const float*>(pairs)[at];
              // Slots are added in order 0 to 9, which keeps the float rounding the same from run
              // to run.
              a += pweight[pid[j]] * v;
            }
            acc[i] = a;
          }
          // The experts' sum is still rotated here while ey is not, so the rotation has to come
          // before the shared add.
          moeimpl::rot_out128(acc, dn_sv + 128 * gi);
          if (ey)
            for (int i = 0; i < 128; ++i) acc[i] = acc[i] + gs * ey[r * uint64_t(H) + 128 * uint64_t(gi) + uint64_t(i)];
        }
        // A non-null R selects the stream write, with S weights and S * H f16 values per row; out
        // is then left untouched.
        if (R)
          moeimpl::hc_write_row(w4 + r * uint64_t(S), R + r * uint64_t(S) * uint64_t(H), y.data(), H, S);
        else
          std::memcpy(out + r * uint64_t(H), y.data(), sizeof(float) * size_t(H));
      }
    });
  });
}

// Every expert owns 2F consecutive gate_up rows and H consecutive down rows. The width cap admits
// F = 1024 (2F = 2048) and refuses F = 1152.
void moe_v2_check_shapes(const WeightView& gu, const WeightView& dn, const MoeShape& m) {
  const uint64_t H = uint64_t(m.hidden), E = uint64_t(m.n_experts), F = uint64_t(m.expert_width);
  const bool ok = gu.cols == H && gu.rows == E * 2 * F && dn.dtype == int32_t(kDtypeI4r) && dn.cols == F &&
                  dn.rows == E * H && F % 128 == 0 && H % 128 == 0 && 2 * F <= 2048 && gu.su && gu.sv && dn.su &&
                  dn.sv;
  if (!ok) throw std::runtime_error("moe_b_v2: unexpected i4r expert shapes");
}

// ey, guv and hid are scratch here, so the shared expert may fill them only after this call. On
// return sum holds the routed experts' output, rotated back.
void moe_i4r_decode(Stream st, int k, const WeightView& gu, const WeightView& dn, const float* int4_codebook,
                    const float* x, const int* ids, const float* weights, float* ey, float* guv, float* hid,
                    float* sum, int H, int F, bool down_atomic) {
  // The ordered down kernel overwrites sum, whereas the other one adds into it and needs it to
  // start at zero.
  if (!moe_down_ordered(k, dn.cols, F, down_atomic))
    HIP_CHECK(hipMemsetAsync(sum, 0, sizeof(float) * size_t(H), st));
  v2_rot(st, x, 0, ey, 0, gu.su, nullptr, H, 1, false);
  // A block covers 32 output rows, so k * 2F rows need k * F / 16 blocks: k = 10 and F = 1024 give
  // 640. The scales follow the codes, which take half a byte per weight. The x stride of 0 makes
  // every pair read the one rotated row in ey.
  k_q4cp_gemv_gg_launch<2>(Dim3(uint32_t(cdiv(uint64_t(k) * uint64_t(F), 16))), Dim3(512), 0, st, gu.data,
                           gu.data + gu.rows * gu.cols / 2, int4_codebook, ey, guv, ids, 2 * uint64_t(F), gu.cols,
                           gu.aux, k, 0, kTopkSlots, k, nullptr);
  k_i4r_mid_launch(Dim3(uint32_t(k)), Dim3(uint32_t(2 * F / 128 * 32)), 0, st, guv, 2 * uint64_t(F), hid,
                   uint64_t(F), gu.sv, dn.su, F);
  // No shared expert is passed, since sum is still rotated at this point and moe_gemv_gd throws if
  // given one with i4r weights.
  moe_gemv_gd(st, k, dn, ids, weights, hid, sum, H, F, down_atomic, nullptr, nullptr, int4_codebook);
  v2_rot(st, sum, 0, sum, 0, nullptr, dn.sv, H, 1, false);
}

}  // namespace tolvex
