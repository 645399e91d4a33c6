/*
 * Tests npy_write_f32 and npy_read_f32 through real files in a temporary directory. The writer's
 * output is compared with bytes assembled by hand, and its padding is checked for several header
 * lengths. The reader gets files built by npy_file and stored with spit, first in the accepted
 * header forms and then with one defect each. Refusals are compared by their whole text through
 * error_of, so a changed message fails here too.
 */
#include "weights/npy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include "weights_test_util.h"

using namespace tolvex;
namespace fs = std::filesystem;

using tolvex::testutil::TempDir;
using tolvex::testutil::error_of;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file as NumPy lays it out: magic, version, header length of 2 or 4 bytes,
// header text, then the data.
std::string npy_file(int major, const std::string& header, const std::string& data) {
  std::string s("\x93NUMPY", 6);
  s.push_back(char(major));
  s.push_back(0);
  // The length is stored low byte first, so 118 becomes 0x76 0x00. Version 1 has only these two
  // bytes, which limits its header to 65535 bytes; the other versions add the two high bytes.
  const uint32_t n = uint32_t(header.size());
  s.push_back(char(n & 0xFF));
  s.push_back(char((n >> 8) & 0xFF));
  if (major != 1) {
    s.push_back(char((n >> 16) & 0xFF));
    s.push_back(char(n >> 24));
  }
  return s + header + data;
}

std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  // The floats are copied in the machine's own byte order, which matches '<f4' on a little-endian
  // host.
  std::memcpy(s.data(), v.begin(), s.size());
  return s;
}

}  // namespace

TEST(Npy, WriterBytesExactly) {
  TempDir t;
  const float v[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  npy_write_f32(t / "a.npy", v, 3, 4);
  const std::string text = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }";
  ASSERT_EQ(text.size(), 59u);
  // The length 8 is passed explicitly because the version ends in a zero byte, where a plain C
  // string would stop.
  std::string want("\x93NUMPY\x01\x00", 8);
  // Magic, version and length take 10 bytes. The header is 59 characters of text, 58 spaces and a
  // newline, which makes 118, and 10 + 118 = 128 puts the data on a multiple of 64.
  want += char(118);
  want += char(0);
  want += text + std::string(58, ' ') + "\n";
  ASSERT_EQ(want.size(), 128u);
  want.append(reinterpret_cast<const char*>(v), sizeof v);
  EXPECT_EQ(slurp(t / "a.npy"), want);

  // With no elements nothing is read through the pointer, so null is fine, and the whole file is
  // preamble.
  npy_write_f32(t / "z.npy", nullptr, 0, 0);
  const std::string z = slurp(t / "z.npy");
  EXPECT_EQ(z.size() % 64, 0u);
  EXPECT_NE(z.find("'shape': (0, 0), }"), std::string::npos);
  NpyArray za = npy_read_f32(t / "z.npy");
  EXPECT_EQ(za.shape, (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(za.data.empty());

  // Preamble stays a multiple of 64 for every header length.
  for (uint64_t rows : {1ull, 10ull, 1000ull, 123456789ull, 18446744073709551615ull}) {
    char text2[160];
    int L = std::snprintf(text2, sizeof text2, "{'descr': '<f4', 'fortran_order': False, 'shape': (%llu, %llu), }",
                          (unsigned long long)rows, 0ull);
    npy_write_f32(t / "p.npy", nullptr, rows, 0);
    const std::string p = slurp(t / "p.npy");
    EXPECT_EQ(p.size() % 64, 0u) << rows;
    // The 11 counts the 10 fixed bytes and the newline, and the rest pads to 64. For L = 59, 53 -
    // 59 = -6 becomes 58 spaces, and 11 + 59 + 58 = 128. The added 64 is needed because % keeps
    // the negative sign in C++.
    EXPECT_EQ(p.size(), 11u + size_t(L) + size_t(((53 - L) % 64 + 64) % 64)) << rows;
  }
}

TEST(Npy, RoundTripAndHeaderForms) {
  TempDir t;
  const float v[6] = {1.5f, -2.0f, 3.25f, 0.0f, -0.0f, 1e30f};
  npy_write_f32(t / "r.npy", v, 2, 3);
  NpyArray a = npy_read_f32(t / "r.npy");
  EXPECT_EQ(a.shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(a.descr, "<f4");
  ASSERT_EQ(a.data.size(), 6u);
  // Comparing bytes tells -0.0 from 0.0, which a float comparison treats as equal.
  EXPECT_EQ(std::memcmp(a.data.data(), v, sizeof v), 0);

  // The scalar has an empty shape, whose product is 1, so one value is read. In the "extra data"
  // row the shape decides: two of the four floats are taken.
  struct Case { const char* what; std::string file; std::vector<int64_t> shape; size_t n; } cases[] = {
      {"version 2 with a 32-bit length",
       npy_file(2, "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }\n", floats({1, 2, 3})), {3}, 3},
      {"version 3", npy_file(3, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 1), }", floats({1, 2})),
       {2, 1}, 2},
      {"double quotes", npy_file(1, "{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (1, 2)}", floats({1, 2})),
       {1, 2}, 2},
      {"scalar", npy_file(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (), }", floats({7})), {}, 1},
      {"extra data is ignored",
       npy_file(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", floats({1, 2, 3, 4})), {2}, 2},
      {"True elsewhere but False present",
       npy_file(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (1,), 'x': False}", floats({1})), {1}, 1},
  };
  for (const auto& c : cases) {
    spit(t / "c.npy", c.file);
    NpyArray r = npy_read_f32(t / "c.npy");
    EXPECT_EQ(r.shape, c.shape) << c.what;
    EXPECT_EQ(r.data.size(), c.n) << c.what;
    if (!r.data.empty()) {
      // The scalar file is the one that holds 7, and its empty shape picks it out.
      EXPECT_EQ(r.data[0], c.shape.empty() ? 7.0f : 1.0f) << c.what;
    }
  }

  // Major version 1, length 118: data at byte 128.
  std::string h = "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }";
  // One byte is kept back for the newline, so the header comes to exactly 118 bytes.
  h += std::string(118 - h.size() - 1, ' ') + "\n";
  spit(t / "d.npy", npy_file(1, h, floats({42})));
  EXPECT_EQ(npy_read_f32(t / "d.npy").data.at(0), 42.0f);
}

TEST(Npy, ReaderRefusals) {
  TempDir t;
  const std::string ok = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }";
  // Each file should fail for its own reason only. The cut header keeps 20 of its 59 bytes, and
  // the '<f8' row carries a full 8 bytes so that the type and not the length is refused.
  // 4294967296 squared is 2^64 and overflows the element count, while 10^12 floats are 4 * 10^12
  // bytes, which fit 64 bits, so that row must get as far as the data check.
  struct Case { const char* what; std::string bytes; std::string error; } cases[] = {
      {"short magic", std::string("\x93NUM", 4), "bad npy magic"},
      {"wrong magic", std::string("\x93NUMPX\x01\x00", 8), "bad npy magic"},
      {"no version", std::string("\x93NUMPY\x01", 7), "npy ver"},
      {"cut length", std::string("\x93NUMPY\x02\x00\x10\x00", 10), "npy hlen"},
      {"cut header", npy_file(1, ok, "").substr(0, 30), "npy hdr"},
      {"huge header length", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff{'descr'", 19), "npy hdr"},
      {"short header", npy_file(1, "{'a'}", ""), "npy descr"},
      {"no descr", npy_file(1, "{'shape': (1,), 'fortran_order': False}", floats({1})), "npy descr"},
      {"fortran", npy_file(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }", floats({1})),
       "fortran order unsupported"},
      {"big endian", npy_file(1, "{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }", floats({1})),
       "npy dtype must be <f4"},
      {"float64", npy_file(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", floats({1, 1})),
       "npy dtype must be <f4"},
      {"first 3 characters differ", npy_file(1, "{'descr': '|u1', 'fortran_order': False, 'shape': (1,), }", floats({1})),
       "npy dtype must be <f4"},
      {"negative dimension", npy_file(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (-2, 3), }", floats({1})),
       "npy shape"},
      {"product too large",
       npy_file(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296), }", floats({1})),
       "npy shape"},
      {"data short", npy_file(1, ok, floats({1, 2, 3})), "npy data short"},
      {"huge but representable shape, no data",
       npy_file(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1000000000000,), }", floats({1})),
       "npy data short"},
  };
  for (const auto& c : cases) {
    spit(t / "bad.npy", c.bytes);
    EXPECT_EQ(error_of([&] { npy_read_f32(t / "bad.npy"); }), c.error) << c.what;
  }
  EXPECT_EQ(error_of([&] { npy_read_f32(t / "none.npy"); }), "open " + (t / "none.npy"));
}

TEST(Npy, WriterReportsFailures) {
  TempDir t;
  const float v[1] = {1};
  // The parent directory does not exist, so the file cannot be created.
  EXPECT_EQ(error_of([&] { npy_write_f32(t / "no/such/dir.npy", v, 1, 1); }), "write " + (t / "no/such/dir.npy"));
  // A full device: the data cannot be written, and that is not success.
  if (fs::exists("/dev/full")) {
    // /dev/full opens normally and fails on writing. The output is just 132 bytes, so with
    // buffered output the error may appear only when the buffer is flushed or the file closed.
    EXPECT_EQ(error_of([&] { npy_write_f32("/dev/full", v, 1, 1); }), "write /dev/full");
  }
}
