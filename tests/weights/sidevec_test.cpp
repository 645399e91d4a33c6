/*
 * Tests how v2_planes_load turns the f16 side vectors of quantized weights into f32 planes, and
 * which weights it refuses. Each test describes a container through ZrwWriter; load() writes it,
 * opens it as a WeightStore, runs v2_planes_load and returns the summary printed on stderr. The
 * tests then look into the store's plane_map and scratch, or compare the error text. The last
 * checks call sidecar_f32 and v2_grid_check directly on tensors built in memory.
 */
#include "weights/sidevec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matmul/products.h"
#include "weights/bind.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/globals.h"
#include "zrw_writer.h"
#include "weights_test_util.h"

using namespace tolvex;
using namespace tolvex::tools;
namespace fs = std::filesystem;

using tolvex::testutil::TempDir;
using tolvex::testutil::error_of;

namespace {

// Half a byte per value: 256 x 128 values take 16384 bytes.
Bytes ht_payload(uint64_t r, uint64_t c) { return Bytes(r * c / 2, 0x11); }

// Loads a store written by `fill` and returns the v2 summary line.
std::string load(const TempDir& t, const std::function<void(ZrwWriter&)>& fill, std::unique_ptr<WeightStore>& store) {
  ZrwWriter w;
  fill(w);
  w.write(t / "m.zrw");
  // The store goes to the caller, who needs it alive to look at the planes after this returns.
  store = std::make_unique<WeightStore>(t / "m.zrw");
  // Capturing starts only after the file is open, so the returned text holds just what
  // v2_planes_load prints.
  testing::internal::CaptureStderr();
  try {
    v2_planes_load(*store);
  } catch (...) {
    // gtest allows one stderr capture at a time, so it has to be ended before the exception goes
    // on; otherwise the next load() would abort.
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(SideVectors, UploadedAsExactF32AndBoundWithTheWeight) {
  TempDir t;
  std::unique_ptr<WeightStore> store;
  // Values whose halves cover a subnormal, a negative zero, an infinity and a NaN.
  std::vector<float> su(128), sv(256);
  // su has one value per column (128) and sv one per row (256) of the 256 x 128 weight.
  for (size_t i = 0; i < su.size(); ++i) su[i] = 0.25f * float(i) - 3.0f;
  for (size_t i = 0; i < sv.size(); ++i) sv[i] = 1.0f / float(i + 1);
  // Close to 2^-24, the smallest positive half. The check that su[1] is above zero further down
  // fails if subnormals are flushed.
  su[1] = 6e-8f;
  su[2] = -0.0f;
  su[3] = INFINITY;
  su[4] = NAN;
  const std::string line = load(t, [&](ZrwWriter& w) {
    w.add_v2("layers.0.linear_attn.in_proj_qkv.weight", kDtypeHt, {256, 128}, ht_payload(256, 128), su, sv);
    // A plain bf16 weight next to the ht one must not be counted in the summary.
    w.add("layers.0.mlp.gate.weight", kDtypeBf16, {4, 128}, Bytes(1024, 0));
  }, store);
  EXPECT_EQ(line, "zrw v2: 1 ht dense, 0 i4r experts, 0 q6g64 HC, 2 sidecars (f32)\n");

  const WeightPlanes& p = store->plane_map.at("layers.0.linear_attn.in_proj_qkv.weight");
  const TensorInfo& suh = store->tensor("layers.0.linear_attn.in_proj_qkv.suh");
  for (size_t i = 0; i < su.size(); ++i) {
    uint16_t h;
    // The expected value is decoded from the stored halves and not taken from su, whose values may
    // have been rounded when they were encoded. memcpy is used because the bytes need not be
    // aligned for uint16_t.
    std::memcpy(&h, suh.data + 2 * i, 2);
    const float want = half_to_f32_ieee(h);
    EXPECT_EQ(std::memcmp(&p.su[i], &want, 4), 0) << i;  // bit for bit, NaN payload included
  }
  EXPECT_EQ(std::signbit(p.su[2]), true);
  EXPECT_TRUE(std::isinf(p.su[3]));
  EXPECT_TRUE(std::isnan(p.su[4]));
  EXPECT_GT(p.su[1], 0.0f);
  EXPECT_NEAR(p.sv[255], 1.0f / 256, 1e-5);

  // The products' scratch and the value table exist now.
  ASSERT_NE(store->int4_codebook, nullptr);
  // The table maps the codes 0 to 15 to the values -8 to 7.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(store->int4_codebook[k], float(k - 8));
  const ProductScratch& sc = store->scratch;
  ASSERT_NE(sc.ht_partials, nullptr);
  ASSERT_NE(sc.ht_counters, nullptr);
  ASSERT_NE(sc.q6_partials, nullptr);
  // Reading the last element checks that the buffer has its full length and is zeroed to the end.
  EXPECT_EQ(sc.ht_partials[kHtPartials - 1], 0.0f);
  EXPECT_EQ(sc.ht_counters[kHtCounters - 1], 0);

  // Binding attaches the planes.
  store->arena_map["layers.0.linear_attn.in_proj_qkv.weight"] = const_cast<uint8_t*>(store->tensor("layers.0.linear_attn.in_proj_qkv.weight").data);
  // The bound view must carry the same su and sv as the plane_map entry.
  WeightView v;
  bind_weight(v, *store, store->tensor("layers.0.linear_attn.in_proj_qkv.weight"));
  EXPECT_EQ(v.su, p.su);
  EXPECT_EQ(v.sv, p.sv);
}

TEST(SideVectors, SharedSuFallbackIsUploadedOnce) {
  TempDir t;
  std::unique_ptr<WeightStore> store;
  // sv runs along the second-to-last dimension: 128 values for both.
  std::vector<float> sv1(128, 1.0f), sv2(128, 2.0f), su(128, 0.5f);
  const std::string line = load(t, [&](ZrwWriter& w) {
    // The payload is 2 * 128 rows of 64 bytes, 128 values at half a byte each, plus two more bytes
    // per row: 16384 + 512 = 16896.
    w.add("layers.3.mlp.experts.gate_up_proj.weight", kDtypeI4r, {2, 128, 128}, Bytes(2 * 128 * 64 + 256 * 2, 0));
    w.add("layers.3.mlp.experts.gate_up_proj.svh", kDtypeF16, {128}, encode_f16(sv1));
    w.add("layers.3.mlp.experts.other_proj", kDtypeI4r, {3, 128, 128}, Bytes(3 * 128 * 64 + 384 * 2, 0));
    w.add("layers.3.mlp.experts.other_proj.svh", kDtypeF16, {128}, encode_f16(sv2));
    // Neither weight has a su of its own, so both fall back to this one. Two svh and one shared su
    // make the 3 sidecars of the summary; uploading su once per weight would make 4.
    w.add("layers.3.mlp.experts.su", kDtypeF16, {128}, encode_f16(su));
  }, store);
  EXPECT_EQ(line, "zrw v2: 0 ht dense, 2 i4r experts, 0 q6g64 HC, 3 sidecars (f32)\n");
  const WeightPlanes& a = store->plane_map.at("layers.3.mlp.experts.gate_up_proj.weight");
  const WeightPlanes& b = store->plane_map.at("layers.3.mlp.experts.other_proj");  // no ".weight": the name is the base
  EXPECT_EQ(a.su, b.su);
  EXPECT_NE(a.sv, b.sv);
  EXPECT_EQ(b.sv[127], 2.0f);
}

TEST(SideVectors, OnlyQ6g64AndNoV2) {
  TempDir t;
  std::unique_ptr<WeightStore> store;
  // A q6g64 weight is counted but needs no side vectors, so it loads without any.
  EXPECT_EQ(load(t, [](ZrwWriter& w) { w.add("hc.weight", kDtypeQ6g64, {2, 64}, Bytes(2 * 64, 0)); }, store),
            "zrw v2: 0 ht dense, 0 i4r experts, 1 q6g64 HC, 0 sidecars (f32)\n");
  TempDir t2;
  EXPECT_EQ(load(t2, [](ZrwWriter& w) { w.add("a.weight", kDtypeBf16, {2, 64}, Bytes(256, 0)); }, store), "");
  // The second load() has replaced the store, so this one holds no v2 weight and printed no
  // summary, yet its scratch is still set up.
  EXPECT_NE(store->scratch.q6_partials, nullptr);
}

TEST(SideVectors, Refusals) {
  struct Case {
    const char* what;
    std::function<void(ZrwWriter&)> fill;
    const char* error;
  };
  const std::vector<float> v128(128, 1.0f), v256(256, 1.0f);
  // Apart from the defect named in the row, the tensors are well formed: the ht payloads have the
  // full rows * 64 bytes, so that the side vector or the shape is what gets refused. In the
  // wrong-length row svh has 128 values where the 256 rows need 256.
  const std::vector<Case> cases = {
      {"off the grid", [&](ZrwWriter& w) { w.add_v2("w.weight", kDtypeHt, {100, 128}, Bytes(100 * 64, 0), v128,
                                                     std::vector<float>(100, 1.0f)); },
       "zrw v2: w.weight off the 128 grid"},
      {"one dimension", [&](ZrwWriter& w) { w.add("w.weight", kDtypeHt, {128}, Bytes(64, 0)); },
       "zrw v2: w.weight off the 128 grid"},
      {"missing svh", [&](ZrwWriter& w) {
         w.add("w.weight", kDtypeHt, {256, 128}, Bytes(256 * 64, 0));
         w.add("w.suh", kDtypeF16, {128}, encode_f16(v128));
       }, "zrw v2: missing .suh/.svh for w.weight"},
      {"missing su", [&](ZrwWriter& w) {
         w.add("w.weight", kDtypeHt, {256, 128}, Bytes(256 * 64, 0));
         w.add("w.svh", kDtypeF16, {256}, encode_f16(v256));
       }, "zrw v2: missing .suh/.svh for w.weight"},
      {"svh stored as f32", [&](ZrwWriter& w) {
         w.add("w.weight", kDtypeHt, {256, 128}, Bytes(256 * 64, 0));
         w.add("w.suh", kDtypeF16, {128}, encode_f16(v128));
         w.add("w.svh", kDtypeF32, {256}, encode_f32(v256));
       }, "zrw v2: bad sidecar w.svh"},
      {"svh of the wrong length", [&](ZrwWriter& w) {
         w.add("w.weight", kDtypeHt, {256, 128}, Bytes(256 * 64, 0));
         w.add("w.suh", kDtypeF16, {128}, encode_f16(v128));
         w.add("w.svh", kDtypeF16, {128}, encode_f16(v128));
       }, "zrw v2: bad sidecar w.svh"},
      {"suh bytes short of its dims", [&](ZrwWriter& w) {
         w.add("w.weight", kDtypeHt, {256, 128}, Bytes(256 * 64, 0));
         w.add("w.suh", kDtypeF16, {128}, Bytes(200, 0));
         w.add("w.svh", kDtypeF16, {256}, encode_f16(v256));
       }, "zrw: {file}: tensor w.suh holds 200 bytes, but f16 dims [128] need 256"},  // refused at load
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::unique_ptr<WeightStore> store;
    std::string want = c.error;
    // The temporary path is known only at run time, so the 6 characters of "{file}" are replaced
    // here. Only the error raised on opening the file contains it.
    if (const size_t at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, t / "m.zrw");
    EXPECT_EQ(error_of([&] { load(t, c.fill, store); }), want);
  }
  // A side vector whose bytes fall short of its length, reached in memory
  // (the container refuses such a file at load).
  {
    const std::vector<uint8_t> bytes(200, 0);
    TensorInfo suh;
    suh.name = "w.suh";
    suh.dtype = kDtypeF16;
    suh.ndim = 1;
    suh.dims[0] = 128;
    suh.data = bytes.data();
    suh.nbytes = bytes.size();
    // 128 halves need 256 bytes and the tensor has 200, so the byte count must be checked as well
    // as the dimension.
    EXPECT_EQ(error_of([&] { sidecar_f32(suh, 128); }), "zrw v2: bad sidecar w.suh");
  }
  // 2560 columns and 10,240 rows pass the grid check.
  TensorInfo ok;
  ok.name = "big";
  ok.dtype = kDtypeHt;
  ok.ndim = 2;
  ok.dims[0] = 10240;
  ok.dims[1] = 2560;
  EXPECT_NO_THROW(v2_grid_check(ok));
  // 10240 is 80 * 128 and 2560 is 20 * 128, but 2500 leaves a remainder of 68.
  ok.dims[0] = 2500;
  EXPECT_THROW(v2_grid_check(ok), std::runtime_error);
}
