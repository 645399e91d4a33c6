/*
 * Builds GGUF files in a temporary directory, opens them with gguf::File, and compares shards,
 * metadata, tensor offsets and sizes with exact expected values. GgufWriter supplies well-formed
 * input; raw key/values, bare tensor descriptions and byte patches supply the unusual and
 * malformed kinds. Failures reach a test as text through error_of, so rewording a reader message
 * breaks tests here. The tests share no state, and two of them scan the process's memory map to
 * tie mappings to the lifetime of a File.
 */
#include "weights/gguf.h"

#include "gguf_test_util.h"
#include "gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

using namespace tolvex;
using tolvex::tools::GgufWriter;
using gguf_test::error_of;
using gguf_test::TempDir;

namespace {

// A literal argument becomes a std::string first and so ends at its first NUL; fields that contain
// zero bytes are appended with put instead.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Appends the bytes of v in host order, which matches GGUF's little-endian layout on a
// little-endian machine. Callers name T explicitly because it fixes the field width:
// put<uint64_t>(b, 5) adds 8 bytes, not 4.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Size of the header, key/value table and tensor descriptions of w: the same
// entries with description-only tensors build to exactly that prefix.
uint64_t header_end(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& tensors,
                    void (*meta)(GgufWriter&)) {
  // Only the length is used, and type and offset are fixed-width fields, so F32 and 0 can stand in
  // for any tensor. Names, dimension counts and meta must match the real file, since they change
  // the length.
  GgufWriter w;
  meta(w);
  for (const auto& [name, dims] : tensors) w.add_tensor_desc(name, gguf::kTypeF32, dims, 0);
  return w.build().size();
}

// Looks for path as a substring of any line in Linux's /proc/self/maps. An unreadable maps file
// also gives false, so the positive check in DestroyedFileUnmapsItsShards is what shows that the
// scan finds a live mapping.
bool mapped_in_process(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

}  // namespace

// A name expands to a shard list only if it ends in .gguf and has "-of-" with five characters on
// each side in the right place; otherwise it comes back alone. The count is parsed leniently:
// "2abcd" gives 2, while "abcde" gives 0 and "-0002" is negative, and both of those give an empty
// list. A directory containing "-of-" must not be mistaken for the shard marker.
TEST(GgufShardNames, Table) {
  struct Case {
    std::string path;
    std::vector<std::string> expect;
  } cases[] = {
      {"model-00002-of-00003.gguf",
       {"model-00001-of-00003.gguf", "model-00002-of-00003.gguf", "model-00003-of-00003.gguf"}},
      {"model-00001-of-00003.gguf.bak", {"model-00001-of-00003.gguf.bak"}},
      {"ab-of-00003.gguf", {"ab-of-00003.gguf"}},  // "-of-" before position 6
      {"model-00001-of-3.gguf", {"model-00001-of-3.gguf"}},
      {"model-00001-of-00002.bin", {"model-00001-of-00002.bin"}},
      {"dir-of-x/model-00001-of-00002.gguf",
       {"dir-of-x/model-00001-of-00002.gguf", "dir-of-x/model-00002-of-00002.gguf"}},
      // The 5 characters before "-of-" are not read.
      {"abcdefXXXXX-of-00001.gguf", {"abcdef00001-of-00001.gguf"}},
      {"model-00001-of-00000.gguf", {}},
      {"model-00001-of--0002.gguf", {}},
      {"model-00001-of-abcde.gguf", {}},
      {"model-00001-of-2abcd.gguf", {"model-00001-of-00002.gguf", "model-00002-of-00002.gguf"}},
      {"plain.gguf", {"plain.gguf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gguf::shard_paths(c.path), c.expect) << c.path;
}

// The directory does not exist, yet construction succeeds: a count of zero yields no paths, so
// nothing is opened.
TEST(GgufShardNames, ZeroCountGivesEmptyFile) {
  gguf::File f("/nonexistent-dir/model-00001-of-00000.gguf");
  EXPECT_TRUE(f.shards.empty());
  EXPECT_TRUE(f.tensors.empty());
  EXPECT_TRUE(f.metadata.empty());
}

// Opening by the middle file must still give all three shards in numeric order. "shared" is 101,
// 102 and 103 in turn, and 101 is kept because later shards only add keys that are not there yet.
TEST(GgufReader, ShardSetOpensFromAnyMemberAndMergesMetadata) {
  TempDir dir;
  const std::string prefix = dir.file("model-");
  for (int i = 1; i <= 3; ++i) {
    GgufWriter w;
    w.add_u32("shared", 100 + i);           // shard 0's value must win
    w.add_str("only." + std::to_string(i), "s" + std::to_string(i));
    if (i == 1) w.add_u32("twice", 1), w.add_u32("twice", 2);  // later entry wins in shard 0
    if (i == 2) w.add_u32("later", 1), w.add_u32("later", 2);  // first entry wins in later shards
    std::vector<float> x = {float(i), float(i) + 0.5f};
    w.add_tensor("t" + std::to_string(i), gguf::kTypeF32, {2},
                 tools::gguf_encode(gguf::kTypeF32, x.data(), 2));
    w.write(tools::gguf_shard_name(prefix, i, 3));
  }
  gguf::File f(tools::gguf_shard_name(prefix, 2, 3));
  ASSERT_EQ(f.shards.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.shards[i].path, tools::gguf_shard_name(prefix, i + 1, 3));
  EXPECT_EQ(f.tensor_order, (std::vector<std::string>{"t1", "t2", "t3"}));
  for (int i = 0; i < 3; ++i) {
    const gguf::Tensor& t = f.tensor("t" + std::to_string(i + 1));
    EXPECT_EQ(t.shard, i);
    // Tensor::offset counts from the start of the mapped shard file, not from its data section.
    EXPECT_EQ(t.data, f.shards[i].base + t.offset);
    float v[2];
    std::memcpy(v, t.data, 8);
    EXPECT_EQ(v[0], float(i + 1));
    EXPECT_EQ(v[1], float(i + 1) + 0.5f);
  }
  EXPECT_EQ(f.get_num("shared", -1), 101);
  EXPECT_EQ(f.get_num("twice", -1), 2);
  EXPECT_EQ(f.get_num("later", -1), 1);
  EXPECT_EQ(f.get_str("only.3", ""), "s3");
}

// Tensor names must be unique over the whole set, unlike metadata keys, which may repeat.
TEST(GgufReader, DuplicateTensorAcrossShards) {
  TempDir dir;
  const std::string prefix = dir.file("m-");
  for (int i = 1; i <= 2; ++i) {
    GgufWriter w;
    w.add_tensor("dup", gguf::kTypeF32, {4});
    w.write(tools::gguf_shard_name(prefix, i, 2));
  }
  EXPECT_EQ(error_of([&] { gguf::File f(tools::gguf_shard_name(prefix, 1, 2)); }), "gguf: duplicate dup");
}

// Shard 1 is valid and the error names shard 2, so the failure comes after the first shard was
// accepted. A throwing constructor normally skips the object's own destructor, so cleanup placed
// only in ~File would leave shard 1 mapped.
TEST(GgufReader, FailedOpenReleasesMappedShards) {
  TempDir dir;
  const std::string prefix = dir.file("leak-");
  GgufWriter good;
  good.add_tensor("a", gguf::kTypeF32, {8});
  good.write(tools::gguf_shard_name(prefix, 1, 2));
  dir.write("leak-00002-of-00002.gguf", bytes_of("NOPE-not-gguf"));
  const std::string first = tools::gguf_shard_name(prefix, 1, 2);
  EXPECT_EQ(error_of([&] { gguf::File f(first); }), "gguf: bad magic " + dir.file("leak-00002-of-00002.gguf"));
  EXPECT_FALSE(mapped_in_process(first));
}

// Tensor::data points into these mappings, so it must not be used after the File is gone.
TEST(GgufReader, DestroyedFileUnmapsItsShards) {
  TempDir dir;
  GgufWriter w;
  w.add_tensor("a", gguf::kTypeF32, {8});
  const std::string p = dir.file("one.gguf");
  w.write(p);
  {
    gguf::File f(p);
    EXPECT_TRUE(mapped_in_process(p));
  }
  EXPECT_FALSE(mapped_in_process(p));
}

// Positive integer alignments take effect whatever their width, even when not a power of two;
// zero, negative, float and string values fall back to 32.
TEST(GgufReader, AlignmentPlacesDataSection) {
  struct Case {
    const char* what;
    void (*meta)(GgufWriter&);
    uint64_t align;
  } cases[] = {
      {"absent", [](GgufWriter&) {}, 32},
      {"64 uint32", [](GgufWriter& w) { w.add_u32("general.alignment", 64); }, 64},
      {"0", [](GgufWriter& w) { w.add_u32("general.alignment", 0); }, 32},
      {"negative int32", [](GgufWriter& w) { w.add_i32("general.alignment", -64); }, 32},
      {"float", [](GgufWriter& w) { w.add_f32("general.alignment", 64.0f); }, 32},
      {"string", [](GgufWriter& w) { w.add_str("general.alignment", "64"); }, 32},
      {"48, not a power of two", [](GgufWriter& w) { w.add_u64("general.alignment", 48); }, 48},
      {"4096 uint16", [](GgufWriter& w) { w.add_u16("general.alignment", 4096); }, 4096},
  };
  TempDir dir;
  for (const auto& c : cases) {
    GgufWriter w;
    c.meta(w);
    w.add_tensor("a", gguf::kTypeF32, {3});
    w.add_tensor("b", gguf::kTypeF32, {5});
    // Writer and reader must agree on the alignment, or the offsets compared below would mean
    // nothing.
    ASSERT_EQ(w.alignment(), c.align) << c.what;
    const std::string p = dir.write("a.gguf", w.build());
    // Destroyed at the end of each pass, so the old mapping is gone before a.gguf is written
    // again.
    gguf::File f(p);
    const uint64_t end = header_end({{"a", {3}}, {"b", {5}}}, c.meta);
    // Rounds up by division because a bit mask would fail for 48: an end of 150 gives 197 / 48 =
    // 4, so the data starts at 192.
    const uint64_t start = (end + c.align - 1) / c.align * c.align;
    EXPECT_EQ(f.tensor("a").offset, start) << c.what;
    EXPECT_EQ(f.tensor("b").offset, start + c.align) << c.what;  // 12 bytes of a, padded
  }
}

TEST(GgufReader, ValueTypesAndArrays) {
  TempDir dir;
  GgufWriter w;
  w.version = 2;
  w.add_u8("u8", 250);
  w.add_i8("i8", -5);
  w.add_u16("u16", 65000);
  w.add_i16("i16", -30000);
  w.add_u32("u32", 4000000000u);
  w.add_i32("i32", -2000000000);
  w.add_f32("f32", 0.1f);
  w.add_bool("bool", true);
  // The explicit length of 7 keeps the embedded NUL and the byte after it.
  w.add_str("str", std::string("bytes\0\xff", 7));
  w.add_u64("u64", 0xFFFFFFFFFFFFFFFEull);
  w.add_i64("i64", std::numeric_limits<int64_t>::min());
  w.add_f64("f64", -1e300);
  w.add_array_int("ai8", gguf::kI8, {-1, 2, -128});
  w.add_array_int("au16", gguf::kU16, {65535, 0});
  w.add_array_int("abool", gguf::kBool, {1, 0});
  w.add_array_int("au64", gguf::kU64, {-1});
  w.add_array_real("af32", gguf::kF32, {1.5, -0.1});
  w.add_array_real("af64", gguf::kF64, {0.1});
  w.add_array_str("astr", {"a", "", "ccc"});
  w.add_array_int("aempty_u32", gguf::kU32, {});
  // The payload is an element type and a count of 0. With a count of 1 the same element type is
  // refused, as RefusalTable checks.
  w.add_raw_kv("aempty_nested", gguf::kArray, [] {
    std::vector<uint8_t> p;
    put<uint32_t>(p, gguf::kArray);  // an empty array of arrays is accepted
    put<uint64_t>(p, 0);
    return p;
  }());
  gguf::File f(dir.write("v.gguf", w.build()));
  auto& m = f.metadata;
  // All integer types and bool share one int64_t field, so a uint64 above the signed range keeps
  // its bits and reads as negative: 0xFFFFFFFFFFFFFFFE becomes -2. The type field tells the two
  // readings apart.
  struct IntCase { const char* key; uint32_t type; int64_t v; } ints[] = {
      {"u8", 0, 250}, {"i8", 1, -5}, {"u16", 2, 65000}, {"i16", 3, -30000},
      {"u32", 4, 4000000000ll}, {"i32", 5, -2000000000}, {"bool", 7, 1},
      {"u64", 10, -2}, {"i64", 11, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ints) {
    ASSERT_TRUE(m.count(c.key)) << c.key;
    EXPECT_EQ(m.at(c.key).type, c.type) << c.key;
    EXPECT_FALSE(m.at(c.key).is_array);
    EXPECT_EQ(m.at(c.key).integer, c.v) << c.key;
    EXPECT_EQ(m.at(c.key).real, 0.0) << c.key;
  }
  // The value is widened from float, so it equals double(0.1f) and not the double 0.1.
  EXPECT_EQ(m.at("f32").real, double(0.1f));
  EXPECT_EQ(m.at("f32").integer, 0);
  EXPECT_EQ(m.at("f64").real, -1e300);
  EXPECT_EQ(m.at("str").text, std::string("bytes\0\xff", 7));
  EXPECT_EQ(m.at("ai8").integer_array, (std::vector<int64_t>{-1, 2, -128}));
  // For an array, type holds the element type and is_array marks the array itself.
  EXPECT_EQ(m.at("ai8").type, uint32_t(gguf::kI8));
  EXPECT_TRUE(m.at("ai8").is_array);
  EXPECT_EQ(m.at("au16").integer_array, (std::vector<int64_t>{65535, 0}));
  EXPECT_EQ(m.at("abool").integer_array, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(m.at("au64").integer_array, (std::vector<int64_t>{-1}));
  EXPECT_EQ(m.at("af32").real_array, (std::vector<double>{1.5, double(-0.1f)}));
  EXPECT_EQ(m.at("af64").real_array, (std::vector<double>{0.1}));
  EXPECT_EQ(m.at("astr").text_array, (std::vector<std::string>{"a", "", "ccc"}));
  EXPECT_TRUE(m.at("aempty_u32").is_array);
  EXPECT_TRUE(m.at("aempty_u32").integer_array.empty());
  EXPECT_TRUE(m.at("aempty_nested").is_array);
  EXPECT_EQ(m.at("aempty_nested").type, uint32_t(gguf::kArray));
}

// Reals truncate toward zero (-2.9 gives -2) and clamp to the int64_t range, so 1e300 gives the
// maximum. NaN, arrays and missing keys give the default, but a string gives 0, its untouched
// integer field. The default of -7 differs from every converted value here, so a fallback is
// recognizable.
TEST(GgufReader, GetNumAndGetStr) {
  TempDir dir;
  GgufWriter w;
  w.add_f32("pos", 2.9f);
  w.add_f32("neg", -2.9f);
  w.add_f64("big", 1e300);
  w.add_f64("nan", std::nan(""));
  w.add_str("text", "hello");
  w.add_bool("flag", true);
  w.add_u64("huge", 0xFFFFFFFFFFFFFFFFull);
  w.add_u32("n", 27);
  w.add_array_int("arr", gguf::kU32, {5});
  w.add_str("general.architecture", "clip");
  gguf::File f(dir.write("n.gguf", w.build()));
  struct Case { const char* key; int64_t expect; } cases[] = {
      {"pos", 2}, {"neg", -2}, {"missing", -7}, {"arr", -7}, {"text", 0}, {"flag", 1},
      {"huge", -1}, {"n", 27}, {"big", std::numeric_limits<int64_t>::max()}, {"nan", -7},
  };
  for (const auto& c : cases) EXPECT_EQ(f.get_num(c.key, -7), c.expect) << c.key;
  EXPECT_EQ(f.get_str("text", "d"), "hello");
  EXPECT_EQ(f.get_str("n", "d"), "d");
  EXPECT_EQ(f.get_str("missing", "d"), "d");
  EXPECT_EQ(f.arch(), "clip");
}

// Sizes are whole blocks times block bytes. Q4_K packs 256 elements in 144 bytes, so 300 elements
// count as one block; Q8_0 packs 32 in 34, so 128 elements take 136 bytes and a row of 64 takes
// 68; Q6_K packs 256 in 210, so 512 take 420. Absent dimensions read as 1, which makes a scalar
// one element.
TEST(GgufReader, ShapesAndSizes) {
  TempDir dir;
  GgufWriter w;
  w.add_tensor("scalar", gguf::kTypeF32, {});
  w.add_tensor("q4k_partial", gguf::kTypeQ4_K, {100, 3});   // 300 elements: one whole block
  w.add_tensor("q8", gguf::kTypeQ8_0, {64, 2});
  w.add_tensor("i8", gguf::kTypeI8, {3});
  w.add_tensor("f64", gguf::kTypeF64, {2, 1, 1, 2});
  w.add_tensor("empty", gguf::kTypeQ8_0, {0, 5});
  w.add_tensor("q6k", gguf::kTypeQ6_K, {512});
  gguf::File f(dir.write("s.gguf", w.build()));
  const gguf::Tensor& s = f.tensor("scalar");
  EXPECT_EQ(s.n_dims, 0u);
  for (uint64_t d : s.ne) EXPECT_EQ(d, 1u);
  EXPECT_EQ(s.nbytes, 4u);
  EXPECT_EQ(f.tensor("q4k_partial").nbytes, 144u);
  EXPECT_EQ(f.tensor("q8").nbytes, 136u);
  EXPECT_EQ(f.tensor("f64").nbytes, 32u);
  EXPECT_EQ(f.tensor("f64").n_dims, 4u);
  EXPECT_EQ(f.tensor("empty").nbytes, 0u);
  EXPECT_EQ(f.tensor("q6k").nbytes, 420u);

  struct RowCase { const char* name; uint64_t bytes; } rows[] = {
      {"scalar", 4}, {"q8", 68}, {"i8", 3}, {"f64", 16}, {"empty", 0}, {"q6k", 420}};
  for (const auto& r : rows) EXPECT_EQ(f.tensor(r.name).row_bytes(), r.bytes) << r.name;
  // The row length of 100 is not a multiple of 256, so row_bytes throws even though the whole
  // tensor was accepted.
  EXPECT_EQ(error_of([&] { f.tensor("q4k_partial").row_bytes(); }), "gguf: row size not block-aligned");
  gguf::Tensor t;
  t.type = 4;  // not accepted
  EXPECT_EQ(error_of([&] { t.row_bytes(); }), "gguf: row size not block-aligned");
  t.type = gguf::kTypeF64;
  // 2^62 elements of 8 bytes is 2^65, which wraps to 0 in 64 bits; the row must be refused, not
  // reported as empty.
  t.ne[0] = uint64_t(1) << 62;  // a row too large to have a byte size
  EXPECT_EQ(error_of([&] { t.row_bytes(); }), "gguf: row size not block-aligned");
  EXPECT_EQ(error_of([&] { f.tensor("nope"); }), "gguf: missing tensor nope");
}

// Version 7 opens as well: the reader sets a lower bound of 2 and no upper bound among the
// versions tried.
TEST(GgufReader, VersionsTwoAndThreeReadAlike) {
  TempDir dir;
  for (uint32_t v : {2u, 3u, 7u}) {
    GgufWriter w;
    w.version = v;
    w.add_u32("k", v);
    w.add_tensor("t", gguf::kTypeF16, {16});
    gguf::File f(dir.write("v.gguf", w.build()));
    EXPECT_EQ(f.get_num("k", 0), int64_t(v));
    EXPECT_EQ(f.tensor("t").nbytes, 32u);
  }
}

// Every refusal with its exact text. Files are built from a valid writer and
// then cut or patched, or written byte by byte.
TEST(GgufReader, RefusalTable) {
  TempDir dir;
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A bare 24-byte header: magic, version, tensor count, key/value count. Nonzero counts promise
  // entries that the caller must append or leave out.
  auto header = [](uint32_t version, uint64_t nt, uint64_t nkv) {
    std::vector<uint8_t> b = bytes_of("GGUF");
    put<uint32_t>(b, version);
    put<uint64_t>(b, nt);
    put<uint64_t>(b, nkv);
    return b;
  };
  // Works on a copy, so valid can be reused; n must not exceed the size, or the subtraction wraps.
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  auto with_kv = [&](uint32_t type, std::vector<uint8_t> payload) {
    GgufWriter w;
    w.add_raw_kv("k", type, payload);
    return w.build();
  };
  auto one_tensor = [](uint32_t type, std::vector<uint64_t> dims, uint64_t off) {
    GgufWriter w;
    w.add_tensor_desc("t", type, dims, off);
    // Room after the descriptions, so that only the tensor's own extent can
    // put it past the end (a size that wraps to 0 would otherwise pass).
    std::vector<uint8_t> b = w.build();
    b.resize(b.size() + 64, 0);
    return b;
  };
  // Byte 8 is the low byte of the tensor count, after 4 bytes each of magic and version, so
  // setting it to 2 promises a second description. Dropping the last byte cuts into the tensor's
  // data.
  std::vector<uint8_t> valid = [] {
    GgufWriter w;
    w.add_str("general.name", "x");
    w.add_tensor("t", gguf::kTypeF32, {4});
    return w.build();
  }();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string expect;  // "@" stands for the file's path
  };
  // The wrapping cases would look harmless in plain 64-bit arithmetic: 2^32 * 2^32 * 2 elements
  // and 2^62 elements of 8 bytes both come to 0, and an offset of kMax - 8 plus the data start
  // lands back near the front. Each must still be reported as past EOF.
  std::vector<Case> cases = {
      {"empty file", {}, "gguf: map @"},
      {"3 bytes", bytes_of("GGU"), "gguf: bad magic @"},
      {"wrong magic", bytes_of("GGML\x03\0\0\0"), "gguf: bad magic @"},
      {"5 bytes", bytes_of("GGUF\x03"), "gguf: truncated header"},
      {"version 1", header(1, 0, 0), "gguf: version < 2 unsupported"},
      {"version 0", header(0, 0, 0), "gguf: version < 2 unsupported"},
      {"counts cut", cut(header(3, 0, 0), 4), "gguf: truncated header"},
      {"kv count past end", header(3, 0, 1), "gguf: truncated header"},
      {"key length cut", [&] { auto b = header(3, 0, 1); b.push_back(5); return b; }(), "gguf: truncated header"},
      {"key bytes cut", [&] { auto b = header(3, 0, 1); put<uint64_t>(b, 5); b.push_back('a'); return b; }(),
       "gguf: truncated string"},
      {"key length wraps", [&] { auto b = header(3, 0, 1); put<uint64_t>(b, kMax); b.push_back('a'); return b; }(),
       "gguf: truncated string"},
      {"value type cut", [&] { auto b = header(3, 0, 1); put<uint64_t>(b, 1); b.push_back('a'); b.push_back(4); return b; }(),
       "gguf: truncated header"},
      {"value cut", cut(with_kv(gguf::kU64, {1, 2, 3, 4, 5, 6, 7, 8}), 1), "gguf: truncated header"},
      {"value string cut", with_kv(gguf::kString, {9, 0, 0, 0, 0, 0, 0, 0, 'a'}), "gguf: truncated string"},
      {"kv type 13", with_kv(13, {0, 0, 0, 0}), "gguf: bad kv type 13"},
      {"kv type 4000000000", with_kv(4000000000u, {}), "gguf: bad kv type 4000000000"},
      {"array of arrays", with_kv(gguf::kArray, {9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), "gguf: bad kv type 9"},
      {"array of type 13", with_kv(gguf::kArray, {13, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), "gguf: bad kv type 13"},
      {"array count past end", with_kv(gguf::kArray, {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "gguf: truncated header"},
      {"array count cut", with_kv(gguf::kArray, {4, 0, 0, 0, 1}), "gguf: truncated header"},
      {"string array element cut", with_kv(gguf::kArray, {8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x', 3}),
       "gguf: truncated header"},
      {"string array bytes cut", with_kv(gguf::kArray, {8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'x'}),
       "gguf: truncated string"},
      {"nd 5", one_tensor(gguf::kTypeF32, {1, 1, 1, 1, 1}, 0), "gguf: nd > 4 for t"},
      {"tensor count past end", [&] { auto b = valid; b[8] = 2; return b; }(), "gguf: truncated header"},
      {"type 4", one_tensor(4, {32}, 0), "gguf: unsupported type for t"},
      {"type 31", one_tensor(31, {32}, 0), "gguf: unsupported type for t"},
      {"data cut", cut(valid, 1), "gguf: tensor past EOF: t"},
      {"offset past end", one_tensor(gguf::kTypeF32, {1}, 1u << 20), "gguf: tensor past EOF: t"},
      {"offset wraps", one_tensor(gguf::kTypeF32, {1}, kMax - 8), "gguf: tensor past EOF: t"},
      {"element count wraps", one_tensor(gguf::kTypeF32, {1ull << 32, 1ull << 32, 2}, 0), "gguf: tensor past EOF: t"},
      {"byte size wraps", one_tensor(gguf::kTypeF64, {1ull << 62}, 0), "gguf: tensor past EOF: t"},
      {"count wraps to a small product", one_tensor(gguf::kTypeF32, {1ull << 63, 2, 1, 1}, 0), "gguf: tensor past EOF: t"},
      {"alignment near 2^63",
       [] {
         GgufWriter w;
         // The header end rounds up to 2^63 - 1, far beyond the file. The tensor has no elements,
         // so only its start position can cause the refusal.
         w.add_u64("general.alignment", (1ull << 63) - 1);
         w.add_tensor_desc("t", gguf::kTypeF32, {0}, 0);
         return w.build();
       }(),
       "gguf: tensor past EOF: t"},
      // All descriptions are read before any is checked: the cut second one wins.
      {"checks after reading",
       [&] {
         GgufWriter w;
         w.add_tensor_desc("bad", 4, {32}, 0);
         w.add_tensor_desc("t", gguf::kTypeF32, {1}, 0);
         // Takes 3 bytes off the second description's trailing 8-byte offset.
         return cut(w.build(), 3);
       }(),
       "gguf: truncated header"},
  };
  for (const auto& c : cases) {
    const std::string p = dir.write("bad.gguf", c.bytes);
    std::string expect = c.expect;
    if (auto at = expect.find('@'); at != std::string::npos) expect.replace(at, 1, p);
    EXPECT_EQ(error_of([&] { gguf::File f(p); }), expect) << c.what;
  }
  EXPECT_EQ(error_of([&] { gguf::File f(dir.file("absent.gguf")); }), "gguf: stat " + dir.file("absent.gguf"));
  // A directory passes the stat step, so its refusal carries the "map" text, like the empty
  // file's.
  std::filesystem::create_directory(dir.file("folder.gguf"));
  EXPECT_EQ(error_of([&] { gguf::File f(dir.file("folder.gguf")); }), "gguf: map " + dir.file("folder.gguf"));
}

TEST(GgufReader, DuplicateWithinShardAndZeroSizedData) {
  TempDir dir;
  GgufWriter w;
  w.add_tensor("x", gguf::kTypeF32, {2});
  w.add_tensor("x", gguf::kTypeF32, {2});
  EXPECT_EQ(error_of([&] { gguf::File f(dir.write("d.gguf", w.build())); }), "gguf: duplicate x");
  // A tensor of no bytes may sit exactly at the end of the file.
  GgufWriter z;
  z.add_tensor_desc("z", gguf::kTypeF32, {0}, 0);
  std::vector<uint8_t> b = z.build();
  // Moves the end of the descriptions up to the default alignment of 32, for example 57 to 64.
  // Padding the file to that size makes the data start equal the file size, the last position
  // allowed for a tensor of no bytes.
  const uint64_t align_end = (b.size() + 31) / 32 * 32;
  b.resize(size_t(align_end), 0);
  gguf::File f(dir.write("z.gguf", b));
  EXPECT_EQ(f.tensor("z").offset, align_end);
  EXPECT_EQ(f.tensor("z").nbytes, 0u);
}
