// PLE rows on the host: the row hash and its checks, fetching rows from the
// mapping or the table file, and row decoding on the host and the device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hc_test_util.h"
#include "mini_model.h"
#include "model/ple.h"
#include "weights/formats.h"
#include "weights/gguf_dequant.h"

using namespace tolvex;
using namespace hctest;

namespace {

constexpr int64_t kPad = 248044;

// An n-gram table held in memory: fp8 rows of W values (then the scale) or
// IQ4_NL rows, with random bytes.
struct Table {
  std::vector<uint8_t> bytes;
  TensorInfo info;
  PleTable ple;
  Table(int64_t rows, int W, bool iq4nl, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint64_t rb = iq4nl ? uint64_t(W) / 32 * 18 : uint64_t(W);
    bytes.resize(uint64_t(rows) * rb + (iq4nl ? 0 : 4));
    for (auto& b : bytes) b = uint8_t(rng());
    if (iq4nl) {
      // Finite block scales (f16 exponents below 31).
      for (uint64_t blk = 0; blk < uint64_t(rows) * (W / 32); ++blk) bytes[blk * 18 + 1] &= 0x3B;
    } else {
      const float scale = 0.0371f;
      std::memcpy(bytes.data() + uint64_t(rows) * W, &scale, 4);
      ple.scale = scale;
    }
    info.name = "layers.1.ple.ngram_embedding.weight";
    info.dtype = iq4nl ? kDtypeIq4nl : kDtypeFp8;
    info.ndim = 2;
    info.dims[0] = uint64_t(rows);
    info.dims[1] = uint64_t(W);
    info.data = bytes.data();
    info.nbytes = bytes.size();
    ple.table = &info;
    ple.iq4nl = iq4nl;
    ple.mult[0] = 3;
    ple.mult[1] = 5;
    ple.mult[2] = 7;
    for (int j = 0; j < 16; ++j) {
      ple.mod[j] = 7 + j;
      ple.off[j] = 15 * j;
    }
  }
};

ModelHparams mini() { return tools::mini_default_hparams(); }

// The hash written another way: the product in 128 bits cut to its low 64,
// the remainder from the magnitude with the dividend's sign.
int64_t ref_row(const PleTable& p, int j, int64_t t0, int64_t t1, int64_t t2) {
  auto mul = [](int64_t a, int64_t b) {
    const unsigned __int128 prod = (unsigned __int128)(__int128(a) * __int128(b));
    return int64_t(uint64_t(prod));
  };
  int64_t v = mul(p.mult[0], t0) ^ mul(p.mult[1], t1);
  if (j >= 8) v ^= mul(p.mult[2], t2);
  const uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  const int64_t r = int64_t(mag % uint64_t(p.mod[j]));
  return (v < 0 ? -r : r) + p.off[j];
}

std::vector<int64_t> rows_of(const PleRowSource& src, int64_t t0, int64_t t1, int64_t t2) {
  std::vector<int64_t> r(size_t(src.heads));
  ple_token_rows(src, t0, t1, t2, r.data());
  return r;
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// ---- hash ----------------------------------------------------------------------

TEST(PleHash, WorkedExample) {
  Table t(512, 32, false, 1);
  t.ple.mod[0] = 7;
  t.ple.off[0] = 0;
  t.ple.mod[8] = 7;
  t.ple.off[8] = 100;
  const PleRowSource src = ple_row_source(t.ple, mini());
  const auto r = rows_of(src, 4, 2, 1);
  EXPECT_EQ(r[0], 6);    // 12 XOR 10 = 6
  EXPECT_EQ(r[8], 101);  // 6 XOR 7 = 1, + 100
}

// Rows against the reference for a table of token triples, including
// wrapping products that stay non-negative.
TEST(PleHash, CasesMatchReference) {
  Table t(1024, 32, false, 2);
  for (int j = 0; j < 16; ++j) {
    t.ple.mod[j] = 61 - j;
    t.ple.off[j] = 60 * j;
  }
  struct Case {
    int64_t m0, m1, m2, t0, t1, t2;
  };
  const Case cases[] = {
      {3, 5, 7, 4, 2, 1},
      {1000003, 999331, 12345, 248043, kPad, kPad},
      {1000003, 999331, 12345, 17, 248319, kPad},
      // 0x4000000000000001 · 4 wraps to 4; 2^62 · 4 wraps to 0.
      {0x4000000000000001LL, 5, 7, 4, 9, 3},
      {int64_t(1) << 62, 5, 0x7FFFFFFFFFFFFFFFLL, 4, 11, 0},
      {0, 0, 0, 123, 456, 789},
  };
  for (const Case& c : cases) {
    t.ple.mult[0] = c.m0;
    t.ple.mult[1] = c.m1;
    t.ple.mult[2] = c.m2;
    const PleRowSource src = ple_row_source(t.ple, mini());
    const auto r = rows_of(src, c.t0, c.t1, c.t2);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(r[j], ref_row(t.ple, j, c.t0, c.t1, c.t2)) << "head " << j << " t0 " << c.t0;
  }
  // The wrapped product is used: head 0 of the fourth case hashes 4 XOR 45.
  t.ple.mult[0] = 0x4000000000000001LL;
  t.ple.mult[1] = 5;
  EXPECT_EQ(rows_of(ple_row_source(t.ple, mini()), 4, 9, 3)[0], (4 ^ 45) % 61);
}

// History entries before position 0 are the pad token; a chunk takes its two
// predecessors from prev1 and prev2.
TEST(PleHash, HistoryAndChunkPredecessors) {
  Table t(1024, 32, false, 3);
  const PleRowSource src = ple_row_source(t.ple, mini());
  const int J = src.heads;
  auto hist_rows = [&](const std::vector<int64_t>& h, size_t i) {
    std::vector<int64_t> r(static_cast<size_t>(J));
    ple_history_rows(src, h.data(), i, r.data());
    return r;
  };
  const std::vector<int64_t> h = {41, 42, 43, 44};
  EXPECT_EQ(hist_rows(h, 0), rows_of(src, 41, kPad, kPad));
  EXPECT_EQ(hist_rows(h, 1), rows_of(src, 42, 41, kPad));
  EXPECT_EQ(hist_rows(h, 3), rows_of(src, 44, 43, 42));

  int64_t p1 = 0, p2 = 0;
  ple_chunk_prev(h.data(), 0, kPad, p1, p2);
  EXPECT_EQ(p1, kPad);
  EXPECT_EQ(p2, kPad);
  ple_chunk_prev(h.data(), 1, kPad, p1, p2);
  EXPECT_EQ(p1, 41);
  EXPECT_EQ(p2, kPad);
  ple_chunk_prev(h.data(), 4, kPad, p1, p2);
  EXPECT_EQ(p1, 44);
  EXPECT_EQ(p2, 43);

  const std::vector<int32_t> chunk = {50, 51, 52};
  std::vector<int64_t> rows(chunk.size() * J, -1);
  ple_chunk_rows(src, chunk.data(), 3, 44, 43, 0, 3, rows.data());
  auto at = [&](int t) { return std::vector<int64_t>(rows.begin() + t * J, rows.begin() + (t + 1) * J); };
  EXPECT_EQ(at(0), rows_of(src, 50, 44, 43));
  EXPECT_EQ(at(1), rows_of(src, 51, 50, 44));
  EXPECT_EQ(at(2), rows_of(src, 52, 51, 50));
  // A range fills only its own tokens.
  std::vector<int64_t> part(chunk.size() * J, -1);
  ple_chunk_rows(src, chunk.data(), 3, 44, 43, 1, 2, part.data());
  EXPECT_EQ(part[0], -1);
  EXPECT_EQ(std::vector<int64_t>(part.begin() + J, part.begin() + 2 * J), at(1));
  EXPECT_EQ(part[2 * J], -1);
}

// A chunk hashes its tokens as the one-token path hashes the same positions of
// the whole history, whatever precedes it (nothing, one token, several).
TEST(PleHash, ChunkRowsEqualHistoryRows) {
  Table t(1024, 32, false, 13);
  const PleRowSource src = ple_row_source(t.ple, mini());
  const int J = src.heads;
  const std::vector<int32_t> chunk = {60, 61, 62, 63};
  for (const std::vector<int64_t>& before :
       {std::vector<int64_t>{}, std::vector<int64_t>{9}, std::vector<int64_t>{7, 8, 9}}) {
    SCOPED_TRACE(before.size());
    const int P = int(chunk.size());
    std::vector<int64_t> rows(size_t(P) * J);
    std::vector<uint8_t> raw(size_t(P) * J * src.row_bytes);
    ple_chunk_prepare(src, nullptr, chunk.data(), P, before.data(), before.size(), rows.data(), raw.data());
    std::vector<int64_t> whole = before;
    whole.insert(whole.end(), chunk.begin(), chunk.end());
    for (int k = 0; k < P; ++k) {
      std::vector<int64_t> want(static_cast<size_t>(J));
      ple_history_rows(src, whole.data(), before.size() + size_t(k), want.data());
      EXPECT_EQ(std::vector<int64_t>(rows.begin() + k * J, rows.begin() + (k + 1) * J), want) << k;
      for (int j = 0; j < J; ++j)
        ASSERT_EQ(std::memcmp(raw.data() + (size_t(k) * J + j) * src.row_bytes,
                              t.bytes.data() + want[j] * src.row_bytes, src.row_bytes),
                  0);
    }
  }
}

// The bigram heads ignore the token two back.
TEST(PleHash, BigramHeadsIgnoreTheThirdToken) {
  Table t(1024, 32, false, 4);
  t.ple.mult[2] = 1000003;
  const PleRowSource src = ple_row_source(t.ple, mini());
  const auto a = rows_of(src, 10, 20, 30), b = rows_of(src, 10, 20, 31);
  int changed = 0;
  for (int j = 0; j < 16; ++j) {
    if (j < 8)
      EXPECT_EQ(a[j], b[j]) << j;
    else
      changed += a[j] != b[j];
  }
  EXPECT_GT(changed, 0);
}

// Parameters that would let a row fall outside the table are refused when the
// source is set up.
TEST(PleHash, RefusesBadParameters) {
  struct Case {
    const char* what;
    void (*edit)(Table&, ModelHparams&);
    const char* error;
  };
  const Case cases[] = {
      {"no table", [](Table& t, ModelHparams&) { t.ple.table = nullptr; }, "no table"},
      {"17 heads", [](Table&, ModelHparams& hp) { hp.ple_heads = 17; }, "17 heads"},
      {"rows of another width",
       [](Table& t, ModelHparams&) {
         t.info.dims[1] = 16;
         t.info.dims[0] = 2048;
       },
       "rows of 16 values, 32 expected"},
      {"short table", [](Table& t, ModelHparams&) { t.info.nbytes = 1000; }, "bytes hold fewer than"},
      {"empty head", [](Table& t, ModelHparams&) { t.ple.mod[3] = 0; }, "head 3 has 0 rows"},
      {"negative head", [](Table& t, ModelHparams&) { t.ple.mod[15] = -2; }, "head 15 has -2 rows"},
      {"negative offset", [](Table& t, ModelHparams&) { t.ple.off[0] = -1; }, "head 0 (offset -1"},
      {"head past the end", [](Table& t, ModelHparams&) { t.ple.off[9] = 1020; }, "reaches past the table's 1024"},
      {"offset past the end", [](Table& t, ModelHparams&) { t.ple.off[9] = 5000; }, "head 9 (offset 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(1024, 32, false, 5);
    ModelHparams hp = mini();
    c.edit(t, hp);
    const std::string e = error_of([&] { (void)ple_row_source(t.ple, hp); });
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  // A head ending exactly at the last row is fine.
  Table t(1024, 32, false, 5);
  t.ple.off[15] = 1024 - t.ple.mod[15];
  EXPECT_EQ(error_of([&] { (void)ple_row_source(t.ple, mini()); }), "");
}

// A row outside its head's range is an error, never a read before the table:
// negative tokens, products that wrap to negative values and negative
// multipliers all give a negative remainder.
TEST(PleHash, RefusesRowsOutsideTheirHead) {
  struct Case {
    int64_t m0, m1, t0, t1;
    int head;
  };
  const Case cases[] = {
      {3, 5, -5, 2, 0},                    // a negative token id
      {int64_t(1) << 62, 5, 2, 4, 0},      // 2^63 wraps to the smallest value
      {-7, 5, 4, 2, 0},                    // a negative multiplier
      {3, 0x2000000000000000LL, 4, 4, 0},  // the second product wraps negative
  };
  for (const Case& c : cases) {
    Table t(1024, 32, false, 6);
    t.ple.mult[0] = c.m0;
    t.ple.mult[1] = c.m1;
    const PleRowSource src = ple_row_source(t.ple, mini());
    const std::string e = error_of([&] { (void)rows_of(src, c.t0, c.t1, 1); });
    EXPECT_NE(e.find("PLE row hash: head " + std::to_string(c.head) + " of tokens (" + std::to_string(c.t0)),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("outside [" + std::to_string(t.ple.off[c.head])), std::string::npos) << e;
  }
  // A chunk token is sign-extended: -1 is a negative id.
  Table t(1024, 32, false, 7);
  const PleRowSource src = ple_row_source(t.ple, mini());
  const std::vector<int32_t> chunk = {5, -1};
  std::vector<int64_t> rows(2 * 16);
  EXPECT_NE(error_of([&] { ple_chunk_rows(src, chunk.data(), 2, 3, 2, 0, 2, rows.data()); }).find("of tokens (-1"),
            std::string::npos);
  // The one-token path refuses before it reads anything.
  const std::vector<int64_t> hist = {-3};
  std::vector<float> out(512);
  EXPECT_NE(error_of([&] { ple_rows_token(src, nullptr, hist.data(), 0, out.data()); }).find("PLE row hash"),
            std::string::npos);
}

// ---- decoding --------------------------------------------------------------------

// Host rows against the container's fp8 decoder and the GGUF IQ4_NL row
// decoder; the device kernels against the host rows. All bit for bit.
TEST(PleDecode, HostAndDeviceMatchTheFormatDecoders) {
  const ModelHparams hp = mini();
  const int W = hp.ple_width(), J = hp.ple_heads;
  for (bool iq : {false, true}) {
    SCOPED_TRACE(iq ? "iq4nl" : "fp8");
    const int64_t NG = 300;
    Table t(NG, W, iq, 8);
    const PleRowSource src = ple_row_source(t.ple, hp);
    EXPECT_EQ(src.row_bytes, iq ? uint64_t(W / 32 * 18) : uint64_t(W));
    // Every row of the table through the host row decoder.
    std::vector<float> host(size_t(NG) * W), want(size_t(NG) * W);
    for (int64_t r = 0; r < NG; ++r) ple_decode_row(src, t.bytes.data() + r * src.row_bytes, host.data() + r * W);
    if (iq)
      for (int64_t r = 0; r < NG; ++r)
        dequant_row(20, t.bytes.data() + r * src.row_bytes, want.data() + r * W, uint64_t(W));
    else
      dequant_f32(t.info, want.data());
    ASSERT_EQ(std::memcmp(host.data(), want.data(), host.size() * 4), 0);

    // A chunk's raw rows (token-major) to f32 on the device.
    const int P = 7;
    const std::vector<int32_t> toks = {1, 2, 3, 4, 5, 6, 7};
    std::vector<int64_t> rows(size_t(P) * J);
    Dev<uint8_t> raw(size_t(P) * J * src.row_bytes);
    ple_chunk_fill(src, nullptr, toks.data(), P, kPad, kPad, 0, P, rows.data(), raw);
    Dev<float> eb(size_t(P) * hp.hidden);
    ple_rows_dequant(nullptr, hp, raw, eb, P, iq, t.ple.scale);
    const auto got = eb.get();
    for (int k = 0; k < P * J; ++k)
      ASSERT_EQ(std::memcmp(got.data() + size_t(k) * W, host.data() + rows[k] * W, size_t(W) * 4), 0) << k;
  }
}

// ---- the table file ----------------------------------------------------------------

// The table written to a file after some other bytes, as it sits in a container.
struct TableFile {
  std::string path;
  int64_t offset = 777;
  os::File file;
  explicit TableFile(const Table& t, const std::string& name) {
    auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "model_test";
    std::filesystem::create_directories(dir);
    path = (dir / name).string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::vector<char> pre(size_t(offset), 'x');
    f.write(pre.data(), std::streamsize(pre.size()));
    f.write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
    f.close();
    EXPECT_TRUE(os::open_read(path, os::ReadMode::random_access, file));
  }
};

// The one-token input: the same from the mapping and from the file, and equal
// to the decoded rows of the hashed history entry.
TEST(PleFile, TokenRowsFromFileAndMapping) {
  const ModelHparams hp = mini();
  const int W = hp.ple_width(), J = hp.ple_heads;
  Table t(600, W, false, 9);
  TableFile tf(t, "ple_token_rows.bin");
  const PleRowSource mem = ple_row_source(t.ple, hp);
  const PleRowSource disk = ple_row_source(t.ple, hp, &tf.file, tf.offset);
  ASSERT_NE(disk.file, nullptr);
  PleReader reader;
  const std::vector<int64_t> hist = {11, 12, 13, 14, 15};
  for (size_t i = 0; i < hist.size(); ++i) {
    std::vector<float> a(size_t(hp.hidden)), b(size_t(hp.hidden), -1.0f), want(size_t(hp.hidden));
    ple_rows_token(mem, nullptr, hist.data(), i, a.data());
    ple_rows_token(disk, &reader, hist.data(), i, b.data());
    std::vector<int64_t> rows(static_cast<size_t>(J));
    ple_history_rows(mem, hist.data(), i, rows.data());
    for (int j = 0; j < J; ++j) ple_decode_row(mem, t.bytes.data() + rows[j] * W, want.data() + size_t(j) * W);
    EXPECT_EQ(std::memcmp(a.data(), want.data(), a.size() * 4), 0) << i;
    EXPECT_EQ(std::memcmp(b.data(), want.data(), b.size() * 4), 0) << i;
  }
  // An IQ4_NL table is never read through the file.
  Table q(600, W, true, 10);
  EXPECT_EQ(ple_row_source(q.ple, hp, &tf.file, tf.offset).file, nullptr);
}

// Chunk rows as the prefetch workers fetch them: each of 16 threads fills its
// own token range at once, each with its own reader, and a single reader
// takes more rows than it keeps in flight. Every layout equals the mapping's.
TEST(PleFile, ChunkRowsConcurrentReaders) {
  const ModelHparams hp = mini();
  const int W = hp.ple_width(), J = hp.ple_heads;
  Table t(900, W, false, 11);
  for (int j = 0; j < 16; ++j) {
    t.ple.mod[j] = 50 + j;
    t.ple.off[j] = 55 * j;
  }
  t.ple.mult[0] = 1000003;
  t.ple.mult[1] = 77777;
  t.ple.mult[2] = 4242;
  TableFile tf(t, "ple_chunk_rows.bin");
  const PleRowSource mem = ple_row_source(t.ple, hp);
  const PleRowSource disk = ple_row_source(t.ple, hp, &tf.file, tf.offset);
  for (int P : {1, 5, 40, 77}) {
    SCOPED_TRACE(P);
    std::vector<int32_t> toks(static_cast<size_t>(P));
    for (int i = 0; i < P; ++i) toks[i] = 1000 + 37 * i;
    const size_t bytes = size_t(P) * J * W;
    std::vector<int64_t> rows_m(size_t(P) * J), rows_d(size_t(P) * J), rows_1(size_t(P) * J);
    std::vector<uint8_t> want(bytes), got(bytes, 0), one(bytes, 0);
    ple_chunk_fill(mem, nullptr, toks.data(), P, 7, 8, 0, P, rows_m.data(), want.data());
    // One reader for the whole chunk: 16·P rows, more than 512 for P = 40.
    {
      PleReader reader;
      ple_chunk_fill(disk, &reader, toks.data(), P, 7, 8, 0, P, rows_1.data(), one.data());
    }
    // Sixteen workers: worker w owns tokens [w·P/16, (w+1)·P/16).
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w)
      workers.emplace_back([&, w] {
        PleReader reader;
        const int b = int(int64_t(w) * P / 16), e = int(int64_t(w + 1) * P / 16);
        ple_chunk_fill(disk, &reader, toks.data(), P, 7, 8, b, e, rows_d.data(), got.data());
      });
    for (auto& th : workers) th.join();
    EXPECT_EQ(rows_d, rows_m);
    EXPECT_EQ(rows_1, rows_m);
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(one == want);
  }
}

// A read that comes back short ends the process with the reader's message.
TEST(PleFileDeathTest, ShortReadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ModelHparams hp = mini();
  Table t(300, hp.ple_width(), false, 12);
  TableFile tf(t, "ple_short.bin");
  std::error_code ec;
  std::filesystem::resize_file(tf.path, uint64_t(tf.offset) + 10, ec);  // the rows are gone
  ASSERT_FALSE(ec);
  const PleRowSource disk = ple_row_source(t.ple, hp, &tf.file, tf.offset);
  const std::vector<int64_t> hist = {3};
  EXPECT_DEATH(
      {
        PleReader reader;
        std::vector<float> out(size_t(hp.hidden));
        ple_rows_token(disk, &reader, hist.data(), 0, out.data());
      },
      "ple_win: read completion failed \\(row=0, got=");
}

}  // namespace
