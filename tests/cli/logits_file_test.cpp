// The llama.cpp logits file: stored rows against hand computations, the
// comparison of a row with itself and with another distribution, and the
// refusals of damaged or hostile files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "../fifo_guard.h"
#include "../kernel_setting.h"
#include "cli/eval.h"
#include "cli/logits_file.h"
#include "fake_engine.h"

namespace {

float f32_at(const std::vector<uint16_t>& row, int word) {
  float v;
  std::memcpy(&v, row.data() + word, 4);
  return v;
}

// Raw little-endian writer for hand-made files.
struct Bytes {
  std::string b;
  void raw(const void* p, size_t n) { b.append(static_cast<const char*>(p), n); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u16s(const std::vector<uint16_t>& v) { raw(v.data(), v.size() * 2); }
  void save(const std::string& path) const { std::ofstream(path, std::ios::binary).write(b.data(), b.size()); }
};

}  // namespace

TEST(LogitsFile, Geometry) {
  EXPECT_EQ(tolvex::logits_row_words(248320), 248320 + 4);
  EXPECT_EQ(tolvex::logits_row_words(7), 8 + 4);  // one padding word
  EXPECT_EQ(tolvex::logits_first_row(512), 256);
  EXPECT_EQ(tolvex::logits_rows_per_chunk(512), 255);  // positions 256 .. 510
  EXPECT_EQ(tolvex::logits_rows_per_chunk(16), 7);
}

// Odd vocabulary: x = {0, 1, -20}. hi = 1, lo = max(1 - 16, -20) = -15, so
// scale = 16 / 65535 and q = round((x - lo) / scale): 0 -> 15 * 65535 / 16 =
// 61439.06 -> 61439, 1 -> 65535, -20 (below lo) -> 0, then one padding word.
// L = ln(1 + e^-1 + e^-21); min_log_prob = lo - hi - L; NLL of id 0 = 1 + L.
TEST(LogitsFile, EncodeOddVocabularyByHand) {
  const float x[3] = {0.0f, 1.0f, -20.0f};
  std::vector<uint16_t> row(size_t(tolvex::logits_row_words(3)), 0xFFFF);
  ASSERT_EQ(row.size(), 8u);
  const double nll = tolvex::logits_row_encode(x, 3, 0, row.data());
  const double L = std::log(1.0 + std::exp(-1.0) + std::exp(-21.0));
  EXPECT_FLOAT_EQ(f32_at(row, 0), 16.0f / 65535.0f);
  EXPECT_FLOAT_EQ(f32_at(row, 2), float(-16.0 - L));
  EXPECT_EQ(row[4], 61439);
  EXPECT_EQ(row[5], 65535);
  EXPECT_EQ(row[6], 0);
  EXPECT_EQ(row[7], 0);  // padding
  EXPECT_NEAR(nll, 1.0 + L, 1e-6);
  // Decoded log-probabilities within one step of the stored grid.
  std::vector<float> lp(3);
  tolvex::logits_row_decode(row.data(), 3, lp.data());
  EXPECT_NEAR(lp[0], 0.0 - 1.0 - L, 16.0 / 65535);
  EXPECT_NEAR(lp[1], 1.0 - 1.0 - L, 16.0 / 65535);
  EXPECT_FLOAT_EQ(lp[2], float(-16.0 - L));  // at or below min_log_prob
}

// All logits equal: scale 0, every stored value 0, and min_log_prob is the
// uniform log-probability.
TEST(LogitsFile, EncodeScaleZero) {
  const float x[5] = {2, 2, 2, 2, 2};
  std::vector<uint16_t> row(size_t(tolvex::logits_row_words(5)), 0xFFFF);
  const double nll = tolvex::logits_row_encode(x, 5, 3, row.data());
  EXPECT_EQ(f32_at(row, 0), 0.0f);
  EXPECT_NEAR(f32_at(row, 2), -std::log(5.0), 1e-6);
  for (int i = 4; i < 10; ++i) EXPECT_EQ(row[i], 0) << i;
  EXPECT_NEAR(nll, std::log(5.0), 1e-6);
}

// A range of 65535 / 4096 makes the scale exactly 2^-12, so (x - lo) / scale
// lands on halves: 2.5 rounds to 2 and 3.5 to 4 (ties to even).
TEST(LogitsFile, EncodeRoundsTiesToEven) {
  const float x[4] = {0.0f, 65535.0f / 4096.0f, 2.5f / 4096.0f, 3.5f / 4096.0f};
  std::vector<uint16_t> row(size_t(tolvex::logits_row_words(4)));
  tolvex::logits_row_encode(x, 4, 1, row.data());
  EXPECT_EQ(f32_at(row, 0), 0x1p-12f);
  EXPECT_EQ(row[4], 0);
  EXPECT_EQ(row[5], 65535);
  EXPECT_EQ(row[6], 2);
  EXPECT_EQ(row[7], 4);
}

TEST(LogitsFile, CompareRow) {
  // Two distributions over 9 ids; the row of y is stored and compared with x.
  const int V = 9;
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.0f, -3.0f, 1.5f, 0.25f, -0.5f, 1.0f};
  const std::vector<float> y = {0.0f, -0.5f, 1.0f, 0.5f, -2.0f, 2.5f, 0.0f, -1.0f, 0.75f};
  std::vector<uint16_t> row(size_t(tolvex::logits_row_words(V)));
  tolvex::logits_row_encode(y.data(), V, 2, row.data());

  auto logp = [&](const std::vector<float>& z) {
    double m = *std::max_element(z.begin(), z.end()), s = 0;
    for (float v : z) s += std::exp(v - m);
    std::vector<double> out;
    for (float v : z) out.push_back(v - m - std::log(s));
    return out;
  };
  const auto px = logp(x), py = logp(y);
  double kld = 0;
  for (int i = 0; i < V; ++i) kld += std::exp(py[i]) * (py[i] - px[i]);

  const tolvex::KldRowStats r = tolvex::kld_compare_row(x.data(), row.data(), V, 2);
  // The stored row carries an error of up to half a step (16 / 65535 / 2) per
  // log-probability; the sums here stay well inside 1e-3.
  EXPECT_NEAR(r.kld, kld, 1e-3);
  EXPECT_NEAR(r.nll_model, -px[2], 1e-5);
  EXPECT_NEAR(r.nll_base, -py[2], 1e-3);
  EXPECT_NEAR(r.dp, std::exp(px[2]) - std::exp(py[2]), 1e-3);
  EXPECT_EQ(r.same_top, 0);  // x peaks at id 2, y at id 5

  const tolvex::KldRowStats self = tolvex::kld_compare_row(y.data(), row.data(), V, 5);
  // Within the half-step error of the stored values (8 / 65535).
  EXPECT_NEAR(self.kld, 0.0, 1.3e-4);
  EXPECT_EQ(self.same_top, 1);
  EXPECT_NEAR(self.nll_model, self.nll_base, 1e-3);
}

TEST(LogitsFile, WriteThenRead) {
  const std::string dir = clitest::temp_dir("write_read");
  const std::string path = dir + "/a.kld";
  const int V = 5;
  const tolvex::LogitsHeader h{16, V, 2};
  std::vector<int32_t> toks(32);
  for (int i = 0; i < 32; ++i) toks[i] = i % V;
  std::vector<uint16_t> rows(size_t(2 * 7 * tolvex::logits_row_words(V)));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint16_t(i * 7);
  tolvex::LogitsFileWriter w;
  ASSERT_TRUE(w.create(path));
  w.write_header(h, toks.data(), toks.size());
  w.write_rows(rows.data(), rows.size());
  ASSERT_TRUE(w.close());
  EXPECT_EQ(std::filesystem::file_size(path), size_t(20 + 32 * 4 + rows.size() * 2));

  tolvex::LogitsFileReader r;
  std::string message;
  ASSERT_EQ(r.open(path, V, message), 0) << message;
  EXPECT_EQ(r.header().n_ctx, 16u);
  EXPECT_EQ(r.header().n_vocab, V);
  EXPECT_EQ(r.header().n_chunk, 2);
  EXPECT_EQ(r.tokens(), toks);
  std::vector<uint16_t> back(rows.size());
  ASSERT_TRUE(r.read_rows(back.data(), back.size()));
  EXPECT_EQ(back, rows);
  EXPECT_FALSE(r.read_rows(back.data(), 1));
}

TEST(LogitsFile, HeaderRefusals) {
  const std::string dir = clitest::temp_dir("refusals");
  auto header = [](const char* magic, uint32_t n_ctx, int32_t n_vocab, int32_t n_chunk) {
    Bytes b;
    b.raw(magic, 8);
    b.u32(n_ctx);
    b.i32(n_vocab);
    b.i32(n_chunk);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string message;  // "%s" stands for the path
  };
  Bytes short_header;
  short_header.raw("_logits_", 8);
  short_header.u32(16);
  Bytes full = header("_logits_", 16, 8, 2);
  for (int i = 0; i < 32; ++i) full.i32(i % 8);
  Bytes short_tokens = header("_logits_", 16, 8, 2);
  for (int i = 0; i < 31; ++i) short_tokens.i32(1);
  const Case cases[] = {
      {"short header", short_header, "kld: %s is not a llama.cpp logits file\n"},
      {"bad magic", header("_logitz_", 16, 8, 1), "kld: %s is not a llama.cpp logits file\n"},
      {"empty", Bytes{}, "kld: %s is not a llama.cpp logits file\n"},
      {"other vocabulary", header("_logits_", 16, 7, 1), "kld: base n_vocab 7 != model 8\n"},
      {"token block one id short", short_tokens, "kld: truncated token block in %s\n"},
      // A header promising 16 GiB of ids in a 20-byte file: refused from the
      // size, nothing allocated.
      {"hostile counts", header("_logits_", 0xFFFFFFFFu, 8, 0x7FFFFFFF), "kld: truncated token block in %s\n"},
      {"full", full, ""},
      // No chunks: an empty token block (the chunk count is refused later).
      {"no chunks", header("_logits_", 16, 8, -3), ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/f" + std::to_string(k++) + ".kld";
    c.file.save(path);
    tolvex::LogitsFileReader r;
    std::string message;
    std::string expected = c.message;
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(r.open(path, 8, message), expected.empty() ? 0 : 2);
    EXPECT_EQ(message, expected);
  }
  tolvex::LogitsFileReader r;
  std::string message;
  // A file that is not there is said to be missing; one that cannot be read
  // gets the system's reason.
  EXPECT_EQ(r.open(dir + "/missing.kld", 8, message), 2);
  EXPECT_EQ(message, "kld: " + dir + "/missing.kld does not exist\n");
  EXPECT_EQ(tolvex::logits_file_precheck(dir + "/missing.kld", message), 2);
  EXPECT_EQ(message, "kld: " + dir + "/missing.kld does not exist\n");
  EXPECT_EQ(r.open(dir + "/f0.kld/x", 8, message), 2);
  EXPECT_EQ(message, "kld: " + dir + "/f0.kld/x cannot be read: Not a directory\n");
}

// A base file that is no regular file is refused at once with the true
// reason, by the check before loading and by the reader alike: a FIFO (which
// would hold the open until a writer came), a pipe behind a /proc/self/fd
// link as a shell's <(...) gives (its header would be read once and be gone
// for the comparison), a device, a folder.
TEST(LogitsFile, BaseThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string dir = clitest::temp_dir("base_special");
  const std::string fifo = dir + "/base.fifo";
  // A pipe holding a valid header and token block, its writing end closed:
  // read as a stream it would pass for a logits file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Bytes header;
  header.raw("_logits_", 8);
  header.u32(16);
  header.i32(8);
  header.i32(1);
  for (int i = 0; i < 16; ++i) header.i32(1);
  ASSERT_EQ(::write(fds[1], header.b.data(), header.b.size()), ssize_t(header.b.size()));
  ::close(fds[1]);
  const std::string proc_pipe = "/proc/self/fd/" + std::to_string(fds[0]);
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {fifo, "kld: " + fifo + " cannot be read: it is a pipe, not a regular file\n"},
      {proc_pipe, "kld: " + proc_pipe + " cannot be read: it leads to a pipe, not a regular file\n"},
      {"/dev/zero", "kld: /dev/zero cannot be read: it is a device, not a regular file\n"},
      {dir, "kld: " + dir + " cannot be read: Is a directory\n"},
  };
  for (const Case& c : cases) {
    for (const bool precheck : {true, false}) {
      SCOPED_TRACE(c.path + (precheck ? " (check before loading)" : " (reader)"));
      // A guard of its own for every attempt: one that had to be released
      // could not keep a later open from waiting.
      fifo_guard::Fifo guard(fifo);
      std::string message;
      int status = 0;
      EXPECT_TRUE(guard.run([&] {
        tolvex::LogitsFileReader r;
        status = precheck ? tolvex::logits_file_precheck(c.path, message) : r.open(c.path, 8, message);
      }));
      EXPECT_EQ(status, 2);
      EXPECT_EQ(message, c.message);
    }
  }
  ::close(fds[0]);
}

// The temporary files of saves to `path` (its name, a dot, six letters,
// ".partial") in its folder.
std::vector<std::string> partial_files(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string stem = p.filename().string() + ".";
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.size() == stem.size() + 6 + 8 && name.compare(0, stem.size(), stem) == 0 &&
        name.compare(name.size() - 8, 8, ".partial") == 0)
      found.push_back(e.path().string());
  }
  return found;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The save file appears under its name only once complete: while it is being
// written (or when the run stops on an error) the name keeps what it held.
// Meanwhile it has no name at all (an unnamed file), or its temporary name
// (on a file system without unnamed files); either way none is left.
TEST(LogitsFile, SaveIsRenamedWhenComplete) {
  const std::string dir = clitest::temp_dir("save_rename");
  const std::string path = dir + "/out.kld";
  const tolvex::LogitsHeader h{4, 3, 1};
  const std::vector<int32_t> toks = {0, 1, 2, 0};
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed until final" : "named from the start");
    const clitest::SaveFiles way(unnamed);
    { std::ofstream(path) << "earlier"; }
    {
      tolvex::LogitsFileWriter w;
      ASSERT_TRUE(w.create(path));
      w.write_header(h, toks.data(), toks.size());
      EXPECT_EQ(partial_files(path).size(), unnamed ? 0u : 1u);
      EXPECT_EQ(std::filesystem::file_size(path), 7u);  // still the old content
      // Destroyed without close(): an error on the way.
    }
    EXPECT_TRUE(partial_files(path).empty());
    EXPECT_EQ(std::filesystem::file_size(path), 7u);
    tolvex::LogitsFileWriter w;
    ASSERT_TRUE(w.create(path));
    w.write_header(h, toks.data(), toks.size());
    ASSERT_TRUE(w.close());
    EXPECT_TRUE(partial_files(path).empty());
    EXPECT_EQ(std::filesystem::file_size(path), size_t(20 + 4 * 4));
  }
}

// Two runs saving to one path at once: each writes a file of its own, and
// every successful close leaves the path holding that run's file whole,
// never the other's data nor a mixture. A temporary file another run left
// under the old fixed name is not touched.
TEST(LogitsFile, ConcurrentSavesToOnePathNeverMix) {
  const std::string dir = clitest::temp_dir("save_twice");
  const std::string path = dir + "/out.kld";
  { std::ofstream(path + ".partial") << "another run's file"; }
  const tolvex::LogitsHeader ha{16, 3, 1}, hb{16, 3, 2};
  std::vector<int32_t> ta(16, 1), tb(32, 2);
  std::vector<uint16_t> ra(size_t(7 * tolvex::logits_row_words(3)), 0xAAAA);
  std::vector<uint16_t> rb(size_t(14 * tolvex::logits_row_words(3)), 0xBBBB);
  auto file_of = [](const tolvex::LogitsHeader& h, const std::vector<int32_t>& t, const std::vector<uint16_t>& rows) {
    Bytes f;
    f.raw("_logits_", 8);
    f.u32(h.n_ctx), f.i32(h.n_vocab), f.i32(h.n_chunk);
    f.raw(t.data(), t.size() * 4);
    f.u16s(rows);
    return f.b;
  };
  const std::string want_a = file_of(ha, ta, ra), want_b = file_of(hb, tb, rb);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed until final" : "named from the start");
    const clitest::SaveFiles way(unnamed);
    std::filesystem::remove(path);
    tolvex::LogitsFileWriter a, b;
    ASSERT_TRUE(a.create(path));
    ASSERT_TRUE(b.create(path));
    EXPECT_EQ(partial_files(path).size(), unnamed ? 0u : 2u);  // one of its own each
    // Both write before either finishes: the longer run started second.
    a.write_header(ha, ta.data(), ta.size());
    b.write_header(hb, tb.data(), tb.size());
    a.write_rows(ra.data(), ra.size());
    b.write_rows(rb.data(), rb.size() / 2);
    ASSERT_TRUE(a.close());
    EXPECT_EQ(file_bytes(path), want_a);
    b.write_rows(rb.data() + rb.size() / 2, rb.size() - rb.size() / 2);
    EXPECT_EQ(file_bytes(path), want_a);  // b's rows went into b's file only
    ASSERT_TRUE(b.close());
    EXPECT_EQ(file_bytes(path), want_b);
    EXPECT_TRUE(partial_files(path).empty());
    EXPECT_EQ(file_bytes(path + ".partial"), "another run's file");
  }
}

// A save path that cannot take the file is found when the file is created,
// with the system's reason: a folder, a missing folder, a file that is not a
// regular one (a pipe of the test's own: a save that went wrong would replace
// it, so never a device of the machine).
TEST(LogitsFile, SaveThatCannotBeCreated) {
  const std::string dir = clitest::temp_dir("save_cannot");
  const std::string pipe = clitest::temp_dir("save_cannot_pipe") + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {dir, "Is a directory"},
      {".", "Is a directory"},
      {dir + "/missing/out.kld", "No such file or directory"},
      {pipe, "it is a pipe, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tolvex::LogitsFileWriter w;
    EXPECT_FALSE(w.create(c.path));
    EXPECT_EQ(w.error(), c.error);
    EXPECT_FALSE(w.close());
    std::string message;
    EXPECT_EQ(tolvex::logits_save_precheck(c.path, message), 1);
    EXPECT_EQ(message, "kld: write to " + c.path + " failed: " + c.error + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::string message;
  EXPECT_EQ(tolvex::logits_save_precheck(dir + "/fine.kld", message), 0) << message;
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

namespace {

// Writes a small complete logits file through a writer to `path`; the
// writer's error, empty on success.
std::string save_small(const std::string& path) {
  tolvex::LogitsFileWriter w;
  if (!w.create(path)) return w.error();
  const std::vector<int32_t> toks = {0, 1, 2, 0};
  w.write_header(tolvex::LogitsHeader{4, 3, 1}, toks.data(), toks.size());
  return w.close() ? "" : w.error();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A save path that is a symbolic link saves to the file the link leads to,
// written and renamed in that file's own folder, as a shell's redirection
// would: the link stays a link, and nothing is created or renamed in the
// link's folder. /proc/self/fd/N of a regular file is such a link.
TEST(LogitsFile, SaveThroughALinkWritesTheFileItLeadsTo) {
  const std::string dir = clitest::temp_dir("save_link");
  const std::string runs = dir + "/runs";
  std::filesystem::create_directories(runs);
  { std::ofstream(runs + "/x.kld") << "earlier"; }
  std::filesystem::create_symlink("runs/x.kld", dir + "/latest.kld");
  std::filesystem::create_symlink("latest.kld", dir + "/chain.kld");
  std::filesystem::create_symlink(runs + "/y.kld", dir + "/absolute.kld");
  std::filesystem::create_symlink("runs/new.kld", dir + "/dangling.kld");
  const std::vector<std::string> links = {"absolute.kld", "chain.kld", "dangling.kld", "latest.kld", "runs"};
  ASSERT_EQ(names_in(dir), links);
  const size_t saved = 20 + 4 * 4;
  struct Case {
    std::string link, target;
  };
  const Case cases[] = {
      {dir + "/latest.kld", runs + "/x.kld"},
      {dir + "/chain.kld", runs + "/x.kld"},
      {dir + "/absolute.kld", runs + "/y.kld"},
      {dir + "/dangling.kld", runs + "/new.kld"},
  };
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.link + (unnamed ? ", unnamed until final" : ", named from the start"));
      const clitest::SaveFiles way(unnamed);
      std::filesystem::remove(runs + "/x.kld");
      std::filesystem::remove(runs + "/new.kld");
      { std::ofstream(runs + "/x.kld") << "earlier"; }
      tolvex::LogitsFileWriter w;
      ASSERT_TRUE(w.create(c.link)) << w.error();
      EXPECT_EQ(names_in(dir), links);  // the temporary file is beside the target
      EXPECT_EQ(partial_files(c.target).size(), unnamed ? 0u : 1u);
      const std::vector<int32_t> toks = {0, 1, 2, 0};
      w.write_header(tolvex::LogitsHeader{4, 3, 1}, toks.data(), toks.size());
      ASSERT_TRUE(w.close()) << w.error();
      EXPECT_EQ(names_in(dir), links);
      EXPECT_TRUE(std::filesystem::is_symlink(c.link));
      EXPECT_EQ(std::filesystem::file_size(c.target), saved);
      if (c.target == runs + "/new.kld") {  // a new file: 0666 less the umask, as open gives it
        const mode_t mask = ::umask(022);
        ::umask(mask);
        struct stat st;
        ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
      }
      EXPECT_TRUE(partial_files(c.target).empty());
    }
  }

  // The name standard output (or any descriptor) has, through /proc.
  const std::string out = runs + "/stdout.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(save_small(fd_link), "");
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(out), saved);
  EXPECT_TRUE(partial_files(out).empty());
}

// A path that is or leads to a pipe or a socket is refused, saying which,
// and left as it was: a link to a FIFO of the test's own, and the /proc names
// of a pipe's and a socket pair's descriptors (never a device of the machine).
TEST(LogitsFile, SaveToALinkOfAPipeOrSocketIsRefused) {
  const std::string dir = clitest::temp_dir("save_link_pipe");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", dir + "/to-fifo");
  int pipe_fds[2], sock_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sock_fds), 0);
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {fifo, "it is a pipe, not a regular file"},
      {dir + "/to-fifo", "it leads to a pipe, not a regular file"},
      {"/proc/self/fd/" + std::to_string(pipe_fds[1]), "it leads to a pipe, not a regular file"},
      {"/proc/self/fd/" + std::to_string(sock_fds[0]), "it leads to a socket, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(save_small(c.path), c.error);
    std::string message;
    EXPECT_EQ(tolvex::logits_save_precheck(c.path, message), 1);
    EXPECT_EQ(message, "kld: write to " + c.path + " failed: " + c.error + "\n");
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fifo", "to-fifo"}));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  for (int fd : {pipe_fds[0], pipe_fds[1], sock_fds[0], sock_fds[1]}) ::close(fd);
}

// A file name as long as the folder takes saves: the temporary name is cut
// to fit, not refused as too long.
TEST(LogitsFile, SaveUnderTheLongestName) {
  const std::string dir = clitest::temp_dir("save_long");
  for (size_t length : {size_t(240), size_t(249), size_t(255)}) {
    SCOPED_TRACE(length);
    const std::string path = dir + "/" + std::string(length - 4, 'n') + ".kld";
    EXPECT_EQ(save_small(path), "");
    EXPECT_EQ(std::filesystem::file_size(path), size_t(20 + 4 * 4));
    std::filesystem::remove(path);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

// A save replaces a file as overwriting it would have: one the user may not
// write is refused and left as it was, one the user may write keeps its
// permissions. Run as an unprivileged user (the test drops to "nobody" in a
// child when it runs as root, where permissions do not apply).
TEST(LogitsFile, SaveKeepsTheTargetsProtection) {
  const std::string dir = clitest::reachable_dir("save_protected");
  if (dir.empty()) GTEST_SKIP() << "no folder the unprivileged user can reach could be made";
  const std::string locked = dir + "/locked.kld", own = dir + "/private.kld";
  { std::ofstream(locked) << "earlier"; }
  { std::ofstream(own) << "earlier"; }
  ::chmod(locked.c_str(), 0444);
  ::chmod(own.c_str(), 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const std::string& p : {dir, locked, own}) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }
  }
  const std::optional<std::string> got =
      clitest::as_unprivileged([&] { return save_small(locked) + "|" + save_small(own); });
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  const std::string& text = *got;
  EXPECT_EQ(text, "Permission denied|");
  EXPECT_EQ(file_bytes(locked), "earlier");
  EXPECT_EQ(std::filesystem::file_size(own), size_t(20 + 4 * 4));
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(partial_files(locked).empty());
}

namespace {

// A folder of a test's own with the given owner and mode, holding "res.kld"
// (content "earlier") with the given owner and mode.
struct Spot {
  std::string dir, file;
};
Spot make_spot(const std::string& dir, uid_t dir_owner, mode_t dir_mode, uid_t file_owner, gid_t file_group,
               mode_t file_mode) {
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/res.kld";
  { std::ofstream(file) << "earlier"; }
  EXPECT_EQ(::chown(file.c_str(), file_owner, file_group), 0);
  EXPECT_EQ(::chmod(file.c_str(), file_mode), 0);
  EXPECT_EQ(::chown(dir.c_str(), dir_owner, dir_owner), 0);
  EXPECT_EQ(::chmod(dir.c_str(), dir_mode), 0);  // after chown, which clears nothing on a folder
  return {dir, file};
}

}  // namespace

// A save the rename at its end could not complete is refused when the file
// is created, and so by the check before the run, with the reason, the file
// left as it was: another user's writable file in a folder with the sticky
// bit (as /tmp), and a writable file in a folder the user may not write.
// The owner of the file or of the folder may replace it, except where the
// system's rule for files in shared sticky folders refuses the user. Run as "nobody" on
// files of root (needs root to make them).
TEST(LogitsFile, SaveTheRenameCouldNotFinishIsRefusedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const std::string base = clitest::reachable_dir("save_replace");
  if (base.empty()) GTEST_SKIP() << "no folder the unprivileged user can reach could be made";
  const uid_t nobody = 65534;
  const std::string sticky_reason =
      "Operation not permitted (another user's file in a folder with the sticky bit: only the file's owner or the "
      "folder's may replace it)";
  const std::string folder_reason =
      "Permission denied (the file is replaced by a new one made in its folder, which this user may not write)";
  const std::string shared_reason =
      "it is another user's file in a folder with the sticky bit that anyone may write, and the folder is not theirs "
      "either: the system does not open such a file for writing for this user (fs.protected_regular), and neither "
      "does the run";
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    mode_t file_mode;
    std::string error;  // "" when the save succeeds
  };
  const Case cases[] = {
      {"sticky-root-file", 0, 01777, 0, 0666, sticky_reason},
      {"sticky-own-file", 0, 01777, nobody, 0644, ""},
      // Root's file in the user's own shared folder: the folder's owner may
      // replace it, but the system's rule for files in shared sticky folders
      // (fs.protected_regular) would not let the user open it, nor does a save.
      {"sticky-own-folder", nobody, 01777, 0, 0666, shared_reason},
      {"sticky-own-private-folder", nobody, 01755, 0, 0666, ""},
      {"plain-root-file", 0, 0777, 0, 0666, ""},
      {"readonly-folder", 0, 0555, nobody, 0666, folder_reason},
  };
  std::vector<Spot> spots;
  for (const Case& c : cases)
    spots.push_back(make_spot(base + "/" + c.name, c.dir_owner, c.dir_mode, c.file_owner, c.file_owner, c.file_mode));
  const std::optional<std::string> got = clitest::as_unprivileged([&] {
    std::string text;
    for (const Spot& s : spots) {
      std::string message;
      const int status = tolvex::logits_save_precheck(s.file, message);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      text += std::to_string(status) + "|" + message + "|" + save_small(s.file) + "\n";
    }
    return text;
  });
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  const std::vector<std::string> reports = clitest::lines_of(*got);
  ASSERT_EQ(reports.size(), std::size(cases)) << *got;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string line = "kld: write to " + spots[i].file + " failed: " + c.error;
    EXPECT_EQ(reports[i], c.error.empty() ? "0||" : "1|" + line + "|" + c.error);
    EXPECT_EQ(std::filesystem::file_size(spots[i].file), c.error.empty() ? size_t(20 + 4 * 4) : size_t(7));
    EXPECT_TRUE(partial_files(spots[i].file).empty());
  }
}

// A save replaces a file under its owner and group, as a shell's ">" keeps
// them: root saving over a user's file leaves it the user's (and its mode),
// also in a folder of that user with the sticky bit. As root (the save's
// process may then give the file away).
TEST(LogitsFile, SaveByRootKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save over another user's file";
  const std::string base = clitest::temp_dir("save_owner");
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t dir_mode;
  };
  const Case cases[] = {
      {"user-640", 65534, 65534, 0640, 0755},
      {"user-root-group", 65534, 0, 0604, 0755},
      {"root-user-group", 0, 65534, 0660, 0755},
      {"user-in-sticky", 65534, 65534, 0600, 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spot s = make_spot(base + "/" + c.name, c.owner, c.dir_mode, c.owner, c.group, c.mode);
    std::string message;
    EXPECT_EQ(tolvex::logits_save_precheck(s.file, message), 0) << message;
    EXPECT_EQ(save_small(s.file), "");
    struct stat st;
    ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_size, 20 + 4 * 4);
  }
}

namespace {

// The extended attributes of a file (the access ACL among them), by name.
std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n;) {
    const std::string name(names + at);
    at += ssize_t(name.size()) + 1;
    char value[4096];
    const ssize_t v = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = v < 0 ? "<unreadable>" : std::string(value, size_t(v));
  }
  return out;
}

// Sets or clears an attribute flag (chattr +a, +i) of a file or folder; the
// system's error, 0 when done.
int set_flag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int e = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  flags = on ? flags | flag : flags & ~flag;
  if (e == 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) e = errno;
  ::close(fd);
  return e;
}

// An ACL in the kernel's form: USER_OBJ rw-, user 1000 with `user_perm`,
// GROUP_OBJ r--, MASK rw-, OTHER ---.
std::string acl_bytes(uint16_t user_perm = 4) { return clitest::acl_bytes(user_perm, 1000, 0); }

// Every ".partial" file under a folder, its sub-folders included.
std::vector<std::string> partial_files_under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().string().ends_with(".partial")) out.push_back(it->path().string());
  return out;
}

}  // namespace

// Save targets of a shared machine, each saved by root and by an
// unprivileged user: refused by the check before the run and by the save
// itself with the reason, the file left as it was and no temporary file
// left behind; or saved with its owner, mode, ACL and extended attributes
// kept. A link planted by another user in a sticky folder anyone may write
// is never followed (with the kernel's own rule for such links on, and off:
// the program's rule is the same); a target that cannot be examined is never
// taken for a new file; a file mounted over the name, an append-only or
// immutable file or folder are refused before the run rather than failing
// at the rename after it; an attribute the saver cannot copy refuses the
// save. The cases the system here does not allow (a bind mount, chattr, the
// kernel's setting) are skipped one by one, saying so.
TEST(LogitsFile, SaveTargetsOfASharedMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  const uid_t nobody = 65534;
  const std::string mount_reason =
      "it is a mount point (a file mounted over the name): a save puts a new file under the name, which a mount "
      "point never takes";
  const std::string link_tail =
      " is a symbolic link in a folder with the sticky bit that anyone may write, owned by neither this user nor the "
      "folder's owner: the system does not follow such a link for this user, and neither does a save";
  const std::string unexamined = "it cannot be examined: Permission denied";
  const testing_kernel::Lock settings;  // the kernel's rule for links is changed below
  const char* const kRule = "/proc/sys/fs/protected_symlinks";
  auto read_rule = [&] {
    std::ifstream in(kRule);
    std::string v;
    in >> v;
    return v;
  };
  const std::string rule_before = read_rule();

  // What a case made: the path to save, the file whose bytes a refusal must
  // keep, why the case could not be made here ("" when it was), and what
  // undoes what the test directory's removal cannot.
  struct Made {
    std::string path, kept, skip;
    std::function<void()> undo;
  };
  struct Case {
    const char* name;
    std::function<Made(const std::string& dir)> make;
    std::function<std::string(const std::string& dir)> root_error, user_error;  // "" when the save succeeds
  };
  auto file = [](const std::string& path, uid_t owner, mode_t mode, const char* text = "earlier") {
    { std::ofstream(path) << text; }
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  };
  auto folder = [](const std::string& path, uid_t owner, mode_t mode) {
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // A link to root's private file, planted by "nobody" in root's sticky
  // folder that anyone may write; the kernel's rule set to `rule` when not
  // null.
  auto planted = [&](const char* rule) {
    return [&, rule](const std::string& dir) {
      Made m;
      folder(dir + "/secret", 0, 0700);
      file(dir + "/secret/secret.txt", 0, 0600, "secret");
      folder(dir + "/shared", 0, 01777);
      std::filesystem::create_symlink(dir + "/secret/secret.txt", dir + "/shared/res.kld");
      EXPECT_EQ(::lchown((dir + "/shared/res.kld").c_str(), nobody, nobody), 0);
      m.path = dir + "/shared/res.kld";
      m.kept = dir + "/secret/secret.txt";
      if (rule) {
        std::ofstream out(kRule);
        out << rule;
        out.close();
        if (!out || read_rule() != rule) m.skip = std::string("the kernel's rule for links cannot be set to ") + rule;
        m.undo = [&] { std::ofstream(kRule) << rule_before; };
      }
      return m;
    };
  };
  auto refused_link = [&](const std::string& dir) { return dir + "/shared/res.kld" + link_tail; };
  auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const Case cases[] = {
      {"planted-link", planted(nullptr), refused_link, fixed(unexamined)},
      {"planted-link-rule-on", planted("1"), refused_link, fixed(unexamined)},
      {"planted-link-rule-off", planted("0"), refused_link, fixed(unexamined)},
      // The folder's owner's link is followed, as the kernel follows it.
      {"link-of-the-folders-owner",
       [&](const std::string& dir) {
         folder(dir + "/own", nobody, 0755);
         file(dir + "/own/res.kld", nobody, 0644);
         folder(dir + "/shared", nobody, 01777);
         std::filesystem::create_symlink(dir + "/own/res.kld", dir + "/shared/res.kld");
         EXPECT_EQ(::lchown((dir + "/shared/res.kld").c_str(), nobody, nobody), 0);
         return Made{dir + "/shared/res.kld", dir + "/own/res.kld", "", nullptr};
       },
       fixed(""), fixed("")},
      {"bind-mounted-file",
       [&](const std::string& dir) {
         folder(dir + "/out", nobody, 0755);
         file(dir + "/out/res.kld", nobody, 0644);
         file(dir + "/handed.kld", nobody, 0644);
         Made m{dir + "/out/res.kld", dir + "/handed.kld", "", nullptr};
         if (::mount((dir + "/handed.kld").c_str(), m.path.c_str(), nullptr, MS_BIND, nullptr) != 0)
           m.skip = std::string("a bind mount is not allowed here: ") + std::strerror(errno);
         else
           m.undo = [path = m.path] { ::umount2(path.c_str(), MNT_DETACH); };
         return m;
       },
       fixed(mount_reason), fixed(mount_reason)},
      {"append-only-file",
       [&](const std::string& dir) {
         folder(dir + "/out", nobody, 0755);
         file(dir + "/out/res.kld", nobody, 0666);
         Made m{dir + "/out/res.kld", dir + "/out/res.kld", "", nullptr};
         if (const int e = set_flag(m.path, FS_APPEND_FL, true))
           m.skip = std::string("the file system refuses the append-only attribute: ") + std::strerror(e);
         else
           m.undo = [path = m.path] { set_flag(path, FS_APPEND_FL, false); };
         return m;
       },
       fixed("it has the append-only attribute: it may not be replaced"),
       fixed("it has the append-only attribute: it may not be replaced")},
      {"append-only-folder",
       [&](const std::string& dir) {
         folder(dir + "/out", nobody, 0755);
         file(dir + "/out/res.kld", nobody, 0666);
         Made m{dir + "/out/res.kld", dir + "/out/res.kld", "", nullptr};
         if (const int e = set_flag(dir + "/out", FS_APPEND_FL, true))
           m.skip = std::string("the file system refuses the append-only attribute: ") + std::strerror(e);
         else
           m.undo = [path = dir + "/out"] { set_flag(path, FS_APPEND_FL, false); };
         return m;
       },
       [](const std::string& dir) {
         return "its folder " + dir + "/out has the append-only attribute: no file in it can be replaced";
       },
       [](const std::string& dir) {
         return "its folder " + dir + "/out has the append-only attribute: no file in it can be replaced";
       }},
      {"immutable-file",
       [&](const std::string& dir) {
         folder(dir + "/out", nobody, 0755);
         file(dir + "/out/res.kld", nobody, 0666);
         Made m{dir + "/out/res.kld", dir + "/out/res.kld", "", nullptr};
         if (const int e = set_flag(m.path, FS_IMMUTABLE_FL, true))
           m.skip = std::string("the file system refuses the immutable attribute: ") + std::strerror(e);
         else
           m.undo = [path = m.path] { set_flag(path, FS_IMMUTABLE_FL, false); };
         return m;
       },
       fixed("it has the immutable attribute: it may not be replaced"),
       fixed("it has the immutable attribute: it may not be replaced")},
      // A file with an access ACL (a named user may read it; the group's
      // bits are the mask) and an attribute of the user's.
      {"acl-and-attributes",
       [&](const std::string& dir) {
         folder(dir + "/out", nobody, 0755);
         file(dir + "/out/res.kld", nobody, 0640);
         Made m{dir + "/out/res.kld", "", "", nullptr};
         const std::string acl = acl_bytes();
         if (::setxattr(m.path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
             ::setxattr(m.path.c_str(), "user.origin", "lab-3", 5, 0) != 0)
           m.skip = std::string("the file system keeps no ACL or user attributes: ") + std::strerror(errno);
         return m;
       },
       fixed(""), fixed("")},
      // An attribute the saver may not read (a file it may write, not read):
      // the new file could not have it.
      {"attribute-the-saver-cannot-read",
       [&](const std::string& dir) {
         folder(dir + "/out", 0, 0777);
         file(dir + "/out/res.kld", 0, 0622);
         Made m{dir + "/out/res.kld", dir + "/out/res.kld", "", nullptr};
         if (::setxattr(m.path.c_str(), "user.origin", "lab-3", 5, 0) != 0)
           m.skip = std::string("the file system keeps no user attributes: ") + std::strerror(errno);
         return m;
       },
       fixed(""),
       fixed("its extended attribute user.origin cannot be given to the new file: Permission denied (the new file "
             "would let others do more or less than it does)")},
  };

  for (const Case& c : cases) {
    for (const bool as_user : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_user ? " (as nobody)" : " (as root)"));
      const std::string dir = clitest::reachable_dir(std::string(c.name) + (as_user ? "-user" : "-root"));
      ASSERT_FALSE(dir.empty()) << "no folder the unprivileged user can reach could be made";
      const Made m = c.make(dir);
      if (!m.skip.empty()) {
        if (m.undo) m.undo();
        std::printf("[ SKIPPED CASE ] %s: %s\n", c.name, m.skip.c_str());
        continue;
      }
      const std::string error = as_user ? c.user_error(dir) : c.root_error(dir);
      struct stat before;
      const bool existed = ::stat(m.path.c_str(), &before) == 0;
      const std::map<std::string, std::string> attrs = existed ? attributes_of(m.path) : std::map<std::string, std::string>{};
      const std::string kept = m.kept.empty() ? "" : file_bytes(m.kept);
      auto job = [&] {
        std::string message;
        const int status = tolvex::logits_save_precheck(m.path, message);
        return std::to_string(status) + "|" + message + "|" + save_small(m.path);
      };
      const std::optional<std::string> got = as_user ? clitest::as_unprivileged(job) : job();
      if (m.undo) m.undo();
      ASSERT_TRUE(got) << "cannot run as an unprivileged user here";
      if (error.empty()) {
        EXPECT_EQ(*got, "0||");
        struct stat after;
        ASSERT_EQ(::stat(m.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, 20 + 4 * 4);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(attributes_of(m.path), attrs);
      } else {
        EXPECT_EQ(*got, "1|kld: write to " + m.path + " failed: " + error + "\n|" + error);
        if (!m.kept.empty()) {
          EXPECT_EQ(file_bytes(m.kept), kept);
        }
      }
      EXPECT_TRUE(partial_files_under(dir).empty());
    }
  }
  EXPECT_EQ(read_rule(), rule_before);
}

namespace {

// A default ACL in the kernel's form, as `setfacl -d -m u:1000:rw` leaves on
// a folder: user 1000 rw-.
std::string default_acl_bytes() { return acl_bytes(6); }

}  // namespace

// In a folder whose default ACL gives user 1000 read and write on every new
// file, a save leaves a file it replaces exactly the access it had: one
// without an ACL keeps none, and its mode (user 1000 may not read the
// logits), one with an ACL keeps exactly that ACL; a new file gets what the
// folder gives any new file (as a file made there by open). Saved by root
// and by an unprivileged user, each in a folder of their own, with the new
// file unnamed until final and named from the start (made with no access,
// then given the folder's default).
TEST(LogitsFile, SaveUnderADefaultAclKeepsTheOldAccessExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as root and as another user";
  const char* const kAccess = "system.posix_acl_access";
  for (const int run : {0, 1, 2, 3}) {
    const bool as_user = run % 2 == 1, unnamed = run < 2;
    SCOPED_TRACE(std::string(as_user ? "as nobody" : "as root") +
                 (unnamed ? ", unnamed until final" : ", named from the start"));
    const clitest::SaveFiles way(unnamed);
    const uid_t owner = as_user ? 65534 : 0;
    const std::string dir = clitest::reachable_dir(std::string(as_user ? "default_acl-user" : "default_acl-root") +
                                                   (unnamed ? "" : "-named"));
    ASSERT_FALSE(dir.empty()) << "no folder the unprivileged user can reach could be made";
    const std::string out = dir + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::chown(out.c_str(), owner, owner), 0);
    const std::string default_acl = default_acl_bytes();
    if (::setxattr(out.c_str(), "system.posix_acl_default", default_acl.data(), default_acl.size(), 0) != 0)
      GTEST_SKIP() << "the file system keeps no default ACL: " << std::strerror(errno);
    // The files to save over: each given its mode, and its ACL or none,
    // after the folder's default gave it one.
    const std::string plain = out + "/plain.kld", with_acl = out + "/acl.kld", fresh = out + "/new.kld",
                      made = out + "/made-by-open";
    const std::string acl = acl_bytes();
    for (const std::string& f : {plain, with_acl}) {
      { std::ofstream(f) << "earlier"; }
      ASSERT_EQ(::chown(f.c_str(), owner, owner), 0);
      (void)::removexattr(f.c_str(), kAccess);
      ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    }
    ASSERT_EQ(::setxattr(with_acl.c_str(), kAccess, acl.data(), acl.size(), 0), 0);
    const std::map<std::string, std::string> plain_attrs = attributes_of(plain), acl_attrs = attributes_of(with_acl);
    ASSERT_EQ(plain_attrs.count(kAccess), 0u);
    ASSERT_EQ(acl_attrs.at(kAccess), acl);
    struct stat acl_before;
    ASSERT_EQ(::stat(with_acl.c_str(), &acl_before), 0);  // its group bits are the ACL's mask
    auto job = [&] {
      std::string got;
      for (const std::string& f : {plain, with_acl, fresh}) got += save_small(f) + "|";
      const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
      return got + (fd >= 0 ? "made" : std::strerror(errno));
    };
    const std::optional<std::string> got = as_user ? clitest::as_unprivileged(job) : job();
    ASSERT_TRUE(got) << "cannot run as an unprivileged user here";
    EXPECT_EQ(*got, "|||made");
    struct stat st, made_st;
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 20 + 4 * 4);
    EXPECT_EQ(attributes_of(plain), plain_attrs);
    ASSERT_EQ(::stat(with_acl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, acl_before.st_mode & 07777);
    EXPECT_EQ(attributes_of(with_acl), acl_attrs);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    ASSERT_EQ(::stat(made.c_str(), &made_st), 0);
    EXPECT_EQ(st.st_mode & 07777, made_st.st_mode & 07777);
    EXPECT_EQ(attributes_of(fresh), attributes_of(made));
    EXPECT_EQ(attributes_of(fresh).count(kAccess), 1u);
    EXPECT_EQ(st.st_uid, owner);
  }
}
