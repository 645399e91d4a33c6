// Small-weight uploads per format, the element-count checks of the upload and
// the small-weight cache, the MTP head test, and the PLE table set-up checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/ple_table.h"
#include "model/small_weights.h"
#include "platform/hip_runtime.h"
#include "quantise.h"
#include "weights/alloc.h"
#include "weights/async_file.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/scalar.h"
#include "weights/sidevec.h"
#include "weights/upload.h"
#include "zrw_writer.h"

using namespace tolvex;
using namespace tolvex::tools;

namespace {

// Files go under the build directory, and the folder is created on demand. The same name gives the
// same path, so a later write replaces the earlier file.
std::string path_for(const std::string& name) {
  auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "small_weights_test";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Writes the container to disk and opens it again, so the tests read tensors through the real file
// path. An exception from opening passes to the caller, which the PLE test relies on.
std::unique_ptr<WeightStore> store_of(const ZrwWriter& w, const std::string& name) {
  const std::string p = path_for(name);
  w.write(p);
  return std::make_unique<WeightStore>(p);
}

// The tracker's current total, used as a before-and-after reading; the peak is dropped.
uint64_t device_total() {
  uint64_t total = 0, peak = 0;
  alloc_track_figures(device_tracker(), total, peak);
  return total;
}

// Room for n floats, released by the caller with hipFree. The upload test fills and reads this
// memory straight from the host, so it must be host-addressable.
float* device_floats(uint64_t n) {
  float* d = nullptr;
  EXPECT_EQ(hipMalloc(reinterpret_cast<void**>(&d), n * 4), hipSuccess);
  return d;
}

// q6g64 element (r, c) as the device decodes it: one fused multiply-add of
// the code with the group's f16 scale and offset, rounded to bf16.
float q6g64_ref(const TensorInfo& t, uint64_t r, uint64_t c) {
  // A row holds cols/2 bytes of low nibbles, cols/4 bytes of high bit pairs, then four bytes per
  // group of 64 columns. With 256 columns the parts start at bytes 0, 128 and 192.
  const uint64_t cols = t.dims[t.ndim - 1], stride = q6g64_row_stride(cols);
  const uint8_t* row = t.data + r * stride;
  // Column 70 is even, so it takes the low nibble of byte 35; its high pair is bits 4 and 5 of
  // byte 128 + 17 = 145.
  const unsigned lo = (row[c / 2] >> ((c & 1) * 4)) & 15;
  const unsigned hi = (row[cols / 2 + c / 4] >> (2 * (c % 4))) & 3;
  uint16_t s, o;
  // Each group stores its scale first and its offset two bytes later. Column 70 is in group 1, so
  // they sit at bytes 196 and 198 of a 256-column row.
  std::memcpy(&s, row + 3 * cols / 4 + 4 * (c / 64), 2);
  std::memcpy(&o, row + 3 * cols / 4 + 4 * (c / 64) + 2, 2);
  // The code runs from 0 to 15 + 16 * 3 = 63. A separate multiply and add would round twice and
  // could miss the exact match the test asks for.
  return round_bf16(std::fma(float(lo + 16 * hi), half_to_f32(s), half_to_f32(o)));
}

}  // namespace

TEST(SmallWeights, UploadPerFormat) {
  const uint64_t rows = 128, cols = 256, n = rows * cols;
  auto x = random_floats(n, 7, 0.5f);
  ZrwWriter w;
  w.add_bf16("w.bf16", {rows, cols}, x);
  w.add_f32("w.f32", {rows, cols}, x);
  w.add("w.q4cp", kDtypeQ4cp, {rows, cols}, quant_q4cp(x, rows, cols));
  w.add("w.q8g64", kDtypeQ8g64, {rows, cols}, quant_q8g64(x, rows, cols));
  w.add("w.q8g32", kDtypeQ8g32, {rows, cols}, quant_q8g32(x));
  w.add("w.fp8", kDtypeFp8, {rows, cols}, quant_fp8(x));
  w.add("w.q6g64", kDtypeQ6g64, {rows, cols}, quant_q6g64(x, rows, cols));
  // One side vector has an entry per column and the other one per row; their product, 0.3 * 0.2 =
  // 0.06, is the scale checked further down.
  std::vector<float> su(cols, 0.3f), sv(rows, 0.2f);
  w.add_v2("w.ht.weight", kDtypeHt, {rows, cols}, random_ht(rows, cols, 3), su, sv);
  auto store = store_of(w, "formats.zrw");
  // Both loading steps come before the first upload_f32, since the uploads work from the store
  // they prepare.
  weights_upload(*store);
  v2_planes_load(*store);

  SmallUploader up;
  up.store = store.get();
  float* dst = device_floats(n);
  for (const char* name : {"w.bf16", "w.f32", "w.q4cp", "w.q8g64", "w.q8g32", "w.fp8", "w.q6g64", "w.ht.weight"}) {
    SCOPED_TRACE(name);
    const TensorInfo& t = store->tensor(name);
    // All-ones bytes make each float a NaN, so an element that the upload leaves unwritten fails
    // whichever check follows.
    std::memset(dst, 0xFF, n * 4);
    const uint64_t before = device_total();
    upload_f32(up, name, dst, n, nullptr);
    EXPECT_EQ(device_total(), before);  // the bf16 temporary is gone again
    if (t.dtype == kDtypeQ6g64) {
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], q6g64_ref(t, i / cols, i % cols)) << i;
    } else if (t.dtype == kDtypeHt) {
      // The f32 widening of the device's bf16 expansion: every value is a
      // bf16, and it carries the side vectors' scale.
      double sum = 0;
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t bits;
        // A bf16 is the upper half of an f32, so a widened value has its low 16 bits clear.
        std::memcpy(&bits, &dst[i], 4);
        ASSERT_EQ(bits & 0xFFFFu, 0u) << i;
        ASSERT_TRUE(std::isfinite(dst[i]));
        sum += double(dst[i]) * dst[i];
      }
      // The values are random, so only their root mean square is checked: it must lie between 0.04
      // and 0.08.
      EXPECT_NEAR(std::sqrt(sum / double(n)), 0.06, 0.02);
    } else {
      std::vector<float> ref(n);
      // For the remaining formats the host decoder is the reference, and the upload must agree
      // with it bit for bit.
      dequant_f32(t, ref.data());
      EXPECT_EQ(std::memcmp(dst, ref.data(), n * 4), 0);
    }
  }
  // The element count must match: neither more nor fewer values.
  for (uint64_t count : {n - 1, n + 1}) {
    for (const char* name : {"w.bf16", "w.q6g64"}) {
      // The message is compared in full, so the exception is caught by hand. For n - 1 it reads
      // "upload_f32: w.bf16 has 32768 elements, 32767 expected".
      try {
        upload_f32(up, name, dst, count, nullptr);
        ADD_FAILURE() << name << " accepted " << count;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("upload_f32: ") + name + " has " + std::to_string(n) +
                                             " elements, " + std::to_string(count) + " expected");
      }
    }
  }
  EXPECT_THROW(upload_f32(up, "w.missing", dst, n, nullptr), std::runtime_error);
  hipFree(dst);
}

TEST(SmallWeights, CacheChecksCountsAndKeepsOnePointer) {
  ZrwWriter w;
  w.add_bf16("s.hc_norm.weight", {64}, random_floats(64, 1));
  w.add_bf16("bad.hc_norm.weight", {65}, random_floats(65, 2));
  w.add("q.ht", kDtypeHt, {128, 128}, random_ht(128, 128, 1));
  auto store = store_of(w, "cache.zrw");
  SmallWeightCache cache;
  const float* a = small_cache_get(cache, *store, "s", "s.hc_norm.weight", 64);
  // A repeated request must return the pointer handed out before, not a second copy.
  EXPECT_EQ(a, small_cache_get(cache, *store, "s", "s.hc_norm.weight", 64));
  std::vector<float> ref(64);
  dequant_f32(store->tensor("s.hc_norm.weight"), ref.data());
  EXPECT_EQ(std::memcmp(a, ref.data(), 64 * 4), 0);
  // A tensor longer than the cached row would be decoded past its end.
  const uint64_t before = device_total();
  // Here the tensor has 65 values for a row of 64; the next call asks for 128 from a tensor of 64.
  // Both use new keys, so the cached entry cannot answer them.
  EXPECT_THROW(small_cache_get(cache, *store, "bad", "bad.hc_norm.weight", 64), std::runtime_error);
  EXPECT_THROW(small_cache_get(cache, *store, "s2", "s.hc_norm.weight", 128), std::runtime_error);
  // A refused request must leave neither device memory nor a cache entry behind.
  EXPECT_EQ(device_total(), before);
  EXPECT_EQ(cache.entries.size(), 1u);
}

TEST(SmallWeights, MtpHeadTest) {
  ZrwWriter with, without;
  with.add_bf16("mtp.fc_hidden.weight", {4, 4}, random_floats(16, 1));
  without.add_bf16("x", {4}, random_floats(4, 1));
  auto s_with = store_of(with, "mtp_yes.zrw");
  auto s_without = store_of(without, "mtp_no.zrw");
  EXPECT_FALSE(has_mtp_fc_hidden(*s_without, os::MapEnv{}));
  EXPECT_TRUE(has_mtp_fc_hidden(*s_with, os::MapEnv{}));
  // Being set is what counts for these variables: even the value "0" makes the answer false
  // although the tensor is there.
  for (const char* n : {"TOLVEX_MOE_ORDERED", "TOLVEX_MOE_HOST_ROUTE", "TOLVEX_MOE_UNTILED", "TOLVEX_MOE_FP32_IO",
                        "TOLVEX_MOE_ATOMIC"})
    EXPECT_FALSE(has_mtp_fc_hidden(*s_with, os::MapEnv{{n, "0"}})) << n;
  // This variable is not one of those that switch the head off, so setting it leaves the answer
  // true.
  EXPECT_TRUE(has_mtp_fc_hidden(*s_with, os::MapEnv{{"TOLVEX_MOE_DOWN_ATOMIC", ""}}));
}

// The PLE set-up reads fixed byte counts from the parameter tensors and
// trusts the head sizes and offsets in every later row read: each is checked.
TEST(SmallWeights, PleTableSetupChecks) {
  // Sizes are in bytes of int64 values: 24 is three multipliers and 128 is sixteen heads. A head
  // fits when offset plus size is at most table_rows, so 60 + 4 = 64 passes and 60 + 5 = 65 does
  // not.
  struct Case {
    const char* what;
    uint64_t mult_bytes, mod_bytes;
    int64_t head_size, head_off;  // for head 5
    int64_t table_rows;
    bool drop_scale;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"valid", 24, 128, 4, 60, 64, false, nullptr},
      {"head reaching the last row", 24, 128, 4, 60, 64, false, nullptr},
      {"short multipliers", 16, 128, 4, 0, 64, false, "layer_multipliers holds 16 bytes, 24 needed"},
      {"short sizes", 24, 120, 4, 0, 64, false, "ngram_heads_vocab_sizes holds 120 bytes, 128 needed"},
      {"empty head", 24, 128, 0, 0, 64, false, "head 5 has 0 rows"},
      {"negative head", 24, 128, -3, 0, 64, false, "head 5 has -3 rows"},
      {"head past the table", 24, 128, 5, 60, 64, false, "reaches past the table's 64 rows"},
      {"negative offset", 24, 128, 4, -1, 64, false, "reaches past the table's 64 rows"},
      {"fp8 table without its scale", 24, 128, 4, 0, 64, true, "has no scale after its"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The other heads keep 4 rows at offset 0, which fits the 64-row table, so head 5 alone
    // decides the head checks.
    std::vector<int64_t> mult = {3, 5, 7}, mod(16, 4), off(16, 0);
    mod[5] = c.head_size;
    off[5] = c.head_off;
    // Copies the whole vector and then cuts it to the wanted length: 16 bytes keep two of the
    // three multipliers. The declared dimension is cut to match, so the tensor itself stays
    // consistent.
    auto raw = [](const std::vector<int64_t>& v, uint64_t bytes) {
      Bytes b(v.size() * 8);
      std::memcpy(b.data(), v.data(), b.size());
      b.resize(bytes);
      return b;
    };
    ZrwWriter w;
    w.add("layers.1.ple.ple_embedding.layer_multipliers", kDtypeNone, {c.mult_bytes / 8}, raw(mult, c.mult_bytes));
    w.add("layers.1.ple.ple_embedding.ngram_heads_vocab_sizes", kDtypeNone, {c.mod_bytes / 8}, raw(mod, c.mod_bytes));
    w.add("layers.1.ple.ple_embedding.ngram_heads_offsets", kDtypeNone, {16}, raw(off, 128));
    const uint64_t W = 32, NG = uint64_t(c.table_rows);
    Bytes table = quant_fp8(random_floats(NG * W, 5));
    // The codes take one byte per element, 64 * 32 = 2048 in all, and the scale follows them; this
    // cut keeps the codes and loses the scale.
    if (c.drop_scale) table.resize(NG * W);
    w.add("layers.1.ple.ngram_embedding.weight", kDtypeFp8, {NG, W}, table);
    std::unique_ptr<WeightStore> store;
    try {
      store = store_of(w, "ple.zrw");
    } catch (const std::runtime_error& e) {
      // The container itself may refuse a table of the wrong size.
      EXPECT_NE(c.error, nullptr) << e.what();
      continue;
    }
    PleTable ple;
    AsyncFile file;
    std::string log;
    if (!c.error) {
      ple_table_setup(*store, ple, file, log);
      EXPECT_EQ(ple.mod[5], c.head_size);
      EXPECT_FALSE(ple.iq4nl);
      continue;
    }
    try {
      ple_table_setup(*store, ple, file, log);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // Only a part of the message is matched, so the text around it may differ.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}
