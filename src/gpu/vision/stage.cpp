/*
 * Turns a request's images into embedding rows on the device plus a list of the prompt positions
 * they replace. stage_vision walks the prompt as runs of equal token kind, pairs the k-th image
 * run with the k-th grid and patch array, and appends the rows of each image it computes to the
 * sequence's buffer, which stage_rows_reserve enlarges when needed. The results live in the
 * model's SeqState; img_inj, img_tokens and img_key belong together only once images_staged is
 * true, which is set last.
 */
#include "vision/stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "vision/vision_tower.h"
#include "vision/vit_math.h"
#include "weights/alloc.h"
#include "weights/npy.h"

namespace tolvex {

uint64_t vision_patch_hash(const std::vector<std::vector<float>>& patches) {
  if (patches.empty()) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& p : patches) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.data());
    for (size_t i = 0, n = p.size() * sizeof(float); i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

void stage_rows_reserve(GpuModel& m, int64_t used, int64_t need) {
  SeqState& s = m.seq;
  if (need <= s.img_rows_cap) return;
  // With 4,096 rows held, 4,000 used and 5,000 needed, the new buffer has exactly 5,000 rows and
  // 4,000 are copied.
  const int64_t rows = std::max<int64_t>(4096, need);
  const size_t row_bytes = size_t(m.hp.hidden) * 2;
  void* fresh = nullptr;
  HIP_CHECK(dev_malloc(&fresh, size_t(rows) * row_bytes));
  if (s.d_img_emb) {
    if (used > 0)
      HIP_CHECK(hipMemcpyAsync(fresh, s.d_img_emb, size_t(used) * row_bytes, hipMemcpyDeviceToDevice, m.stream));
    // The copy above is only queued, so the old buffer must not be freed before the stream has
    // drained.
    HIP_CHECK(hipStreamSynchronize(m.stream));
    HIP_CHECK(dev_free(s.d_img_emb));
  }
  s.d_img_emb = static_cast<uint16_t*>(fresh);
  s.img_rows_cap = rows;
}

bool stage_vision(GpuModel& m, const std::vector<int32_t>& prompt, const std::vector<MropeTriple>& grids,
                  const std::vector<std::vector<float>>& patches, int first_new, const os::EnvSource& env) {
  SeqState& s = m.seq;
  // Cleared first, so that each refusal below leaves the sequence marked as not staged.
  s.images_staged = false;
  s.img_inj.clear();
  s.img_tokens = 0;
  int64_t used = 0;
  size_t k = 0;
  const int32_t image = m.hp.image_token, video = m.hp.video_token;
  const int64_t n = int64_t(prompt.size());
  const int64_t width = m.hp.hidden;
  for (int64_t st = 0; st < n;) {
    const int32_t tok = prompt[size_t(st)];
    // Two images with no other token between them form one run, which then fails the length check
    // below.
    const int kind = tok == image ? 1 : tok == video ? 2 : 0;
    int64_t e = st + 1;
    while (e < n && (prompt[size_t(e)] == image ? 1 : prompt[size_t(e)] == video ? 2 : 0) == kind) ++e;
    const int64_t run_start = st;
    st = e;
    if (kind == 0) continue;
    if (kind == 2 || k >= grids.size() || k >= patches.size()) {
      std::fprintf(stderr, "vision: unsupported run at prompt pos %d\n", int(run_start));
      return false;
    }
    const MropeTriple g = grids[k];
    if (g.t != 1 || g.h <= 0 || g.w <= 0 || g.h % 2 != 0 || g.w % 2 != 0) {
      std::fprintf(stderr, "vision: bad grid t=%d h=%d w=%d at prompt pos %d\n", g.t, g.h, g.w, int(run_start));
      return false;
    }
    // 64-bit: a grid from a request may be large enough to overflow 32 bits.
    const int64_t P = int64_t(g.h) * int64_t(g.w);
    const uint64_t floats = patches[k].size();
    // The INT32_MAX test comes first, so the product with kPatch cannot wrap. A 32 x 48 grid has P
    // = 1,536 and needs 2,359,296 floats and a run of 384 tokens.
    if (P > INT32_MAX || floats != uint64_t(P) * uint64_t(VitDims::kPatch) || e - run_start != P / 4) {
      std::fprintf(stderr,
                   "vision: patches/grid mismatch at prompt pos %d (patches=%zu floats, grid P=%lld, run=%d tokens)\n",
                   int(run_start), size_t(floats), (long long)P, int(e - run_start));
      return false;
    }
    ++k;
    // An image is skipped when its last token is cached: a run at positions 10 to 393 is skipped
    // with first_new 394, but computed whole with 393.
    if (e - 1 < first_new) {
      std::fprintf(stderr, "vision: image %zu grid=(%d,%d,%d) cached, forward skipped\n", k, 1, g.h, g.w);
      continue;
    }
    const int64_t M = P / 4;
    stage_rows_reserve(m, used, used + M);
    // Taken after the reserve, which may have moved the buffer.
    uint16_t* dst = s.d_img_emb + used * width;
    const auto t0 = std::chrono::steady_clock::now();
    if (const char* npy = os::env_value("TOLVEX_VISION_EMBEDS_NPY", env)) {
      const NpyArray a = npy_read_f32(npy);
      if (a.shape.size() != 2 || a.shape[0] != M || a.shape[1] != width) {
        std::fprintf(stderr, "vision: embeds npy shape mismatch (want (%d,%d))\n", int(M), int(width));
        return false;
      }
      std::vector<uint16_t> words(a.data.size());
      for (size_t i = 0; i < words.size(); ++i) words[i] = vit_bf16_bits(a.data[i]);
      HIP_CHECK(hipStreamSynchronize(m.stream));
      HIP_CHECK(hipMemcpy(dst, words.data(), words.size() * 2, hipMemcpyHostToDevice));
    } else {
      if (!m.vision) {
        std::fprintf(stderr, "vision: no tower loaded\n");
        return false;
      }
      const int32_t got = vision_forward(*m.vision, patches[k - 1].data(), int32_t(P), g.h, g.w, nullptr);
      if (got != M) return false;
      // The forward leaves its work queued on the tower's stream, which may not be the model's, so
      // it has to finish before the copy is queued.
      HIP_CHECK(hipStreamSynchronize(m.vision->stream));
      HIP_CHECK(hipMemcpyAsync(dst, m.vision->d_vout, size_t(M) * size_t(width) * 2, hipMemcpyDeviceToDevice,
                               m.stream));
      // The next image's forward overwrites d_vout, so the copy has to end here.
      HIP_CHECK(hipStreamSynchronize(m.stream));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "vision: image %zu grid=(%d,%d,%d) P=%d M=%d forward %.0f ms\n", k, 1, g.h, g.w, int(P),
                 int(M), ms);
    for (int64_t i = 0; i < M; ++i) s.img_inj.push_back({int32_t(used + i), int32_t(run_start + i)});
    used += M;
  }
  if (k != grids.size() || k != patches.size()) {
    std::fprintf(stderr, "vision: %zu grids/patches for unconsumed runs\n", grids.size() - k);
    return false;
  }
  s.img_tokens = used;
  // Hashes the whole patch list, so skipped images count too.
  s.img_key = vision_patch_hash(patches);
  s.images_staged = true;
  return true;
}

}  // namespace tolvex
