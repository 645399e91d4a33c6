// The tower's forward: patch embedding, interpolated position embedding, the
// pre-norm blocks with 2-D rotary attention over the whole image, and the
// 2 x 2 merger; optionally every stage written as npy for comparison.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/half_range.h"
#include "platform/hip_check.h"
#include "vision/vision_tower.h"
#include "vision/vit_kernels.h"
#include "vision/vit_math.h"
#include "weights/alloc.h"
#include "weights/npy.h"

namespace tolvex {

namespace {

constexpr int32_t kOpN = 111, kOpT = 112;
// Shared by both norms of a block and the merger's norm.
constexpr float kEps = 1e-6f;

// Blocks of 256 threads that cover n elements, rounded up: 1,000 elements take 4 blocks. The last
// block may be partly idle, so the kernels are also given the true sizes.
dim3 blocks256(uint64_t n) { return dim3(uint32_t((n + 255) / 256)); }

// What one forward hands to its blocks and dumps. `scale` is the attention factor 1 /
// sqrt(head_dim), about 0.118 for heads of 72.
struct Fwd {
  VisionTower& t;
  int32_t P;
  float scale;
  std::string dir;  // layers directory, empty without a prefix
};

// Does nothing without a prefix, so a normal forward pays for no wait. Otherwise it drains the
// stream first, because the kernels that write `dev` are only queued at this point.
void dump(const Fwd& f, const char* name, const float* dev, uint64_t rows, uint64_t cols) {
  if (f.dir.empty()) return;
  std::vector<float> h(size_t(rows * cols));
  HIP_CHECK(hipStreamSynchronize(f.t.stream));
  HIP_CHECK(hipMemcpy(h.data(), dev, h.size() * sizeof(float), hipMemcpyDeviceToHost));
  npy_write_f32(f.dir + "/" + name, h.data(), rows, cols);
}

// GEMM (m, n, k): the weight A (m x k row-major, used transposed) times the
// operand B (n rows of k), into Y (n rows of ldc).
void gemm(VisionTower& t, int32_t m, int32_t n, int32_t k, const uint16_t* A, const uint16_t* B, int32_t ldb,
          float* Y, int32_t ldc, float beta) {
  // A row-major m x k matrix is a column-major k x m one, hence the transpose and the leading
  // dimension k. In the same way Y comes out as n rows of m values. With beta 0 the product
  // replaces Y; with 1 it is added to it.
  if (!t.time_gemms) {
    vit_gemm(t, kOpT, kOpN, m, n, k, A, k, B, ldb, Y, ldc, 1.0f, beta, false);
    return;
  }
  // Waiting before the clock starts keeps earlier kernels out of the figure; waiting after the
  // product makes its own run time count.
  HIP_CHECK(hipStreamSynchronize(t.stream));
  const auto t0 = std::chrono::steady_clock::now();
  vit_gemm(t, kOpT, kOpN, m, n, k, A, k, B, ldb, Y, ldc, 1.0f, beta, false);
  HIP_CHECK(hipStreamSynchronize(t.stream));
  t.last_gemm_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One encoder block, in place on d_vhid: the attention result and then the MLP result are added to
// it, each computed from a normalized copy in d_vnorm. The work is queued in order on one stream,
// which is what allows d_vhi and d_vqkv to be reused from step to step without waits.
void vit_block(const Fwd& f, int32_t i) {
  VisionTower& t = f.t;
  const VitDims& d = t.dims;
  const VitBlock& b = t.blocks[size_t(i)];
  const int32_t P = f.P, H = d.hidden, F = d.ffn, Q = d.qkv();
  hipStream_t s = t.stream;
  const uint64_t PH = uint64_t(P) * H;
  k_vit_layernorm_launch(dim3(uint32_t(P)), dim3(256), 0, s, t.d_vhid, t.d_vnorm, b.norm1_w, b.norm1_b, H, kEps);
  k_vit_f32_to_fp16_launch(blocks256(PH), dim3(256), 0, s, t.d_vnorm, t.d_vhi, PH);
  // Query, key and value come from one product of 3 x hidden values per patch; the rotary kernel
  // below takes them from d_vqkv and fills d_vq, d_vk and d_vv.
  gemm(t, Q, P, H, b.qkv_w, t.d_vhi, H, t.d_vqkv, Q, 0.0f);
  k_vit_bias_add_launch(blocks256(uint64_t(P) * Q), dim3(256), 0, s, t.d_vqkv, b.qkv_b, P, Q);
  k_vit_rope_qkv_launch(dim3(uint32_t(P), uint32_t(d.heads)), dim3(uint32_t(d.rot_pairs())), 0, s, t.d_vqkv, t.d_vcos,
                        t.d_vsin, t.d_vq, t.d_vk, t.d_vv, P, d.heads, d.head_dim);
  // One block of threads per 128 patches and head: 1,536 patches and 16 heads give a 12 x 16
  // launch.
  k_vit_flash_wmma_db_launch(dim3(uint32_t((P + 127) / 128), uint32_t(d.heads)), dim3(256), 0, s, t.d_vq, t.d_vk,
                             t.d_vv, t.d_vattn, P, f.scale, d.heads, d.head_dim);
  k_vit_f32_to_fp16_launch(blocks256(PH), dim3(256), 0, s, t.d_vattn, t.d_vhi, PH);
  // The qkv values are no longer needed, so d_vqkv now takes the projected attention output, in
  // rows of H instead of Q.
  gemm(t, H, P, H, b.proj_w, t.d_vhi, H, t.d_vqkv, H, 0.0f);
  k_vit_bias_resadd_launch(blocks256(PH), dim3(256), 0, s, t.d_vhid, t.d_vqkv, b.proj_b, P, H);
  k_vit_layernorm_launch(dim3(uint32_t(P)), dim3(256), 0, s, t.d_vhid, t.d_vnorm, b.norm2_w, b.norm2_b, H, kEps);
  // The MLP input is carried as two fp16 parts, hi and lo, to keep more of the f32 value than one
  // fp16 holds. As the product is linear, W * hi + W * lo stands for W * (hi + lo). The hi product
  // must run first: its beta of 0 discards old contents, and the lo product adds with beta 1.
  k_vit_f32_split_fp16_launch(blocks256(PH), dim3(256), 0, s, t.d_vnorm, t.d_vhi, t.d_vlo, PH);
  gemm(t, F, P, H, b.fc1_w, t.d_vhi, H, t.d_vwide, F, 0.0f);
  gemm(t, F, P, H, b.fc1_w, t.d_vlo, H, t.d_vwide, F, 1.0f);
  k_vit_bias_add_launch(blocks256(uint64_t(P) * F), dim3(256), 0, s, t.d_vwide, b.fc1_b, P, F);
  const uint64_t PF = uint64_t(P) * F;
  // The activation is split the same way, now F values per patch; d_vhi and d_vlo are sized for
  // the widest use, so it fits.
  k_vit_gelu_tanh_split_launch(blocks256(PF), dim3(256), 0, s, t.d_vwide, t.d_vhi, t.d_vlo, PF);
  gemm(t, H, P, F, b.fc2_w, t.d_vhi, F, t.d_vqkv, H, 0.0f);
  gemm(t, H, P, F, b.fc2_w, t.d_vlo, F, t.d_vqkv, H, 1.0f);
  k_vit_bias_resadd_launch(blocks256(PH), dim3(256), 0, s, t.d_vhid, t.d_vqkv, b.fc2_b, P, H);
  char name[32];
  std::snprintf(name, sizeof name, "block%02d.npy", i);
  dump(f, name, t.d_vhid, uint64_t(P), uint64_t(H));
}

// "embeds.bf16.npy": M x out little-endian 16-bit words, the data at a
// 64-byte boundary.
void write_bf16_npy(const std::string& path, const uint16_t* words, uint64_t rows, uint64_t cols) {
  char hdr[128];
  const int L = std::snprintf(hdr, sizeof hdr, "{'descr': '<u2', 'fortran_order': False, 'shape': (%llu, %llu), }",
                              (unsigned long long)rows, (unsigned long long)cols);
  // The 10 bytes before the header text, the text, the padding and the newline must add up to a
  // multiple of 64. For 384 x 2,560 the text has L = 64, so pad is 53 and the data starts at byte
  // 128. The inner + 64 is there because % of a negative number is not positive in C++.
  const int pad = ((53 - L) % 64 + 64) % 64;
  const uint16_t hl = uint16_t(L + pad + 1);
  // The explicit length keeps the zero byte of the version, at which a plain C string would end.
  // The header length follows, low byte first; it counts text, padding and newline.
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(char(hl & 0xFF));
  out.push_back(char(hl >> 8));
  out.append(hdr, size_t(L));
  out.append(size_t(pad), ' ');
  out.push_back('\n');
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) throw std::runtime_error("write " + path);
  bool ok = std::fwrite(out.data(), 1, out.size(), fp) == out.size();
  const size_t n = size_t(rows * cols);
  ok = ok && (n == 0 || std::fwrite(words, 2, n, fp) == n);
  // fclose runs even after a failed write, and its own result counts, since buffered data may
  // reach the disk only then.
  ok = (std::fclose(fp) == 0) && ok;
  if (!ok) throw std::runtime_error("write " + path);
}

}  // namespace

void vit_alloc_scratch(VisionTower& t, int32_t N) {
  // Buffers serve any smaller image as they are; a larger one replaces them all, and their
  // contents are lost. `bufs` and `sizes` are matched by index, so both lists must keep the same
  // order.
  if (t.cap >= N) return;
  void** bufs[] = {reinterpret_cast<void**>(&t.d_vhid),  reinterpret_cast<void**>(&t.d_vnorm),
                   reinterpret_cast<void**>(&t.d_vqkv),  reinterpret_cast<void**>(&t.d_vattn),
                   reinterpret_cast<void**>(&t.d_vwide), reinterpret_cast<void**>(&t.d_vmerged),
                   reinterpret_cast<void**>(&t.d_vhi),   reinterpret_cast<void**>(&t.d_vlo),
                   reinterpret_cast<void**>(&t.d_vq),    reinterpret_cast<void**>(&t.d_vk),
                   reinterpret_cast<void**>(&t.d_vv),    reinterpret_cast<void**>(&t.d_vout),
                   reinterpret_cast<void**>(&t.d_vcos),  reinterpret_cast<void**>(&t.d_vsin),
                   reinterpret_cast<void**>(&t.d_vpidx), reinterpret_cast<void**>(&t.d_vpw)};
  if (t.cap != 0) {
    HIP_CHECK(hipStreamSynchronize(t.stream));
    for (void** b : bufs) {
      HIP_CHECK(dev_free(*b));
      *b = nullptr;
    }
  }
  const VitDims& d = t.dims;
  const uint64_t n = uint64_t(N), m = uint64_t(N / 4), H = uint64_t(d.hidden);
  // d_vhi, d_vlo and d_vwide hold raw patches, MLP values and merger rows in turn, so they are
  // sized by the widest of the three: 4,608 in production.
  const uint64_t wide = std::max<uint64_t>({uint64_t(VitDims::kPatch), uint64_t(d.ffn), uint64_t(d.merge_in())});
  const uint64_t wide_rows = std::max<uint64_t>(n * wide, m * uint64_t(d.merge_in()));
  const uint64_t sizes[] = {n * H * 4,
                            n * H * 4,
                            n * uint64_t(d.qkv()) * 4,
                            n * H * 4,
                            wide_rows * 4,
                            m * uint64_t(d.out) * 4,
                            n * wide * 2,
                            n * wide * 2,
                            n * H * 2,
                            n * H * 2,
                            n * H * 2,
                            m * uint64_t(d.out) * 2,
                            n * uint64_t(d.head_dim) * 4,
                            n * uint64_t(d.head_dim) * 4,
                            n * 4 * 4,
                            n * 4 * 4};
  // At least one byte is requested, as the merged sizes are 0 when N is below 4.
  for (size_t i = 0; i < std::size(bufs); ++i) HIP_CHECK(dev_malloc(bufs[i], std::max<uint64_t>(sizes[i], 1)));
  t.cap = N;
}

int32_t vision_forward(VisionTower& t, const float* patches, int32_t P, int32_t h, int32_t w, const char* prefix) {
  // The product is taken in 64 bits. Even sides make P a multiple of 4, so P / 4 is exact: 2 x 6
  // gives 3 merged rows, while 3 x 4 is refused although it also has 12 patches.
  if (h < 1 || w < 1 || int64_t(h) * w != P || h % 2 != 0 || w % 2 != 0) {
    std::fprintf(stderr, "vision: bad grid (%d,%d) for P=%d\n", h, w, P);
    return -1;
  }
  // Values the split products cannot hold never reach the tower.
  if (const int64_t i = first_value_beyond_half(patches, size_t(P) * VitDims::kPatch); i >= 0) {
    std::fprintf(stderr, "vision: patch value %lld (%g) is not finite or beyond +-%g\n", (long long)i,
                 double(patches[i]), double(kHalfMax));
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // gemm adds to this figure, so it restarts with each forward.
  t.last_gemm_ms = 0.0;
  const VitDims& d = t.dims;
  const int32_t H = d.hidden, M = P / 4;
  hipStream_t s = t.stream;
  vit_alloc_scratch(t, P);
  Fwd f{t, P, float(1.0 / std::sqrt(double(d.head_dim))), {}};
  if (prefix) {
    f.dir = std::string(prefix) + ".layers";
    (void)::mkdir(f.dir.c_str(), 0755);  // an existing directory is fine
  }
  {
    std::vector<float> cs, sn;
    vit_rope_tables(d, h, w, cs, sn);
    // An earlier forward may still be queued and reading these tables, so the stream is drained
    // before they are overwritten.
    HIP_CHECK(hipStreamSynchronize(s));
    HIP_CHECK(hipMemcpy(t.d_vcos, cs.data(), cs.size() * 4, hipMemcpyHostToDevice));
    HIP_CHECK(hipMemcpy(t.d_vsin, sn.data(), sn.size() * 4, hipMemcpyHostToDevice));
    if (prefix) {
      npy_write_f32(f.dir + "/rope_cos.npy", cs.data(), uint64_t(P), uint64_t(d.head_dim));
      npy_write_f32(f.dir + "/rope_sin.npy", sn.data(), uint64_t(P), uint64_t(d.head_dim));
    }
  }
  // Covered by the wait above, as no kernel has been queued since. d_vwide serves as the upload
  // area here and is free again once the patches are split.
  HIP_CHECK(hipMemcpy(t.d_vwide, patches, size_t(P) * VitDims::kPatch * 4, hipMemcpyHostToDevice));
  const uint64_t PK = uint64_t(P) * VitDims::kPatch;
  k_vit_f32_split_fp16_launch(blocks256(PK), dim3(256), 0, s, t.d_vwide, t.d_vhi, t.d_vlo, PK);
  gemm(t, H, P, VitDims::kPatch, t.patch_w, t.d_vhi, VitDims::kPatch, t.d_vhid, H, 0.0f);
  gemm(t, H, P, VitDims::kPatch, t.patch_w, t.d_vlo, VitDims::kPatch, t.d_vhid, H, 1.0f);
  k_vit_bias_add_launch(blocks256(uint64_t(P) * H), dim3(256), 0, s, t.d_vhid, t.patch_b, P, H);
  dump(f, "patchembed.npy", t.d_vhid, uint64_t(P), uint64_t(H));
  {
    std::vector<int32_t> idx;
    std::vector<float> wts;
    // Gives each patch four rows of the position table and their four weights. In the production
    // table of side 48, cell (y 2, x 5) is row 48 * 2 + 5 = 101.
    vit_pos_interp(d, h, w, idx, wts);
    HIP_CHECK(hipStreamSynchronize(s));
    HIP_CHECK(hipMemcpy(t.d_vpidx, idx.data(), idx.size() * 4, hipMemcpyHostToDevice));
    HIP_CHECK(hipMemcpy(t.d_vpw, wts.data(), wts.size() * 4, hipMemcpyHostToDevice));
  }
  k_vit_pos_embed_launch(dim3(uint32_t(P)), dim3(256), 0, s, t.d_vhid, t.pos_w, t.d_vpidx, t.d_vpw, P, H);
  dump(f, "embed.npy", t.d_vhid, uint64_t(P), uint64_t(H));
  // Each block reads what the one before left in d_vhid, so the order matters.
  for (int32_t i = 0; i < d.layers; ++i) vit_block(f, i);

  const int32_t MI = d.merge_in(), O = d.out;
  k_vit_layernorm_launch(dim3(uint32_t(P)), dim3(256), 0, s, t.d_vhid, t.d_vnorm, t.merger_norm_w, t.merger_norm_b, H,
                         kEps);
  // From here d_vnorm is read as M rows of 4 x hidden values without moving data: 1,536 x 1,152
  // becomes 384 x 4,608. This relies on the four patches of a 2 x 2 group being consecutive in
  // patch order.
  dump(f, "merger_ln.npy", t.d_vnorm, uint64_t(M), uint64_t(MI));
  const uint64_t MM = uint64_t(M) * MI;
  // The merger uses a single fp16 part for its inputs, unlike the MLP of the blocks.
  k_vit_f32_to_fp16_launch(blocks256(MM), dim3(256), 0, s, t.d_vnorm, t.d_vhi, MM);
  gemm(t, MI, M, MI, t.merger_fc1_w, t.d_vhi, MI, t.d_vwide, MI, 0.0f);
  k_vit_bias_add_launch(blocks256(MM), dim3(256), 0, s, t.d_vwide, t.merger_fc1_b, M, MI);
  dump(f, "merger_fc1.npy", t.d_vwide, uint64_t(M), uint64_t(MI));
  k_vit_gelu_erf_fp16_launch(blocks256(MM), dim3(256), 0, s, t.d_vwide, t.d_vhi, MM);
  gemm(t, O, M, MI, t.merger_fc2_w, t.d_vhi, MI, t.d_vmerged, O, 0.0f);
  k_vit_bias_add_launch(blocks256(uint64_t(M) * O), dim3(256), 0, s, t.d_vmerged, t.merger_fc2_b, M, O);
  const uint64_t MO = uint64_t(M) * O;
  // d_vout holds the rows in the 16-bit form that stage_vision copies into the sequence's buffer.
  k_vit_f32_to_bf16_launch(blocks256(MO), dim3(256), 0, s, t.d_vmerged, t.d_vout, MO);
  dump(f, "merged.npy", t.d_vmerged, uint64_t(M), uint64_t(O));
  if (prefix) {
    std::vector<uint16_t> words(static_cast<size_t>(MO));
    HIP_CHECK(hipStreamSynchronize(s));
    HIP_CHECK(hipMemcpy(words.data(), t.d_vout, words.size() * 2, hipMemcpyDeviceToHost));
    write_bf16_npy(f.dir + "/embeds.bf16.npy", words.data(), uint64_t(M), uint64_t(O));
  }
  // Without this wait or a prefix, the function returns while kernels may still be running:
  // last_forward_ms then leaves out their remaining time, and callers must wait for the stream
  // before they use d_vout.
  if (t.time_gemms) HIP_CHECK(hipStreamSynchronize(s));
  t.last_forward_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return M;
}

}  // namespace tolvex
