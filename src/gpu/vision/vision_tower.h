// The vision tower: a ViT image encoder. P patch rows of 1,536 values (2
// frames x 3 channels x 16 x 16) on an h x w grid become P / 4 rows of the
// language model's width, one per 2 x 2 group of patches.
//
// The tower owns its weights (fp16 matrices and position table, f32 vectors,
// each a tracked device allocation of its own), its scratch and its GEMM plan
// cache; nothing of it lives in the language model's arena, so loading a tower
// leaves the model's buffers, rotary tables and results as they were. The
// BLAS handles and the workspace are borrowed from whoever sets them before
// `load` (the model in `load_vision`, or the vision test).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/hparams.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"
#include "platform/hip_runtime.h"

namespace tolvex {

class WeightStore;
struct GpuModel;

// The tower's sizes, made from the model shape by vit_dims (production: 27
// blocks of 1,152 in 16 heads of 72, MLP 4,304, a 48 x 48 position grid,
// output 2,560).
struct VitDims {
  int32_t layers = 0;
  int32_t hidden = 0;
  int32_t heads = 0;
  int32_t head_dim = 0;
  int32_t ffn = 0;
  int32_t pos_side = 0;
  int32_t out = 0;  // the language model's hidden size
  static constexpr int32_t kPatch = 1536;  // 2 x 3 x 16 x 16
  int32_t qkv() const { return 3 * hidden; }
  int32_t merge_in() const { return 4 * hidden; }
  int32_t pos_rows() const { return pos_side * pos_side; }
  int32_t rot_pairs() const { return head_dim / 2; }  // pairs (j, j + head_dim / 2)
  int32_t freqs() const { return head_dim / 4; }      // per axis
  bool operator==(const VitDims&) const = default;
};
VitDims vit_dims(const ModelHparams& hp);

struct VitBlock {
  uint16_t *qkv_w = nullptr, *proj_w = nullptr, *fc1_w = nullptr, *fc2_w = nullptr;  // fp16
  float *qkv_b = nullptr, *proj_b = nullptr, *fc1_b = nullptr, *fc2_b = nullptr;
  float *norm1_w = nullptr, *norm1_b = nullptr, *norm2_w = nullptr, *norm2_b = nullptr;
};

// A GEMM shape: the plan cache's key (compared member by member, in order).
struct VitGemmKey {
  int32_t op_a = 0, op_b = 0, m = 0, n = 0, k = 0, lda = 0, ldb = 0, ldc = 0, out_f16 = 0;
  auto tie() const { return std::tie(op_a, op_b, m, n, k, lda, ldb, ldc, out_f16); }
  bool operator<(const VitGemmKey& o) const { return tie() < o.tie(); }
};

struct VitPlan {
  hipblasLtMatmulDesc_t desc = nullptr;
  hipblasLtMatrixLayout_t layout_a = nullptr, layout_b = nullptr, layout_c = nullptr, layout_d = nullptr;
  hipblasLtMatmulAlgo_t algo{};
};

struct VisionTower {
  hipblasLtHandle_t lt = nullptr;  // borrowed
  rocblas_handle rb = nullptr;     // borrowed: the fall-back route
  void* lt_ws = nullptr;           // borrowed workspace
  uint64_t lt_ws_bytes = 0;
  hipStream_t stream = nullptr;    // where the forward is queued (null: the default stream)
  VitDims dims;                    // set before load, from the model shape

  uint16_t* patch_w = nullptr;  // fp16 hidden x 1536
  float* patch_b = nullptr;
  uint16_t* pos_w = nullptr;    // fp16 pos_side^2 x hidden, cell (y, x) at row pos_side * y + x
  std::vector<VitBlock> blocks;
  float *merger_norm_w = nullptr, *merger_norm_b = nullptr, *merger_fc1_b = nullptr, *merger_fc2_b = nullptr;
  uint16_t *merger_fc1_w = nullptr, *merger_fc2_w = nullptr;

  std::map<VitGemmKey, VitPlan> plans;
  // The clock that times the plan candidates, in nanoseconds (monotonic);
  // replaceable so that tests can script ties.
  std::function<int64_t()> clock_ns;

  // Forward scratch for `cap` patches (grow only).
  int32_t cap = 0;
  float *d_vhid = nullptr, *d_vnorm = nullptr, *d_vqkv = nullptr, *d_vattn = nullptr, *d_vwide = nullptr,
        *d_vmerged = nullptr;
  uint16_t *d_vhi = nullptr, *d_vlo = nullptr, *d_vq = nullptr, *d_vk = nullptr, *d_vv = nullptr, *d_vout = nullptr;
  float *d_vcos = nullptr, *d_vsin = nullptr;
  int32_t* d_vpidx = nullptr;
  float* d_vpw = nullptr;

  // Figures of the last forward: its wall time, and with `time_gemms` (each
  // product then waits for the stream before and after) the GEMMs' part.
  bool time_gemms = false;
  double last_forward_ms = 0.0, last_gemm_ms = 0.0;

  VisionTower() = default;
  ~VisionTower();
  VisionTower(const VisionTower&) = delete;
  VisionTower& operator=(const VisionTower&) = delete;

  // Loads from an mmproj ".gguf" file or a weight container; prints
  // "vision: tower loaded from %s (%zu tensors)". Raises std::runtime_error
  // (the tower partly filled) on any loader error.
  void load(const char* path);

  std::vector<void*> owned;  // the weights' device allocations
};

// Uploads: a matrix (rows x cols, bf16 in the store) as fp16, a vector (n) as f32.
// Both raise "vit dtype NAME" for a tensor that is not bf16 and "vit shape
// NAME" for one whose dims do not give the expected shape.
uint16_t* vit_upload_fp16(VisionTower& t, const WeightStore& store, const std::string& name, int64_t rows,
                          int64_t cols);
float* vit_upload_f32(VisionTower& t, const WeightStore& store, const std::string& name, int64_t n);

// Gives the model's tower its handles, workspace and stream, loads it from
// path and keeps it in `m.vision` (left as it was when the load fails).
void load_vision(GpuModel& m, const std::string& path);

// The GEMM of every tower product (column-major): Y = alpha op(A) op(B) + beta Y
// through the plan of its shape, tuned on the first call of that shape.
void vit_gemm(VisionTower& t, int32_t op_a, int32_t op_b, int32_t m, int32_t n, int32_t k, const uint16_t* A,
              int32_t lda, const uint16_t* B, int32_t ldb, void* Y, int32_t ldc, float alpha, float beta,
              bool out_f16);

// Runs the tower over P patch rows (host, patch order) on an h x w grid;
// returns P / 4 with the rows (bf16) in t.d_vout, or -1 for a bad grid
// ("vision: bad grid (%d,%d) for P=%d"). With a prefix, writes the stage dumps
// into PREFIX.layers/.
int32_t vision_forward(VisionTower& t, const float* patches, int32_t P, int32_t h, int32_t w, const char* prefix);
void vit_alloc_scratch(VisionTower& t, int32_t N);

}  // namespace tolvex
