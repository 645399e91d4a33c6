/*
 * Exercises the step from a container's directory entry to the view that the matrix products read.
 * bind_weight looks up where a tensor was placed, folds its dims into rows and columns, derives a
 * stride from the format and attaches the side vectors if the format has them. The stores here are
 * filled by hand, without a file, so each test controls exactly which placements, planes and
 * expert records exist. The last tests cover the lookup of experts that are read directly and the
 * flag for dense 8-bit weights.
 */
#include "weights/bind.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "matmul/products.h"
#include "weights/container.h"
#include "weights/globals.h"
#include "weights_test_util.h"

using namespace tolvex;

using tolvex::testutil::error_of;

namespace {

// The number of values becomes ndim, so callers pass one to four, the range that the container
// accepts.
TensorInfo tensor(const std::string& name, uint32_t dtype, std::initializer_list<uint64_t> dims) {
  TensorInfo t;
  t.name = name;
  t.dtype = dtype;
  t.ndim = uint32_t(dims.size());
  int i = 0;
  for (uint64_t d : dims) t.dims[i++] = d;
  return t;
}

struct BindFixture : testing::Test {
  uint8_t cell[16] = {};
  WeightStore store;  // its placement and planes are what binding reads
  // Registers t as placed at cell and binds it. The cell's address is all that the tests compare;
  // its content does not matter.
  WeightView bind(const TensorInfo& t) {
    store.arena_map[t.name] = cell;
    WeightView v;
    v.su = v.sv = reinterpret_cast<const float*>(cell);  // must be cleared
    bind_weight(v, store, t);
    return v;
  }
};

}  // namespace

TEST_F(BindFixture, ShapeAndStrideByFormat) {
  struct Case {
    uint32_t dtype;
    std::initializer_list<uint64_t> dims;
    uint64_t rows, cols, aux;
  };
  // Rows are the product of all dims but the last, so {2, 3, 4, 5} gives 24 rows of 5. For q4cp
  // aux is cols / 16 rounded up to a multiple of 16: 640 gives 40, then 48. For q6g64 it is 52
  // bytes per 64 columns: 2560 gives 40 x 52 = 2080.
  const Case cases[] = {
      {kDtypeBf16, {7}, 1, 7, 0},
      {kDtypeQ8g32, {3, 64}, 3, 64, 0},
      {kDtypeQ4cp, {2, 640}, 2, 640, 48},
      {kDtypeQ4cp, {4, 2560}, 4, 2560, 160},
      {kDtypeQ4cp, {1, 48}, 1, 48, 16},
      {kDtypeQ4cp, {512, 1280, 2560}, 512 * 1280, 2560, 160},  // 3-d experts: e*r rows
      {kDtypeQ6g64, {4, 2560}, 4, 2560, 2080},
      {kDtypeQ6g64, {4, 10240}, 4, 10240, 8320},
      {kDtypeF32, {2, 3, 4, 5}, 24, 5, 0},
  };
  for (const Case& c : cases) {
    const WeightView v = bind(tensor("w", c.dtype, c.dims));
    SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " cols " << c.cols);
    EXPECT_EQ(v.dtype, int32_t(c.dtype));
    EXPECT_EQ(v.data, cell);
    EXPECT_EQ(v.rows, c.rows);
    EXPECT_EQ(v.cols, c.cols);
    EXPECT_EQ(v.aux, c.aux);
    EXPECT_EQ(v.su, nullptr);
    EXPECT_EQ(v.sv, nullptr);
  }
}

TEST_F(BindFixture, V2FormatsTakeTheirPlanes) {
  float su[4], sv[4];
  store.plane_map["e"] = WeightPlanes{su, sv};
  WeightView v = bind(tensor("e", kDtypeI4r, {2, 640, 640}));
  // For i4r aux is one per 64 columns: 640 / 64 = 10, and 2560 / 64 = 40 below.
  EXPECT_EQ(v.aux, 10u);
  EXPECT_EQ(v.su, su);
  EXPECT_EQ(v.sv, sv);
  store.plane_map["e"] = WeightPlanes{su, sv};
  EXPECT_EQ(bind(tensor("e", kDtypeI4r, {2, 128, 2560})).aux, 40u);
  // The helper has placed h, so the lookup of its address succeeds and the missing planes are what
  // stops the bind.
  EXPECT_EQ(error_of([&] { bind(tensor("h", kDtypeHt, {128, 128})); }), "zrw v2: planes not loaded for h");
}

TEST_F(BindFixture, TensorsTheUploadLeftOut) {
  WeightView v;
  // bind_weight is called directly here, because the fixture's helper would place the tensor
  // first.
  EXPECT_EQ(error_of([&] { bind_weight(v, store, tensor("x.suh", kDtypeF16, {8})); }), "tensor not in arena: x.suh");
  EXPECT_EQ(error_of([&] { bind_weight(v, store, tensor("layers.1.ple.ngram_embedding.weight", kDtypeFp8, {4, 160})); }),
            "tensor not in arena: layers.1.ple.ngram_embedding.weight");
  // Placed on purpose, so that the zero last dimension is the reason for the refusal and not a
  // missing address.
  store.arena_map["bad"] = cell;
  EXPECT_EQ(error_of([&] { bind_weight(v, store, tensor("bad", kDtypeBf16, {4, 0})); }), "tensor has no columns: bad");
}

TEST(DirectReadExperts, FalseUntilTheGgufTablesAreFilled) {
  WeightStore s, other;
  EXPECT_FALSE(is_direct_read_expert(s, "layers.0.mlp.experts.gate_up_proj.weight"));
  EXPECT_FALSE(is_direct_read_expert(s, "mtp.layers.0.mlp.experts.down_proj.weight"));
  // This one record covers layer 0 of the main layers. The mtp experts have a record of their own,
  // so each name must answer from its own table.
  s.gguf_expert_layers.push_back(GgufExpertRecord{true, nullptr, nullptr, 12});
  EXPECT_TRUE(is_direct_read_expert(s, "layers.0.mlp.experts.gate_up_proj.weight"));
  EXPECT_FALSE(is_direct_read_expert(s, "layers.0.mlp.gate.weight"));
  EXPECT_FALSE(is_direct_read_expert(s, "mtp.layers.0.mlp.experts.down_proj.weight"));
  EXPECT_FALSE(is_direct_read_expert(other, "layers.0.mlp.experts.gate_up_proj.weight"));  // records are per store
  // With the two records swapped, both answers must swap too.
  s.gguf_expert_layers.clear();
  s.mtp_gguf_experts.set = true;
  EXPECT_TRUE(is_direct_read_expert(s, "mtp.layers.0.mlp.experts.down_proj.weight"));
  EXPECT_FALSE(is_direct_read_expert(s, "layers.0.mlp.experts.down_proj.weight"));
  EXPECT_FALSE(is_direct_read_expert(other, "mtp.layers.0.mlp.experts.down_proj.weight"));
}

TEST(DenseQ8g32, TheLoadersFlagIsTheOneTheProductsRead) {
  WeightStore store;
  TensorInfo expert = tensor("layers.0.mlp.experts.down_proj.weight", kDtypeQ8g32, {4, 64});
  store.tensors[expert.name] = expert;
  check_dense_q8g32(store);
  EXPECT_FALSE(product_ctx(store).dense_q8g32);  // experts alone never set it
  TensorInfo head = tensor("lm_head.weight", kDtypeQ8g32, {4, 64});
  store.tensors[head.name] = head;
  testing::internal::CaptureStderr();
  // The first call found experts alone and left the flag clear. That answer is not final: this
  // call walks the tensors again and finds the head.
  check_dense_q8g32(store);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dense: 8-bit (q8g32) weights present, few-row bf16 gemv on\n");
  EXPECT_TRUE(product_ctx(store).dense_q8g32);
}
