/*
 * Writes small weight files with known bytes, opens them in a WeightStore, runs weights_upload and
 * compares what store.arena_map points at with what the files hold. The remaining checks read the
 * log, which the upload sends to standard error, so the tests capture that stream around the call.
 * The device arena is state of the whole process, which is why the fixture resets it before a test
 * body runs. Where an arena is reserved up front, the reservation must come before the upload.
 */
#include "weights/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include "core/hparams.h"
#include "platform/hip_runtime.h"
#include "weights/alloc.h"
#include "model/arena_estimate.h"
#include "weights/arena.h"
#include "weights/container.h"
#include "weights/globals.h"
#include "zrw_writer.h"
#include "weights_test_util.h"

using namespace tolvex;
using namespace tolvex::tools;
namespace fs = std::filesystem;

using tolvex::testutil::TempDir;

namespace {

// Takes the top byte of a 64-bit draw per output byte. The fixtures pass different seeds, so a
// tensor copied to the wrong place shows up as a mismatch.
Bytes random_bytes(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(rng.next() >> 56);
  return b;
}

// The pieces are 16 MiB, 16 MiB and 8 MiB + 12 bytes. The size is a multiple of 4, so kBig / 4 f32
// elements fill it exactly.
constexpr uint64_t kBig = (40ull << 20) + 12;  // three 16 MiB pieces, the last one short

// Odd offsets everywhere (packed with a 1-byte gap), a multi-piece tensor, the
// formats the upload leaves out, and a zero-byte tensor at the very end.
void write_fixture(const std::string& path) {
  ZrwWriter w(/*align=*/1, /*gap=*/1);
  w.add("odd.weight", kDtypeBf16, {3, 50}, random_bytes(300, 1));
  w.add("big.weight", kDtypeF32, {kBig / 4}, random_bytes(kBig, 2));
  w.add("side.suh", kDtypeF16, {8}, random_bytes(16, 3));
  w.add("ple.weight", kDtypeFp8, {4, 8}, random_bytes(36, 4));
  w.add("params", kDtypeNone, {3}, random_bytes(24, 5));
  w.add("tiny.weight", kDtypeQ8g32, {1, 3}, random_bytes(3, 6));
  w.add("page.weight", kDtypeBf16, {2, 2048}, random_bytes(8192, 7));
  w.add("empty.weight", kDtypeBf16, {0, 8}, Bytes{});
  w.write(path);
}

struct UploadFixture : testing::Test {
  void SetUp() override { devarena_reset_for_tests(); }
};

}  // namespace

// The upload has no reserved arena here, so the test has no base pointer to compare with and works
// from the lowest tensor address instead.
TEST_F(UploadFixture, TensorBytesInTheArenaEqualTheFile) {
  TempDir t;
  write_fixture(t / "m.zrw");
  WeightStore store(t / "m.zrw");
  uint64_t pinned0 = 0, peak = 0;
  alloc_track_figures(pinned_tracker(), pinned0, peak);

  testing::internal::CaptureStderr();
  weights_upload(store);
  const std::string log = testing::internal::GetCapturedStderr();

  const auto& amap = store.arena_map;
  for (const char* left_out : {"side.suh", "ple.weight", "params"}) EXPECT_EQ(amap.count(left_out), 0u) << left_out;
  // Odd, big, tiny, page and empty remain: the zero-byte tensor must have an entry too. This is an
  // ASSERT because the loops below rely on a filled map.
  ASSERT_EQ(amap.size(), 5u);
  const uint8_t* lowest = nullptr;
  for (const auto& [name, p] : amap) lowest = lowest ? std::min<const uint8_t*>(lowest, p) : p;
  uint64_t total = 0;
  for (const auto& [name, p] : amap) {
    SCOPED_TRACE(name);
    const TensorInfo& ti = store.tensor(name);
    EXPECT_EQ((p - lowest) % 256, 0);  // every tensor starts on a 256-byte boundary of the block
    // The arena pointer is read directly by the host, without a copy back. For the zero-byte
    // tensor this compares nothing.
    EXPECT_EQ(std::memcmp(p, ti.data, ti.nbytes), 0);
    total += (ti.nbytes + 255) / 256 * 256;
  }
  // The small sizes round as 300 to 512, 3 to 256, 8192 to itself and 0 to 0. kBig lies 12 bytes
  // past a multiple of 256, so it grows to 40 MiB + 256.
  EXPECT_EQ(total, (kBig + 255) / 256 * 256 + 512 + 256 + 8192 + 0);

  // Staging buffers are gone again.
  uint64_t pinned1 = 0;
  alloc_track_figures(pinned_tracker(), pinned1, peak);
  EXPECT_EQ(pinned1, pinned0);

  // Standard error is not a terminal here: time-stamped lines ending in line feeds.
  const std::string ts = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3}\\]";
  // About 40 MiB is 0.04 GiB, which prints as 0.0 with one decimal.
  EXPECT_NE(log.find("weight arena: 0.0 GiB (experts direct-read: 0.0 GiB)\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(ts + " pload 0\\.0/0\\.0 GiB\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(ts + " pload done: 0\\.0 GiB\n$"))) << log;
}

TEST_F(UploadFixture, IntoAReservedArenaBlock) {
  TempDir t;
  ZrwWriter w(1, 100);  // 100 bytes into a page and beyond
  // 4 x 1000 bf16 values take 8000 bytes, which round up to 8192; the 112 bytes of y.weight round
  // up to 256.
  w.add("x.weight", kDtypeBf16, {4, 1000}, random_bytes(8000, 11));
  w.add("y.weight", kDtypeQ4cp, {1, 64}, random_bytes(64 + 32 + 16, 12));
  w.write(t / "m.zrw");
  WeightStore store(t / "m.zrw");
  setenv("TOLVEX_ARENA_CAP_GB", "0.001", 1);
  testing::internal::CaptureStderr();
  devarena_reserve(store, 1024, production_hparams());
  weights_upload(store);
  testing::internal::GetCapturedStderr();
  // The variable belongs to the whole process, so it is removed before later tests can inherit it.
  unsetenv("TOLVEX_ARENA_CAP_GB");
  const DevArena& a = dev_arena();
  ASSERT_NE(a.base, nullptr);
  EXPECT_EQ(a.used, 8192u + 256);  // one block of the two tensors, each rounded to 256
  for (const char* name : {"x.weight", "y.weight"}) {
    const uint8_t* p = store.arena_map.at(name);
    EXPECT_TRUE(p >= a.base && p < a.base + a.used);
    EXPECT_EQ(std::memcmp(p, store.tensor(name).data, store.tensor(name).nbytes), 0);
  }
  devarena_reset_for_tests();
}

// The constant fills 1 to 4 tell which file and tensor a byte came from: a.weight is in both
// files, b.weight in the base alone and c.weight in the overlay alone.
TEST_F(UploadFixture, EachTensorIsReadFromTheFileThatHoldsIt) {
  TempDir t;
  ZrwWriter base(1, 5);
  base.add("a.weight", kDtypeBf16, {2, 3000}, Bytes(12000, 1));
  base.add("b.weight", kDtypeBf16, {2, 10}, Bytes(40, 2));
  base.write(t / "base.zrw");
  ZrwWriter over(1, 9);
  over.add("a.weight", kDtypeBf16, {2, 3000}, Bytes(12000, 3));
  over.add("c.weight", kDtypeBf16, {2, 10}, Bytes(40, 4));
  over.write(t / "over.zrw");
  WeightStore store(t / "base.zrw");
  ASSERT_EQ(check_overlay(store, t / "over.zrw"), nullptr);
  testing::internal::CaptureStderr();
  weights_upload(store);
  testing::internal::GetCapturedStderr();
  const auto& amap = store.arena_map;
  EXPECT_EQ(amap.at("a.weight")[0], 3);  // the overlay's bytes
  // The last of the 12000 bytes, so a copy that switches files partway would be noticed.
  EXPECT_EQ(amap.at("a.weight")[11999], 3);
  EXPECT_EQ(amap.at("b.weight")[39], 2);
  EXPECT_EQ(amap.at("c.weight")[0], 4);
}

// The single tensor is of a kind the upload leaves out, so the map stays empty, yet the closing
// log line is still expected.
TEST_F(UploadFixture, NothingToUpload) {
  TempDir t;
  ZrwWriter w;
  w.add("only.suh", kDtypeF16, {4}, Bytes(8, 1));
  w.write(t / "m.zrw");
  WeightStore store(t / "m.zrw");
  testing::internal::CaptureStderr();
  weights_upload(store);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.arena_map.empty());
  EXPECT_NE(log.find("pload done: 0.0 GiB\n"), std::string::npos) << log;
}

// No weight file is opened: the store carries nothing but the GGUF options, and these alone decide
// between the error and a normal run.
TEST_F(UploadFixture, GgufLanguageModelIsRefusedUnlessExpertsAreOff) {
  WeightStore empty;
  empty.gguf = read_gguf_load_options(os::MapEnv{{"TOLVEX_GGUF", "model-00001-of-00002.gguf"}});
  try {
    weights_upload(empty);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TOLVEX_GGUF: a GGUF base file is not supported");
  }
  empty.gguf = read_gguf_load_options(
      os::MapEnv{{"TOLVEX_GGUF", "model-00001-of-00002.gguf"}, {"TOLVEX_GGUF_EXPERTS", "0"}});
  testing::internal::CaptureStderr();
  weights_upload(empty);
  const std::string log = testing::internal::GetCapturedStderr();
  // rfind with start position 0 can match at the beginning only, so this line has to come first in
  // the log.
  EXPECT_EQ(log.rfind("gguf experts: off (TOLVEX_GGUF_EXPERTS=0), zrw experts\n", 0), 0u) << log;
}

TEST(UploadDeathTest, FileShortenedAfterOpeningAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process cannot clean up after itself: the file lives in the
  // build folder and this process removes it.
  const std::string path = std::string(TOLVEX_BINARY_DIR) + "/upload_short_read.zrw";
  // The cut falls kBig / 2 bytes, or 20 MiB + 6, into big.weight, inside its second 16 MiB piece.
  // Tensors stored after it are then wholly past the end, so the pattern accepts any tensor name.
  // Should the upload return, exit code 0 makes the death test fail.
  EXPECT_DEATH(
      {
        write_fixture(path);
        WeightStore store(path);
        // The tensor now runs past the end of the file.
        const TensorInfo& big = store.tensor("big.weight");
        if (::truncate(path.c_str(), off_t(big.data - store.files[0].base + kBig / 2)) != 0) std::abort();
        weights_upload(store);
        std::fprintf(stderr, "upload reported success\n");
        std::exit(0);
      },
      "pload: short read on [a-z]+\\.weight: [0-9]+ of [0-9]+ bytes");
  std::remove(path.c_str());
}
