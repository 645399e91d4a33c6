#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../fifo_guard.h"
#include "platform/file_io.h"
#include "platform/held_path.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory removed at the end of the test.
struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& parent) {
    fs::create_directories(parent);
    std::string tmpl = (parent / "osfileXXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

fs::path build_scratch() { return fs::path(TOLVEX_BINARY_DIR) / "test_scratch"; }

// Byte i of a pattern file: differs between files through `salt`.
std::uint8_t pattern(std::uint64_t i, std::uint8_t salt) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 12) * 7 + salt) & 0xFF);
}

void write_pattern(const std::string& path, std::uint64_t size, std::uint8_t salt = 0) {
  std::vector<char> bytes(size);
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(pattern(i, salt));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

bool matches_pattern(const std::uint8_t* p, std::uint64_t offset, std::uint64_t n, std::uint8_t salt = 0) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (p[i] != pattern(offset + i, salt)) return false;
  return true;
}

// Evicts a file from the page cache, so that its next reads wait for the disk
// and go through the I/O threads instead of completing at once.
void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct AlignedBuf {
  std::uint8_t* p;
  explicit AlignedBuf(std::size_t n) : p(static_cast<std::uint8_t*>(std::aligned_alloc(os::kSectorSize, n))) {}
  ~AlignedBuf() { std::free(p); }
};

}  // namespace

// A unique file is created, never opened: each call gets a name of its own,
// a name that exists (a file or a link to one) is never taken over, and the
// file gets the umask's permissions.
TEST(OsFile, CreateUniqueNeverOpensAnExistingFile) {
  TempDir dir(build_scratch());
  const std::string prefix = dir.file("out.kld.");
  std::set<std::string> names;
  std::vector<os::File> files(20);
  for (os::File& f : files) {
    std::string name;
    ASSERT_TRUE(os::create_unique(prefix, ".partial", f, name));
    ASSERT_EQ(name.size(), prefix.size() + 6 + 8) << name;
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(os::write_all(f, "x", 1));
  }
  for (const std::string& n : names) EXPECT_EQ(fs::file_size(n), 1u);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(*names.begin()).permissions(), fs::perms(0666 & ~mask));
  os::File f;
  std::string name;
  EXPECT_FALSE(os::create_unique(dir.file("missing/x."), "", f, name));
  EXPECT_EQ(os::last_error(), ENOENT);
  EXPECT_FALSE(f.valid());
}

// The exclusive lock belongs to the open folder: a second open of it, in
// this process too, is refused at once until the first is closed, and no
// file in the folder carries it: deleting or replacing every file there
// leaves the folder locked.
TEST(OsFile, ExclusiveLockIsTheOpenFolders) {
  TempDir dir(build_scratch());
  const std::string path = dir.file("store");
  fs::create_directories(path);
  std::ofstream(path + "/kvsnap.lock") << "";
  os::File a, b;
  ASSERT_TRUE(os::lock_folder(path, a));
  EXPECT_FALSE(os::lock_folder(path, b));
  EXPECT_EQ(os::last_error(), EWOULDBLOCK);
  EXPECT_FALSE(b.valid());
  fs::remove(path + "/kvsnap.lock");
  std::ofstream(path + "/new") << "x";
  fs::rename(path + "/new", path + "/kvsnap.lock");
  // A child process is refused too, also by another name of the folder, and
  // its lock dies with it.
  fs::create_directory_symlink(path, dir.file("link"));
  const pid_t child = ::fork();
  if (child == 0) {
    os::File c;
    ::_exit(os::lock_folder(dir.file("link"), c) ? 1 : os::last_error() == EWOULDBLOCK ? 0 : 2);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_TRUE(a.close());
  ASSERT_TRUE(os::lock_folder(path, b));
  EXPECT_FALSE(os::lock_folder(dir.file("missing"), a));
  EXPECT_EQ(os::last_error(), ENOENT);
  EXPECT_FALSE(os::lock_folder(path + "/kvsnap.lock", a));
  EXPECT_EQ(os::last_error(), ENOTDIR);
}

TEST(OsFile, OpenRefusals) {
  TempDir dir(build_scratch());
  os::File f;
  for (auto mode : {os::ReadMode::buffered, os::ReadMode::random_access, os::ReadMode::unbuffered}) {
    EXPECT_FALSE(os::open_read(dir.file("missing.bin"), mode, f));
    EXPECT_EQ(os::last_error(), ENOENT);
    EXPECT_FALSE(f.valid());
    // A directory is no file to read, although POSIX would open it.
    EXPECT_FALSE(os::open_read(dir.path.string(), mode, f));
    EXPECT_EQ(os::last_error(), EISDIR);
  }
  EXPECT_EQ(os::error_text(ENOENT), std::strerror(ENOENT));
  EXPECT_FALSE(os::error_text(123456).empty());
}

TEST(OsFile, SpecialFilesRefusedWithoutWaiting) {
  TempDir dir(build_scratch());
  fifo_guard::Fifo fifo(dir.file("pipe"));
  std::vector<std::string> paths{fifo.path()};
  if (fs::exists("/dev/null")) paths.push_back("/dev/null");  // a character device
  for (const std::string& p : paths) {
    for (auto mode : {os::ReadMode::buffered, os::ReadMode::random_access, os::ReadMode::unbuffered}) {
      os::File f;
      bool opened = true;
      EXPECT_TRUE(fifo.run([&] { opened = os::open_read(p, mode, f); })) << p;
      EXPECT_FALSE(opened) << p;
      EXPECT_EQ(os::last_error(), EINVAL) << p;
      EXPECT_FALSE(f.valid());
    }
  }
  // A symbolic link to a regular file is a regular file.
  std::ofstream(dir.file("real.bin")) << "x";
  fs::create_symlink(dir.file("real.bin"), dir.file("link.bin"));
  os::File f;
  EXPECT_TRUE(os::open_read(dir.file("link.bin"), os::ReadMode::buffered, f));
}

TEST(OsFile, ReadAllReadsTheWholeFile) {
  TempDir dir(build_scratch());
  for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(65536), std::uint64_t(3 * 65536 + 17)}) {
    const std::string p = dir.file("f" + std::to_string(size));
    write_pattern(p, size);
    os::File f;
    ASSERT_TRUE(os::open_read(p, os::ReadMode::buffered, f));
    std::string text = "stale";
    ASSERT_TRUE(os::read_all(f, text)) << size;
    ASSERT_EQ(text.size(), size);
    EXPECT_TRUE(matches_pattern(reinterpret_cast<const std::uint8_t*>(text.data()), 0, size)) << size;
  }
  os::File closed;
  std::string text;
  EXPECT_FALSE(os::read_all(closed, text));
  EXPECT_EQ(os::last_error(), EBADF);
}

TEST(OsFile, SizeMapAndBufferedReads) {
  TempDir dir(build_scratch());
  const std::uint64_t size = 3 * 4096 + 100;
  write_pattern(dir.file("a.bin"), size);
  os::File f;
  ASSERT_TRUE(os::open_read(dir.file("a.bin"), os::ReadMode::buffered, f));
  std::uint64_t got = 0;
  ASSERT_TRUE(os::file_size(f, got));
  EXPECT_EQ(got, size);

  const std::uint8_t* map = os::map_readonly(f, size);
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(matches_pattern(map, 0, size));

  // Buffered reads take any offset, length and buffer; past the end they are short.
  std::vector<std::uint8_t> buf(5000);
  EXPECT_EQ(os::read_at(f, 7, buf.data() + 1, 333), 333);
  EXPECT_TRUE(matches_pattern(buf.data() + 1, 7, 333));
  EXPECT_EQ(os::read_at(f, size - 10, buf.data(), 5000), 10);
  EXPECT_EQ(os::read_at(f, size + 10, buf.data(), 5000), 0);
  // The same through a port, cached or not.
  for (bool cached : {true, false}) {
    if (!cached) drop_cache(dir.file("a.bin"));
    os::ReadPort port(f);
    os::ReadPort::Completion c;
    ASSERT_TRUE(port.start(size - 10, buf.data(), 5000, 1));
    ASSERT_TRUE(port.start(size + 10, buf.data() + 1000, 5000, 2));
    ASSERT_TRUE(port.start(100, buf.data() + 2000, 2000, 3));
    std::set<std::uint64_t> tags;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(port.wait(c));
      tags.insert(c.tag);
      EXPECT_EQ(c.bytes, c.tag == 1 ? 10 : c.tag == 2 ? 0 : 2000);
    }
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_TRUE(matches_pattern(buf.data(), size - 10, 10));
    EXPECT_TRUE(matches_pattern(buf.data() + 2000, 100, 2000));
  }

  // The mapping stays readable after the file is closed.
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.valid());
  EXPECT_TRUE(matches_pattern(map + size - 64, size - 64, 64));
  os::unmap(map, size);

  // An empty file cannot be mapped.
  write_pattern(dir.file("empty.bin"), 0);
  ASSERT_TRUE(os::open_read(dir.file("empty.bin"), os::ReadMode::buffered, f));
  EXPECT_EQ(os::map_readonly(f, 0), nullptr);
  EXPECT_EQ(os::last_error(), EINVAL);
}

// Unbuffered reads keep the sector rules on every file system: the build tree
// (ext4) and /dev/shm (tmpfs, which older kernels cannot read past the cache).
TEST(OsFile, UnbufferedAlignmentRules) {
  std::vector<fs::path> parents = {build_scratch()};
  if (fs::is_directory("/dev/shm")) parents.push_back("/dev/shm");
  for (const auto& parent : parents) {
    SCOPED_TRACE(parent.string());
    TempDir dir(parent);
    const std::uint64_t size = 5 * 4096 + 123;
    write_pattern(dir.file("u.bin"), size);
    os::File f;
    ASSERT_TRUE(os::open_read(dir.file("u.bin"), os::ReadMode::unbuffered, f));
    EXPECT_TRUE(f.unbuffered());

    AlignedBuf buf(8 * 4096);
    struct Case {
      std::uint64_t offset;
      std::size_t buf_off;
      std::size_t n;
      std::int64_t want;  // -1: refused with EINVAL
    };
    const Case cases[] = {
        {0, 0, 4096, 4096},
        {4096, 0, 2 * 4096, 2 * 4096},
        {4096 * 4, 0, 4 * 4096, 4096 + 123},  // window past the end: short
        {4096 * 8, 0, 4096, 0},              // past the end: nothing
        {100, 0, 4096, -1},                   // offset not aligned
        {0, 0, 4000, -1},                     // length not aligned
        {0, 512, 4096, -1},                   // buffer not aligned
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset + c.buf_off + c.n);
      std::int64_t r = os::read_at(f, c.offset, buf.p + c.buf_off, c.n);
      EXPECT_EQ(r, c.want);
      if (c.want < 0) {
        EXPECT_EQ(os::last_error(), EINVAL);
      } else {
        EXPECT_TRUE(matches_pattern(buf.p, c.offset, static_cast<std::uint64_t>(r)));
      }
      os::ReadRequest req;
      bool started = req.start(f, c.offset, buf.p + c.buf_off, c.n);
      EXPECT_EQ(started, c.want >= 0);
      if (started) {
        EXPECT_EQ(req.wait(), c.want);
      } else {
        EXPECT_EQ(os::last_error(), EINVAL);
      }

      os::ReadPort port(f);
      started = port.start(c.offset, buf.p + c.buf_off, c.n, 9);
      EXPECT_EQ(started, c.want >= 0);
      if (started) {
        os::ReadPort::Completion done;
        ASSERT_TRUE(port.wait(done));
        EXPECT_EQ(done.tag, 9u);
        EXPECT_EQ(done.bytes, c.want);
      }
    }
  }
}

TEST(OsFile, ReadRequestLifecycle) {
  TempDir dir(build_scratch());
  const std::uint64_t size = 64 * 4096;
  write_pattern(dir.file("r.bin"), size);
  os::File f;
  ASSERT_TRUE(os::open_read(dir.file("r.bin"), os::ReadMode::unbuffered, f));
  AlignedBuf buf(16 * 4096);

  os::ReadRequest req;
  EXPECT_FALSE(req.pending());
  EXPECT_EQ(req.wait(), -1);  // nothing started
  EXPECT_EQ(os::last_error(), EINVAL);

  ASSERT_TRUE(req.start(f, 4096, buf.p, 16 * 4096));
  EXPECT_TRUE(req.pending());
  EXPECT_FALSE(req.start(f, 0, buf.p, 4096));  // one read at a time
  EXPECT_EQ(os::last_error(), EBUSY);
  EXPECT_EQ(req.wait(), 16 * 4096);
  EXPECT_FALSE(req.pending());
  EXPECT_TRUE(matches_pattern(buf.p, 4096, 16 * 4096));

  // Reusable after its wait; a zero-length read completes with 0.
  ASSERT_TRUE(req.start(f, 0, buf.p, 0));
  EXPECT_EQ(req.wait(), 0);

  // Several requests in flight at once, as one upload worker keeps them.
  std::vector<AlignedBuf> bufs;
  bufs.reserve(4);
  for (int i = 0; i < 4; ++i) bufs.emplace_back(16 * 4096);
  os::ReadRequest reqs[4];
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reqs[i].start(f, std::uint64_t(i) * 16 * 4096, bufs[i].p, 16 * 4096));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].wait(), 16 * 4096);
    EXPECT_TRUE(matches_pattern(bufs[i].p, std::uint64_t(i) * 16 * 4096, 16 * 4096));
  }
}

// Many threads share one port; each must get back exactly the completions of its
// own reads, whatever the others do.
TEST(OsFile, ReadPortKeepsEachThreadsCompletions) {
  TempDir dir(build_scratch());
  const std::uint64_t rows = 4000, row = 160;
  write_pattern(dir.file("t.bin"), rows * row, 3);
  drop_cache(dir.file("t.bin"));  // a mix of waiting and cached reads
  os::File f;
  ASSERT_TRUE(os::open_read(dir.file("t.bin"), os::ReadMode::random_access, f));
  os::ReadPort port(f);

  // Waiting with nothing in flight is an error, not a hang.
  os::ReadPort::Completion c;
  EXPECT_FALSE(port.wait(c));

  const int threads = 8, per_thread = 300, window = 64;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<std::uint8_t> dst(per_thread * row);
      std::vector<int> seen(per_thread, 0);
      int issued = 0, done = 0;
      while (done < per_thread) {
        while (issued < per_thread && issued - done < window) {
          std::uint64_t r = (std::uint64_t(t) * 997 + std::uint64_t(issued) * 13) % rows;
          std::uint64_t tag = (std::uint64_t(t) << 32) | std::uint64_t(issued);
          if (!port.start(r * row, dst.data() + issued * row, row, tag)) ++failures;
          ++issued;
        }
        os::ReadPort::Completion got;
        if (!port.wait(got)) {
          ++failures;
          return;
        }
        int k = static_cast<int>(got.tag & 0xFFFFFFFF);
        if ((got.tag >> 32) != std::uint64_t(t) || k >= per_thread || got.bytes != std::int64_t(row)) {
          ++failures;
          continue;
        }
        ++seen[k];
        ++done;
      }
      for (int k = 0; k < per_thread; ++k) {
        std::uint64_t r = (std::uint64_t(t) * 997 + std::uint64_t(k) * 13) % rows;
        if (seen[k] != 1 || !matches_pattern(dst.data() + k * row, r * row, row, 3)) ++failures;
      }
      os::ReadPort::Completion none;
      if (port.wait(none)) ++failures;  // all of this thread's completions were taken
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);

  // More reads in flight than a batch window: a single caller with 600 at once.
  std::vector<std::uint8_t> dst(600 * row);
  for (int k = 0; k < 600; ++k) ASSERT_TRUE(port.start(std::uint64_t(k) * row, dst.data() + k * row, row, k));
  std::set<std::uint64_t> tags;
  for (int k = 0; k < 600; ++k) {
    ASSERT_TRUE(port.wait(c));
    EXPECT_EQ(c.bytes, std::int64_t(row));
    tags.insert(c.tag);
  }
  EXPECT_EQ(tags.size(), 600u);
  EXPECT_TRUE(matches_pattern(dst.data(), 0, 600 * row, 3));

  // A failed read reports its error through its completion.
  os::File bad;
  ASSERT_TRUE(os::open_write(dir.file("wonly.bin"), bad));
  os::ReadPort bad_port(bad);
  ASSERT_TRUE(bad_port.start(0, dst.data(), row, 77));
  ASSERT_TRUE(bad_port.wait(c));
  EXPECT_EQ(c.tag, 77u);
  EXPECT_EQ(c.bytes, -1);
  EXPECT_EQ(c.error, EBADF);
}

// Closing a file while its reads run must not let them read whatever file
// reuses the descriptor number next.
TEST(OsFile, CloseDuringReadsKeepsTheirFile) {
  TempDir dir(build_scratch());
  const std::uint64_t size = 256 * 4096;
  write_pattern(dir.file("first.bin"), size, 1);
  write_pattern(dir.file("second.bin"), size, 2);
  for (int round = 0; round < 3; ++round) {
    drop_cache(dir.file("first.bin"));  // keep the reads waiting on the disk
    os::File f;
    ASSERT_TRUE(os::open_read(dir.file("first.bin"), os::ReadMode::buffered, f));
    std::vector<std::uint8_t> dst(size);
    auto port = std::make_unique<os::ReadPort>(f);
    for (int k = 0; k < 256; ++k) ASSERT_TRUE(port->start(std::uint64_t(k) * 4096, dst.data() + k * 4096, 4096, k));
    ASSERT_TRUE(f.close());
    os::File other;
    ASSERT_TRUE(os::open_read(dir.file("second.bin"), os::ReadMode::buffered, other));
    os::ReadPort::Completion c;
    for (int k = 0; k < 256; ++k) {
      ASSERT_TRUE(port->wait(c));
      EXPECT_EQ(c.bytes, 4096);
    }
    EXPECT_TRUE(matches_pattern(dst.data(), 0, size, 1));
  }
}

TEST(OsFile, IdentityStatusAndTimes) {
  TempDir dir(build_scratch());
  write_pattern(dir.file("x.bin"), 10);
  write_pattern(dir.file("y.bin"), 10);
  fs::create_hard_link(dir.file("x.bin"), dir.file("x_link.bin"));
  os::FileId a, b, c;
  ASSERT_TRUE(os::file_identity(dir.file("x.bin"), a));
  ASSERT_TRUE(os::file_identity(dir.path.string() + "/./x_link.bin", b));
  ASSERT_TRUE(os::file_identity(dir.file("y.bin"), c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_FALSE(os::file_identity(dir.file("none.bin"), c));
  EXPECT_EQ(os::last_error(), ENOENT);

  os::FileStatus st;
  ASSERT_TRUE(os::file_status(dir.file("x.bin"), st));
  EXPECT_TRUE(st.is_regular);
  EXPECT_FALSE(st.is_directory);
  EXPECT_EQ(st.size, 10u);
  ASSERT_TRUE(os::file_status(dir.path.string(), st));
  EXPECT_TRUE(st.is_directory);
  EXPECT_FALSE(os::file_status(dir.file("none.bin"), st));

  // The clock and the file times share the 1601 epoch in 100 ns units.
  std::int64_t now = os::file_time_now();
  std::int64_t unix_now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_NEAR(double((now - os::kFileTimeUnixEpoch) / 10000000), double(unix_now), 5.0);

  // Set and read back exactly (ext4 keeps nanoseconds), also before 1970.
  for (std::int64_t ft : {std::int64_t(132223104001234567), os::kFileTimeUnixEpoch - 12345678901, now}) {
    ASSERT_TRUE(os::set_last_write_time(dir.file("y.bin"), ft));
    ASSERT_TRUE(os::file_status(dir.file("y.bin"), st));
    EXPECT_EQ(st.last_write, ft);
  }
  EXPECT_FALSE(os::set_last_write_time(dir.file("none.bin"), now));
}

TEST(OsFile, DurableWriteRenameAndRemove) {
  TempDir dir(build_scratch());
  write_pattern(dir.file("final.bin"), 5, 9);  // an older file of the same name
  os::File w;
  ASSERT_TRUE(os::open_write(dir.file("tmp_final.bin"), w));
  std::vector<std::uint8_t> data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern(i, 4);
  ASSERT_TRUE(os::write_all(w, data.data(), data.size()));
  ASSERT_TRUE(os::write_all(w, data.data(), 0));
  ASSERT_TRUE(os::flush_to_storage(w));
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(os::write_all(w, data.data(), 1));  // closed
  EXPECT_EQ(os::last_error(), EBADF);

  ASSERT_TRUE(os::rename_over(dir.file("tmp_final.bin"), dir.file("final.bin")));
  EXPECT_FALSE(fs::exists(dir.file("tmp_final.bin")));
  os::File r;
  ASSERT_TRUE(os::open_read(dir.file("final.bin"), os::ReadMode::buffered, r));
  std::vector<std::uint8_t> back(data.size() + 10);
  EXPECT_EQ(os::read_at(r, 0, back.data(), back.size()), std::int64_t(data.size()));
  EXPECT_TRUE(matches_pattern(back.data(), 0, data.size(), 4));
  EXPECT_FALSE(os::rename_over(dir.file("gone.bin"), dir.file("final.bin")));
  EXPECT_EQ(os::last_error(), ENOENT);

  // Writing into a file opened for reading fails and says why.
  EXPECT_FALSE(os::write_all(r, data.data(), 1));
  EXPECT_EQ(os::last_error(), EBADF);

  EXPECT_EQ(os::remove_file(dir.file("final.bin")), 0);
  EXPECT_FALSE(fs::exists(dir.file("final.bin")));
  EXPECT_EQ(os::remove_file(dir.file("final.bin")), 0);  // already gone
  fs::create_directory(dir.file("sub"));
  EXPECT_NE(os::remove_file(dir.file("sub")), 0);  // a directory is not a file
  EXPECT_FALSE(os::open_write(dir.file("no_dir/x.bin"), w));
  EXPECT_EQ(os::last_error(), ENOENT);
}

// Files named in an open folder reach that folder wherever it has moved:
// with the folder renamed, every call acts in it under its new name and none
// touches the folder made anew under the old one; in a folder removed under
// the handle nothing can be made. Listing tells files, folders and links
// apart without following links.
TEST(OsFile, NamesInAnOpenFolderFollowTheFolder) {
  struct Case {
    const char* name;
    bool removed;  // removed (and made again); else renamed
  };
  for (const Case& c : {Case{"renamed", false}, Case{"removed and made again", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir(build_scratch());
    const std::string path = dir.file("store"), moved = dir.file("moved");
    fs::create_directories(path);
    std::ofstream(path + "/old") << "abc";
    os::File folder;
    ASSERT_TRUE(os::lock_folder(path, folder));
    if (c.removed)
      fs::remove_all(path);
    else
      fs::rename(path, moved);
    fs::create_directories(path);
    std::ofstream(path + "/old") << "another folder's";

    os::File f;
    const bool made = os::open_write_in(folder, "tmp_a", f) && os::write_all(f, "xyz", 3) && f.close();
    EXPECT_EQ(made, !c.removed);
    std::vector<os::FolderEntry> entries;
    if (c.removed) {
      EXPECT_EQ(os::last_error(), ENOENT);
      EXPECT_TRUE(os::list_folder(folder, entries));
      EXPECT_TRUE(entries.empty());
    } else {
      EXPECT_TRUE(os::rename_over_in(folder, "tmp_a", "a"));
      const std::int64_t t = os::file_time_now() - 36000000000LL;
      EXPECT_TRUE(os::set_last_write_time_in(folder, "a", t));
      os::FileStatus st;
      ASSERT_TRUE(os::file_status(moved + "/a", st));
      EXPECT_TRUE(st.is_regular);
      EXPECT_EQ(st.size, 3u);
      EXPECT_EQ(st.last_write, t);
      ASSERT_TRUE(os::file_status_in(folder, "a", st));
      EXPECT_EQ(st.last_write, t);
      os::File r;
      std::string text;
      ASSERT_TRUE(os::open_read_in(folder, "old", os::ReadMode::buffered, r));
      EXPECT_TRUE(os::read_all(r, text));
      EXPECT_EQ(text, "abc");
      fs::create_directories(moved + "/sub");
      fs::create_symlink("a", moved + "/link");
      EXPECT_FALSE(os::open_read_in(folder, "sub", os::ReadMode::buffered, r));
      EXPECT_EQ(os::last_error(), EISDIR);
      ASSERT_TRUE(os::list_folder(folder, entries));
      std::vector<std::string> seen;
      for (const auto& e : entries)
        seen.push_back(e.name + (e.is_regular ? " file" : e.is_directory ? " folder" : e.is_link ? " link" : ""));
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<std::string>{"a file", "link link", "old file", "sub folder"}));
      EXPECT_EQ(os::remove_file_in(folder, "a"), 0);
      EXPECT_EQ(os::remove_file_in(folder, "a"), 0);  // a missing file counts as removed
      EXPECT_FALSE(fs::exists(moved + "/a"));
      EXPECT_NE(os::remove_file_in(folder, "sub"), 0);
    }
    // The folder under the old name is untouched.
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(path)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"old"});
    std::ifstream in(path + "/old");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another folder's");
  }
}

namespace {

// The device and inode of what a held descriptor holds.
std::pair<dev_t, ino_t> held_id(const os::File& f) {
  struct stat st;
  if (!f.valid() || ::fstat(f.descriptor(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> path_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

// A path is resolved as the system resolves it, into the folder that holds
// its last name (held open) and what that name holds: "..", a folder of
// links, a last part that is a link (the file it leads to, in that file's
// folder; one to nothing yet names the file to be made there), a path
// naming a folder, /proc/self/fd links of a file, of a deleted file and of
// a pipe; a loop, a missing folder and a file taken for a folder fail with
// the system's reason.
TEST(OsFile, HoldPathResolvesAsTheSystemDoes) {
  TempDir dir(build_scratch());
  const std::string d = fs::canonical(dir.path).string(), sub = d + "/sub";
  fs::create_directories(sub);
  std::ofstream(sub + "/f.txt") << "f";
  std::ofstream(d + "/f0.txt") << "f0";
  std::ofstream(d + "/gone.txt") << "gone";
  fs::create_symlink("sub/f.txt", d + "/link-to-file");
  fs::create_directory_symlink("sub", d + "/folder-link");
  fs::create_symlink("sub/none.txt", d + "/dangling");
  fs::create_symlink("loop", d + "/loop");
  const int file_fd = ::open((sub + "/f.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int gone_fd = ::open((d + "/gone.txt").c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_GE(file_fd, 0);
  ASSERT_GE(gone_fd, 0);
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::unlink((d + "/gone.txt").c_str()), 0);
  auto fd_path = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  struct Case {
    std::string path;
    os::Hold hold;
    int error;           // for a failed walk
    std::string folder;  // the folder the name is held in ("": none checked)
    std::string name;
    bool exists, through_link;
    os::Unnamed unnamed;
    std::string shown;
  };
  const Case cases[] = {
      {sub + "/f.txt", os::Hold::held, 0, sub, "f.txt", true, false, os::Unnamed::no, sub + "/f.txt"},
      {sub + "/../f0.txt", os::Hold::held, 0, d, "f0.txt", true, false, os::Unnamed::no, sub + "/../f0.txt"},
      {sub + "/new.txt", os::Hold::held, 0, sub, "new.txt", false, false, os::Unnamed::no, sub + "/new.txt"},
      {sub + "/", os::Hold::held, 0, sub, ".", true, false, os::Unnamed::no, sub + "/"},
      {d + "/link-to-file", os::Hold::held, 0, sub, "f.txt", true, true, os::Unnamed::no, d + "/sub/f.txt"},
      {d + "/folder-link/f.txt", os::Hold::held, 0, sub, "f.txt", true, false, os::Unnamed::no, d + "/folder-link/f.txt"},
      {d + "/dangling", os::Hold::held, 0, sub, "none.txt", false, true, os::Unnamed::no, d + "/sub/none.txt"},
      {fd_path(file_fd), os::Hold::held, 0, sub, "f.txt", true, true, os::Unnamed::no, sub + "/f.txt"},
      {fd_path(gone_fd), os::Hold::held, 0, "", std::to_string(gone_fd), true, true, os::Unnamed::deleted,
       d + "/gone.txt (deleted)"},
      {fd_path(pipe_fds[1]), os::Hold::held, 0, "", std::to_string(pipe_fds[1]), true, true, os::Unnamed::no,
       fd_path(pipe_fds[1])},
      {d + "/loop", os::Hold::failed, ELOOP, "", "", false, false, os::Unnamed::no, ""},
      {d + "/missing/x", os::Hold::failed, ENOENT, "", "", false, false, os::Unnamed::no, ""},
      {sub + "/f.txt/x", os::Hold::failed, ENOTDIR, "", "", false, false, os::Unnamed::no, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    os::HeldPath h;
    ASSERT_EQ(h.exists(), false);
    const os::Hold got = os::hold_path(c.path, h);
    ASSERT_EQ(got, c.hold);
    if (got == os::Hold::failed) {
      EXPECT_EQ(os::last_error(), c.error);
      continue;
    }
    if (!c.folder.empty()) {
      EXPECT_EQ(held_id(h.folder), path_id(c.folder));
    }
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.exists(), c.exists);
    EXPECT_EQ(h.through_link, c.through_link);
    EXPECT_EQ(h.unnamed, c.unnamed);
    EXPECT_EQ(h.shown, c.shown);
  }
  // What a held pipe is, for a refusal.
  os::HeldPath h;
  ASSERT_EQ(os::hold_path(fd_path(pipe_fds[1]), h), os::Hold::held);
  EXPECT_EQ(os::special_file_text(h), "it leads to a pipe");
  for (int fd : {file_fd, gone_fd, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// Everything after the walk goes through what it held: a file made in the
// held folder lands there after the folder was renamed and a link put under
// its old name, and the held file is opened in place there; a file put
// under the name after the walk is never opened for it (EAGAIN), nor is a
// name made by another since (EAGAIN); a FIFO no one reads is not waited
// for unless asked (ENXIO).
TEST(OsFile, HeldFolderIsTheOneCheckedWhateverHappensToItsPath) {
  TempDir dir(build_scratch());
  const std::string d = dir.path.string(), sub = d + "/sub", moved = d + "/moved", other = d + "/other";
  fs::create_directories(sub);
  fs::create_directories(other);
  std::ofstream(sub + "/f.txt") << "held";
  std::ofstream(other + "/f.txt") << "other";
  os::HeldPath h;
  ASSERT_EQ(os::hold_path(sub + "/f.txt", h), os::Hold::held);
  fs::rename(sub, moved);
  fs::create_directory_symlink(other, sub);
  os::File made;
  std::string name;
  ASSERT_TRUE(os::create_unique_in(h.folder, "f.txt.", ".partial", made, name));
  EXPECT_TRUE(fs::exists(moved + "/" + name));
  EXPECT_FALSE(fs::exists(other + "/" + name));
  os::File f;
  ASSERT_TRUE(os::open_held_for_writing(h, false, f));
  ASSERT_TRUE(os::write_all(f, "new", 3));
  f.close();
  EXPECT_EQ(fs::file_size(moved + "/f.txt"), 3u);
  EXPECT_EQ(fs::file_size(other + "/f.txt"), 5u);

  // Another file under the name since the walk.
  std::ofstream(moved + "/swapped.txt") << "swapped";
  fs::rename(moved + "/swapped.txt", moved + "/f.txt");
  EXPECT_FALSE(os::open_held_for_writing(h, false, f));
  EXPECT_EQ(os::last_error(), EAGAIN);
  EXPECT_EQ(fs::file_size(moved + "/f.txt"), 7u);
  // A name made by another since the walk found nothing there.
  os::HeldPath fresh;
  ASSERT_EQ(os::hold_path(moved + "/later.txt", fresh), os::Hold::held);
  std::ofstream(moved + "/later.txt") << "theirs";
  EXPECT_FALSE(os::open_held_for_writing(fresh, false, f));
  EXPECT_EQ(os::last_error(), EAGAIN);
  EXPECT_EQ(fs::file_size(moved + "/later.txt"), 6u);

  ASSERT_EQ(::mkfifo((d + "/p").c_str(), 0600), 0);
  os::HeldPath fifo;
  ASSERT_EQ(os::hold_path(d + "/p", fifo), os::Hold::held);
  EXPECT_FALSE(os::open_held_for_writing(fifo, false, f));
  EXPECT_EQ(os::last_error(), ENXIO);
}
