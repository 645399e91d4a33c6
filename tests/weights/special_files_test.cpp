// Hostile inputs of the weight-file readers: paths that are no regular file
// (a named pipe, a device) and column counts whose row sizes pass 64 bits.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../fifo_guard.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/gguf.h"
#include "weights/npy.h"
#include "weights_test_util.h"
#include "zrw_writer.h"

using namespace tolvex;
using namespace tolvex::tools;
using tolvex::testutil::error_of;
using tolvex::testutil::TempDir;

namespace {

// Every reader with its own refusal text for path p (the shape file's reader
// is checked with the other shape tests).
struct Reader {
  const char* name;
  std::function<void(const std::string&)> read;
  std::function<std::string(const std::string&)> message;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> kReaders = {
      {"container", [](const std::string& p) { WeightStore s(p); },
       [](const std::string& p) { return "open " + p + ": Invalid argument"; }},
      {"gguf", [](const std::string& p) { gguf::File f(p); },
       [](const std::string& p) { return "gguf: map " + p; }},
      {"npy", [](const std::string& p) { npy_read_f32(p); }, [](const std::string& p) { return "open " + p; }},
  };
  return kReaders;
}

}  // namespace

TEST(SpecialFiles, EveryReaderRefusesANamedPipeWithoutWaiting) {
  TempDir t;
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    fifo_guard::Fifo fifo(t / (std::string("pipe-") + r.name));
    std::string err;
    EXPECT_TRUE(fifo.run([&] { err = error_of([&] { r.read(fifo.path()); }); })) << "waited on the pipe";
    EXPECT_EQ(err, r.message(fifo.path()));
  }
}

TEST(SpecialFiles, EveryReaderRefusesADevice) {
  if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null here";
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(error_of([&] { r.read("/dev/null"); }), r.message("/dev/null"));
  }
}

TEST(SpecialFiles, StrideHelpersNeverWrap) {
  const uint64_t top = uint64_t(1) << 63;
  // Exact where the result fits 64 bits, even when an intermediate would not.
  EXPECT_EQ(q8g64_row_bytes(128), 136u);
  EXPECT_EQ(q8g64_row_bytes(top), top + (top >> 4));
  EXPECT_EQ(q6g64_row_stride(2560), 2080u);
  EXPECT_EQ(q6g64_row_stride(top), 13 * (top >> 4));  // 13 * cols alone passes 64 bits
  EXPECT_EQ(q4cp_scale_stride(~uint64_t(0)), uint64_t(1) << 60);
  EXPECT_EQ(i4r_scale_stride(~uint64_t(0)), (~uint64_t(0) / 64) & ~uint64_t(1));
  // Saturated where it does not.
  EXPECT_EQ(q8g64_row_bytes(0xf0f0f0f0f0f0f0f5ull), kStrideOverflow);  // wrapped to 1 before
  EXPECT_EQ(q8g64_row_bytes(~uint64_t(0)), kStrideOverflow);
}

TEST(SpecialFiles, Q8g64RowSizePast64BitsIsASizeMismatch) {
  // A one-byte container tensor whose column count made the row size wrap to
  // exactly one byte, so that the decode ran far past the tensor.
  // The container refuses such a file at load; the decoder's own check is
  // reached with the tensor in memory.
  TempDir t;
  ZrwWriter w;
  w.add("w.weight", kDtypeQ8g64, {0xf0f0f0f0f0f0f0f5ull}, Bytes(1, 0x5a));
  w.write(t / "wrap.zrw");
  EXPECT_EQ(error_of([&] { WeightStore s(t / "wrap.zrw"); }),
            "zrw: " + (t / "wrap.zrw") + ": tensor w.weight holds 1 bytes, but q8g64 dims [17361641481138401525] need "
            "more than 2^64");
  const uint8_t byte = 0x5a;
  TensorInfo info;
  info.name = "w.weight";
  info.dtype = kDtypeQ8g64;
  info.ndim = 1;
  info.dims[0] = 0xf0f0f0f0f0f0f0f5ull;
  info.data = &byte;
  info.nbytes = 1;
  float out[1] = {1.5f};
  EXPECT_EQ(error_of([&] { dequant_f32(info, out); }), "q8g64 size mismatch on w.weight");
  EXPECT_EQ(out[0], 1.5f);  // nothing written
}
