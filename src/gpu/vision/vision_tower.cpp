// The tower's weights: read by name from a weight store (a container, or the
// bf16 conversion of an mmproj GGUF), converted, uploaded.
#include "vision/vision_tower.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "vision/mmproj.h"
#include "vision/vit_math.h"
#include "weights/alloc.h"
#include "weights/container.h"

namespace tolvex {

namespace {

// Records the allocation in `owned` before the copy, so the destructor releases it even when the
// copy fails. The host buffer may be dropped on return, which lets the callers pass a local
// vector.
void* vit_dev_copy(VisionTower& t, const void* host, size_t bytes) {
  void* d = nullptr;
  HIP_CHECK(dev_malloc(&d, bytes));
  t.owned.push_back(d);
  HIP_CHECK(hipMemcpy(d, host, bytes, hipMemcpyHostToDevice));
  return d;
}

// The tensor under `name`, checked to be bf16 of the expected shape with all
// its bytes present: a matrix (cols > 0) must have `cols` as its last dim and
// rows * cols elements; a vector, `rows` elements.
const TensorInfo& vit_tensor(const WeightStore& store, const std::string& name, int64_t rows, int64_t cols) {
  const TensorInfo& ti = store.tensor(name);
  if (ti.dtype != 0) throw std::runtime_error("vit dtype " + name);
  // A tensor without dims counts as empty, not as one value. For the production patch matrix,
  // 1,152 x 1,536, `want` is 1,769,472 and at least 3,538,944 bytes must be present; a vector may
  // have any dims (up to four) whose product is `rows`.
  uint64_t count = ti.ndim ? 1 : 0;
  for (uint32_t i = 0; i < ti.ndim && i < 4; ++i) count *= ti.dims[i];
  const uint64_t want = uint64_t(rows) * uint64_t(cols > 0 ? cols : 1);
  const bool ok = count == want && (cols == 0 || (ti.ndim >= 1 && ti.dims[ti.ndim - 1] == uint64_t(cols)));
  if (!ok || ti.nbytes < want * 2) {
    char msg[64];
    if (cols > 0) std::snprintf(msg, sizeof msg, " (want %lld x %lld)", (long long)rows, (long long)cols);
    else std::snprintf(msg, sizeof msg, " (want %lld)", (long long)rows);
    throw std::runtime_error("vit shape " + name + msg);
  }
  return ti;
}

}  // namespace

// The bf16 words pass through f32 to fp16, the format vit_gemm takes for its operands. Rows are a
// product's outputs and cols its inputs; the row-major order of the store is kept.
uint16_t* vit_upload_fp16(VisionTower& t, const WeightStore& store, const std::string& name, int64_t rows,
                          int64_t cols) {
  const TensorInfo& ti = vit_tensor(store, name, rows, cols);
  const size_t n = size_t(rows) * size_t(cols);
  std::vector<uint16_t> h(n);
  const uint8_t* src = ti.data;
  for (size_t i = 0; i < n; ++i) {
    uint16_t b;
    // memcpy, because a byte pointer promises no alignment for uint16_t.
    std::memcpy(&b, src + 2 * i, 2);
    h[i] = vit_fp16(bf16_to_f32(b));
  }
  return static_cast<uint16_t*>(vit_dev_copy(t, h.data(), n * 2));
}

// Passing 0 for cols selects the vector check. Widening bf16 to f32 is exact, so biases and norm
// weights lose nothing here.
float* vit_upload_f32(VisionTower& t, const WeightStore& store, const std::string& name, int64_t n) {
  const TensorInfo& ti = vit_tensor(store, name, n, 0);
  std::vector<float> h(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint16_t b;
    std::memcpy(&b, ti.data + 2 * i, 2);
    h[size_t(i)] = bf16_to_f32(b);
  }
  return static_cast<float*>(vit_dev_copy(t, h.data(), size_t(n) * 4));
}

// Fills a WeightStore from either kind of file, then uploads from it under the same internal
// names. The dims must be set already, since the expected shapes derive from them, and the store
// has to outlive the uploads, which read its bytes.
void VisionTower::load(const char* path) {
  const std::string p = path;
  const std::string gg = ".gguf";
  std::unique_ptr<WeightStore> store;
  // The suffix test is case-sensitive, and a path that is just ".gguf" goes to the container
  // branch.
  if (p.size() > gg.size() && p.compare(p.size() - gg.size(), gg.size(), gg) == 0) {
    store = std::make_unique<WeightStore>();
    gguf::File f(p);
    gguf_map::load_mmproj(f, *store, dims);
  } else {
    store = std::make_unique<WeightStore>(p);
  }
  const WeightStore& s = *store;
  const VitDims& d = dims;
  // In production H is 1,152, F 4,304, Q 3,456, M 4,608 and O 2,560.
  const int64_t H = d.hidden, F = d.ffn, Q = d.qkv(), M = d.merge_in(), O = d.out;
  patch_w = vit_upload_fp16(*this, s, "visual.patch_embed.proj.weight", H, VitDims::kPatch);
  patch_b = vit_upload_f32(*this, s, "visual.patch_embed.proj.bias", H);
  pos_w = vit_upload_fp16(*this, s, "visual.pos_embed.weight", d.pos_rows(), H);
  blocks.assign(size_t(d.layers), VitBlock{});
  for (int32_t i = 0; i < d.layers; ++i) {
    VitBlock& b = blocks[size_t(i)];
    const std::string n = "visual.blocks." + std::to_string(i) + ".";
    b.qkv_w = vit_upload_fp16(*this, s, n + "attn.qkv.weight", Q, H);
    b.qkv_b = vit_upload_f32(*this, s, n + "attn.qkv.bias", Q);
    b.proj_w = vit_upload_fp16(*this, s, n + "attn.proj.weight", H, H);
    b.proj_b = vit_upload_f32(*this, s, n + "attn.proj.bias", H);
    b.fc1_w = vit_upload_fp16(*this, s, n + "mlp.linear_fc1.weight", F, H);
    b.fc1_b = vit_upload_f32(*this, s, n + "mlp.linear_fc1.bias", F);
    b.fc2_w = vit_upload_fp16(*this, s, n + "mlp.linear_fc2.weight", H, F);
    b.fc2_b = vit_upload_f32(*this, s, n + "mlp.linear_fc2.bias", H);
    b.norm1_w = vit_upload_f32(*this, s, n + "norm1.weight", H);
    b.norm1_b = vit_upload_f32(*this, s, n + "norm1.bias", H);
    b.norm2_w = vit_upload_f32(*this, s, n + "norm2.weight", H);
    b.norm2_b = vit_upload_f32(*this, s, n + "norm2.bias", H);
  }
  // The norm has H values, not M: the forward normalizes single patches before it reads four of
  // them as one row.
  merger_norm_w = vit_upload_f32(*this, s, "visual.merger.norm.weight", H);
  merger_norm_b = vit_upload_f32(*this, s, "visual.merger.norm.bias", H);
  merger_fc1_w = vit_upload_fp16(*this, s, "visual.merger.linear_fc1.weight", M, M);
  merger_fc1_b = vit_upload_f32(*this, s, "visual.merger.linear_fc1.bias", M);
  merger_fc2_w = vit_upload_fp16(*this, s, "visual.merger.linear_fc2.weight", O, M);
  merger_fc2_b = vit_upload_f32(*this, s, "visual.merger.linear_fc2.bias", O);
  std::fprintf(stderr, "vision: tower loaded from %s (%zu tensors)\n", path, s.tensors.size());
}

VisionTower::~VisionTower() {
  // The destructor releases the plans, the weights and the scratch; lt, rb, lt_ws and the stream
  // are borrowed and stay with their owner.
  for (auto& [key, plan] : plans) {
    hipblasLtMatrixLayoutDestroy(plan.layout_a);
    hipblasLtMatrixLayoutDestroy(plan.layout_b);
    hipblasLtMatrixLayoutDestroy(plan.layout_c);
    hipblasLtMatrixLayoutDestroy(plan.layout_d);
    hipblasLtMatmulDescDestroy(plan.desc);
  }
  // Work queued for the tower may still read its buffers. (Its stream may be
  // gone already when the tower goes with its model, hence the device-wide wait.)
  (void)hipDeviceSynchronize();
  for (void* p : owned) (void)dev_free(p);
  // These pointers stay null until a first forward allocates them, hence the test below.
  void* scratch[] = {d_vhid, d_vnorm, d_vqkv, d_vattn, d_vwide, d_vmerged, d_vhi, d_vlo,
                     d_vq,   d_vk,    d_vv,   d_vout,  d_vcos,  d_vsin,    d_vpidx, d_vpw};
  for (void* p : scratch)
    if (p) (void)dev_free(p);
}

// Works on a local tower and assigns it last: if load throws, the partial tower's destructor frees
// its uploads and m.vision is untouched. The dims go in before load, which sizes its checks by
// them.
void load_vision(GpuModel& m, const std::string& path) {
  auto t = std::make_shared<VisionTower>();
  t->lt = m.lt;
  t->rb = m.blas;
  t->lt_ws = m.d_ltws;
  t->lt_ws_bytes = m.ltws_bytes;
  t->stream = m.stream;
  t->dims = vit_dims(m.hp);
  t->load(path.c_str());
  m.vision = std::move(t);
}

}  // namespace tolvex
