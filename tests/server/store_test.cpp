// Start-up of the snapshot store on folders left by earlier runs: leftovers,
// a user's files, damaged, misnamed and foreign files, checkpoints whose
// pages are gone, and eviction to the cap by file time; which folders are
// stores at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/file_io.h"
#include "server/kvsnap.h"
#include "server/snap_model.h"
#include "server_fixture.h"
#include "../unprivileged.h"

using namespace tolvex;
using namespace tolvex::testing_server;
namespace fs = std::filesystem;

namespace {

// A folder written by a real run: checkpoints of 300 and 600 tokens of one
// prompt, sharing page p0; p1 belongs to the longer one only.
struct Golden {
  TempDir dir{"golden"};
  kvsnap::Geometry geo;
  uint64_t fp = 0;
  std::string ck300, ck600, p0, p1;
  Golden() {
    Quiet q;
    auto m = make_model(1024);
    kvsnap::Store st;
    kvsnap::Cfg cfg;
    cfg.dir = dir.path;
    EXPECT_TRUE(kvsnap_open_model(st, cfg, *m, {mini().files.base}, ""));
    geo = st.geo;
    fp = st.model_fp;
    const auto ids = prompt(600, 1000, 12);
    std::vector<kvsnap::Cap> caps;
    m->prefill(std::vector<int32_t>(ids.begin(), ids.begin() + 300), 0, true, true);
    kvsnap_capture(st, *m, std::vector<int32_t>(ids.begin(), ids.begin() + 300), false, caps);
    m->prefill(std::vector<int32_t>(ids.begin() + 300, ids.end()), 300, true, true);
    kvsnap_capture(st, *m, ids, false, caps);
    kvsnap_capture_pages_for(st, *m, ids, caps);
    kvsnap_sync(st);
    std::lock_guard<std::mutex> lk(st.mu);
    ck300 = st.index.at(0)->name;
    ck600 = st.index.at(1)->name;
    p0 = kvsnap::page_name(st.index[1]->page_keys.at(0), false);
    p1 = kvsnap::page_name(st.index[1]->page_keys.at(1), false);
  }
};
Golden& golden() {
  static Golden* g = [] {
    auto* made = new Golden;
    testing_scratch::remove_at_exit(made->dir.path);
    return made;
  }();
  return *g;
}

// Files of a project folder whose names start as the store's do.
void project_files(const std::string& d) {
  for (const char* n : {"tmp_results/run1.csv", "s_scans/img1.txt", "tmp_notes.txt", "c_budget.kvc", "k_list.kck"}) {
    fs::create_directories(fs::path(d + "/" + n).parent_path());
    std::ofstream(d + "/" + n) << n;
  }
}

void patch_u32(const std::string& path, uint64_t offset, uint32_t v) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace

TEST(KvsnapStore, StartupScanTable) {
  Golden& g = golden();
  struct Case {
    const char* name;
    std::function<void(const std::string& d)> change;
    size_t unusable, unreferenced, checkpoints, pages;
    std::vector<std::string> kept;     // files still there
    std::vector<std::string> removed;  // files gone
  };
  const Case cases[] = {
      {"as written", [](const std::string&) {}, 0, 0, 2, 2, {g.ck300, g.ck600, g.p0, g.p1}, {}},
      // The store's own temporary file goes; a folder of that prefix is none.
      {"tmp leftovers",
       [&](const std::string& d) {
         std::ofstream(d + "/tmp_" + g.ck300) << "half";
         fs::create_directories(d + "/tmp_dir/x");
       },
       0, 0, 2, 2, {g.ck300, "tmp_dir/x"}, {"tmp_" + g.ck300}},
      // A user's files that a store holds are not the store's: only regular
      // files under its exact names are.
      {"a user's files",
       [&](const std::string& d) {
         project_files(d);
         std::ofstream(d + "/k_0300_0000000000000001.kck") << "x";
         std::ofstream(d + "/c_000000000000000A.kvc") << "x";
         fs::create_directories(d + "/c_0000000000000002.kvc/inside");
         std::ofstream(d + "/user.txt") << "x";
         fs::create_symlink(d + "/user.txt", d + "/c_0000000000000003.kvc");
         fs::create_symlink(d + "/user.txt", d + "/tmp_k_1_0000000000000004.kck");
       },
       0, 0, 2, 2,
       {"tmp_results/run1.csv", "s_scans/img1.txt", "tmp_notes.txt", "c_budget.kvc", "k_list.kck",
        "k_0300_0000000000000001.kck", "c_000000000000000A.kvc", "c_0000000000000002.kvc/inside", "user.txt",
        "c_0000000000000003.kvc", "tmp_k_1_0000000000000004.kck"},
       {}},
      {"foreign file", [](const std::string& d) { std::ofstream(d + "/notes.txt") << "x"; }, 0, 0, 2, 2,
       {"notes.txt"}, {}},
      {"misnamed page", [&](const std::string& d) { fs::copy_file(d + "/" + g.p1, d + "/c_0000000000000001.kvc"); },
       1, 0, 2, 2, {g.p1}, {"c_0000000000000001.kvc"}},
      {"short page",
       [&](const std::string& d) { fs::resize_file(d + "/" + g.p1, fs::file_size(d + "/" + g.p1) - 1); }, 2, 0,
       1, 1, {g.ck300, g.p0}, {g.p1, g.ck600}},
      {"page with element size 3", [&](const std::string& d) { patch_u32(d + "/" + g.p0, 36, 3); }, 3, 1, 0, 0,
       {}, {g.p0, g.p1, g.ck300, g.ck600}},
      {"missing page", [&](const std::string& d) { fs::remove(d + "/" + g.p0); }, 2, 1, 0, 0, {},
       {g.p1, g.ck300, g.ck600}},
      {"misnamed checkpoint",
       [&](const std::string& d) { fs::rename(d + "/" + g.ck300, d + "/k_301" + g.ck300.substr(5)); }, 1, 0, 1, 2,
       {g.ck600, g.p0, g.p1}, {"k_301" + g.ck300.substr(5)}},
      {"checkpoint one byte long",
       [&](const std::string& d) { std::ofstream(d + "/" + g.ck600, std::ios::app | std::ios::binary) << 'x'; }, 1,
       1, 1, 1, {g.ck300, g.p0}, {g.ck600, g.p1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d(std::string("scan"));
    fs::copy(g.dir.path, d.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    c.change(d.path);
    Quiet q;
    kvsnap::Store st;
    kvsnap::Cfg cfg;
    cfg.dir = d.path;
    ASSERT_TRUE(kvsnap_open(st, cfg, g.geo, g.fp, 0));
    const std::string log = q.take();
    EXPECT_EQ(st.opened.unusable, c.unusable);
    EXPECT_EQ(st.opened.unreferenced, c.unreferenced);
    const auto r = kvsnap_sync(st);
    EXPECT_EQ(r.checkpoints, c.checkpoints);
    EXPECT_EQ(r.pages, c.pages);
    uint64_t disk = 0;
    for (const auto& n : d.names())
      if (kvsnap::store_file_name(n, false) && fs::is_regular_file(fs::symlink_status(d.path + "/" + n)))
        disk += fs::file_size(d.path + "/" + n);
    EXPECT_EQ(r.total_bytes, disk);
    for (const auto& n : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(d.path + "/" + n))) << n;
    for (const auto& n : c.removed) EXPECT_FALSE(fs::exists(d.path + "/" + n)) << n;
    EXPECT_EQ(log.find("removed 1 pre-A4"), std::string::npos) << log;
    if (c.unusable + c.unreferenced == 0) {
      EXPECT_EQ(log.find("unusable"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("kvsnap: index " + std::to_string(c.checkpoints) + " checkpoints"), std::string::npos) << log;
  }
}

// Over the cap, start-up evicts the checkpoints with the oldest file times
// first; a page shared with a kept checkpoint stays.
TEST(KvsnapStore, EvictionByFileTimeKeepsSharedPages) {
  Golden& g = golden();
  TempDir d("evict");
  fs::copy(g.dir.path, d.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const int64_t now = os::file_time_now();
  ASSERT_TRUE(os::set_last_write_time(d.path + "/" + g.ck600, now - 20000000));
  ASSERT_TRUE(os::set_last_write_time(d.path + "/" + g.ck300, now - 10000000));
  uint64_t total = 0;
  for (const auto& n : d.names()) total += fs::file_size(d.path + "/" + n);
  Quiet q;
  kvsnap::Store st;
  kvsnap::Cfg cfg;
  cfg.dir = d.path;
  cfg.cap_bytes = total - 1;
  ASSERT_TRUE(kvsnap_open(st, cfg, g.geo, g.fp, 0));
  const std::string log = q.take();
  EXPECT_NE(log.find("kvsnap: evicted " + g.ck600 + " (LRU"), std::string::npos) << log;
  EXPECT_EQ(d.names(), (std::vector<std::string>{g.p0, g.ck300}));
  EXPECT_EQ(kvsnap_sync(st).total_bytes, fs::file_size(d.path + "/" + g.p0) + fs::file_size(d.path + "/" + g.ck300));
}

// A folder that cannot hold a store turns snapshots off with one line that
// says why, its path shown absolute as the store's other lines show it: a
// file in its place, a link to a folder that does not exist (saying so, not
// "File exists"), a folder that cannot be made under a file, and the
// default folder in a working folder the user may not write (run as an
// unprivileged user in a child, where the permissions apply also to root's
// test run).
TEST(KvsnapStore, UnusableDirectoryTurnsSnapshotsOff) {
  TempDir d("notdir");
  std::ofstream(d.path + "/file") << "x";
  // The unprivileged child's folder lies where that user can reach it,
  // wherever the build folder is.
  const std::string shared = testing_unprivileged::reachable_dir("notdir");
  if (shared.empty()) GTEST_SKIP() << "no folder the unprivileged user can reach could be made";
  const std::string readonly = fs::canonical(shared).string() + "/readonly";
  fs::create_directories(readonly);
  ::chmod(readonly.c_str(), 0555);
  struct Case {
    const char* name;
    std::string cwd;  // the working folder (a child's); empty: the test's own
    std::string dir;  // the setting
    std::string shown, why;
  };
  fs::create_symlink(d.path + "/gone", d.path + "/to-gone");
  const Case cases[] = {
      {"a file", "", d.path + "/file", d.path + "/file", "it is not a folder"},
      {"a link to a missing folder", "", d.path + "/to-gone", d.path + "/to-gone",
       "it is a symbolic link to " + d.path + "/gone, a folder that does not exist"},
      {"under a file", "", d.path + "/file/kvsnap", d.path + "/file/kvsnap", "it cannot be made: Not a directory"},
      {"default folder in a read-only working folder", readonly, "data/kvsnap", readonly + "/data/kvsnap",
       "it cannot be made: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    if (c.cwd.empty()) {
      Quiet q;
      kvsnap::Store st;
      kvsnap::Cfg cfg;
      cfg.dir = c.dir;
      EXPECT_FALSE(kvsnap_open(st, cfg, kvsnap::Geometry{}, 1, 0));
      EXPECT_TRUE(cfg.dir.empty());
      EXPECT_TRUE(kvsnap_find(st, {1, 2, 3}, false, 0, {}) == nullptr);
      log = q.take();
    } else {
      // The child's standard error and its verdict come back as its text.
      const std::optional<std::string> got = testing_unprivileged::as_unprivileged([&]() -> std::string {
        if (::chdir(c.cwd.c_str()) != 0) return "no folder";
        Quiet q;
        kvsnap::Store st;
        kvsnap::Cfg cfg;
        cfg.dir = c.dir;
        const bool opened = kvsnap_open(st, cfg, kvsnap::Geometry{}, 1, 0);
        return q.take() + (opened || !cfg.dir.empty() ? "|opened" : "|off");
      });
      if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
      log = *got;
      ASSERT_NE(log.rfind('|'), std::string::npos) << log;  // the child's verdict ("no folder" without one)
      EXPECT_EQ(log.substr(log.rfind('|')), "|off");
      log.erase(log.rfind('|'));
      EXPECT_FALSE(fs::exists(c.cwd + "/data"));
    }
    EXPECT_EQ(log, "kvsnap: cannot use " + c.shown + ": disabled (" + c.why + ")\n");
  }
}

// A folder is one store's: a second store (another server) opened on it
// while the first holds it stays off and touches nothing there, the first
// one's files in the making included; once the first closes, the folder is
// free again. The lock is the open folder's, so it is refused within one
// process too, and no file in the folder carries it: with every file there
// deleted (the mark, a lock file an earlier version left) the folder stays
// held. The line names the folder and the setting.
TEST(KvsnapStore, OneStorePerFolder) {
  TempDir d("locked");
  Quiet q;
  kvsnap::Store first;
  kvsnap::Cfg cfg1;
  cfg1.dir = d.path;
  std::ofstream(d.path + "/kvsnap.lock") << "";
  ASSERT_TRUE(kvsnap_open(first, cfg1, kvsnap::Geometry{}, 1, 0));
  EXPECT_TRUE(fs::is_regular_file(d.path + "/kvsnap.store"));
  fs::remove(d.path + "/kvsnap.store");
  fs::remove(d.path + "/kvsnap.lock");
  // What the first store is writing at this moment, and a page file it has
  // written but not yet listed in a checkpoint.
  std::ofstream(d.path + "/tmp_k_300_0000000000000001.kck") << "half written";
  const std::string page = kvsnap::page_name(0x1234, false);
  std::ofstream(d.path + "/" + page) << "not yet referenced";
  q.take();

  kvsnap::Store second;
  kvsnap::Cfg cfg2;
  cfg2.dir = d.path;
  EXPECT_FALSE(kvsnap_open(second, cfg2, kvsnap::Geometry{}, 1, 0));
  EXPECT_TRUE(cfg2.dir.empty());
  EXPECT_EQ(q.take(), "kvsnap: " + kvsnap::kvsnap_shown_dir(d.path) +
                          " is in use by another server: snapshots are off for this server; "
                          "TOLVEX_KVSNAP_DIR chooses another folder\n");
  EXPECT_EQ(d.names(), (std::vector<std::string>{page, "tmp_k_300_0000000000000001.kck"}));
  EXPECT_FALSE(fs::exists(d.path + "/kvsnap.store"));
  EXPECT_TRUE(kvsnap_find(second, {1, 2, 3}, false, 0, {}) == nullptr);

  kvsnap_close(first);
  kvsnap::Store third;
  kvsnap::Cfg cfg3;
  cfg3.dir = d.path;
  EXPECT_TRUE(kvsnap_open(third, cfg3, kvsnap::Geometry{}, 1, 0));
  // Now its own start-up clears the leftovers; the folder, holding store
  // files only, is marked again.
  EXPECT_TRUE(d.names().empty());
  EXPECT_TRUE(fs::is_regular_file(d.path + "/kvsnap.store"));
}

namespace {

// Every entry under a folder (links not followed) with its size, or -1 for a
// folder or a link: what "nothing touched" compares.
std::map<std::string, int64_t> listing(const std::string& dir) {
  std::map<std::string, int64_t> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto t = it->symlink_status().type();
    out[fs::relative(it->path(), dir).string()] = t == fs::file_type::regular ? int64_t(it->file_size()) : -1;
  }
  return out;
}

}  // namespace

// Which folders are stores. A folder the store makes, an empty one, or one
// holding nothing but store files (a store of an earlier version: its lock
// file, snapshot files, temporary files) is one and gets the mark; a folder
// holding anything else without the mark is a user's: snapshots are off,
// one line names the folder and what is in it, and nothing there changes
// (no mark, no file removed).
TEST(KvsnapStore, FolderIsAStoreOnlyWhenMarkedOrHoldingStoreFilesOnly) {
  Golden& g = golden();
  auto earlier_store = [&](const std::string& d) {
    fs::copy(g.dir.path, d, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(d + "/kvsnap.store");
    std::ofstream(d + "/kvsnap.lock") << "";
    std::ofstream(d + "/tmp_" + g.p0) << "half";
  };
  struct Case {
    const char* name;
    std::string sub;  // the store's folder under the test's one
    std::function<void(const std::string& d)> make;
    std::string refused;  // what the line says the folder holds; empty: a store
    size_t checkpoints;
  };
  const Case cases[] = {
      {"missing folder", "a/b", [](const std::string&) {}, "", 0},
      {"empty folder", "e", [](const std::string& d) { fs::create_directories(d); }, "", 0},
      {"earlier version's store", "old", earlier_store, "", 2},
      {"a project folder", "project",
       [](const std::string& d) {
         fs::create_directories(d);
         project_files(d);
       },
       "c_budget.kvc, k_list.kck, s_scans and 2 more", 0},
      {"earlier version's store with a user's file", "old-plus",
       [&](const std::string& d) {
         earlier_store(d);
         std::ofstream(d + "/notes.txt") << "x";
       },
       "notes.txt", 0},
      {"a link under a page file's name", "link",
       [&](const std::string& d) {
         fs::create_directories(d);
         std::ofstream(d + "/../target.txt") << "x";
         fs::create_symlink("../target.txt", d + "/" + kvsnap::page_name(5, false));
       },
       kvsnap::page_name(5, false), 0},
      {"a folder under a mark's name", "markdir",
       [&](const std::string& d) { fs::create_directories(d + "/kvsnap.store"); }, "kvsnap.store", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top("claim");
    const std::string d = top.path + "/" + c.sub;
    c.make(d);
    const auto before = fs::exists(d) ? listing(d) : std::map<std::string, int64_t>{};
    Quiet q;
    kvsnap::Store st;
    kvsnap::Cfg cfg;
    cfg.dir = d;
    const bool opened = kvsnap_open(st, cfg, g.geo, g.fp, 0);
    const std::string log = q.take();
    EXPECT_EQ(opened, c.refused.empty()) << log;
    if (!opened) {
      EXPECT_EQ(log, "kvsnap: " + kvsnap::kvsnap_shown_dir(d) + " is not a snapshot store (it holds other files: " +
                         c.refused + "): snapshots are off for this server; TOLVEX_KVSNAP_DIR chooses another folder\n");
      EXPECT_TRUE(cfg.dir.empty());
      EXPECT_EQ(listing(d), before);
      continue;
    }
    EXPECT_TRUE(fs::is_regular_file(d + "/kvsnap.store"));
    EXPECT_EQ(kvsnap_sync(st).checkpoints, c.checkpoints);
    // An earlier version's lock file is the store's and stays; its leftovers go.
    if (c.checkpoints) {
      EXPECT_TRUE(fs::exists(d + "/kvsnap.lock"));
      EXPECT_FALSE(fs::exists(d + "/tmp_" + g.p0));
    }
  }
}

// The names the store gives its files, with and without the temporary
// prefix; everything else is a user's.
TEST(KvsnapStore, StoreFileNames) {
  for (const char* n : {"c_0123456789abcdef.kvc", "m_0000000000000000.kvm", "k_1_ffffffffffffffff.kck",
                        "k_16777215_0000000000000001.kck"}) {
    EXPECT_TRUE(kvsnap::store_file_name(n, false)) << n;
    EXPECT_TRUE(kvsnap::store_file_name(std::string("tmp_") + n, true)) << n;
    EXPECT_FALSE(kvsnap::store_file_name(std::string("tmp_") + n, false)) << n;
  }
  for (const char* n : {"c_budget.kvc", "k_list.kck", "c_0123456789ABCDEF.kvc", "c_0123456789abcde.kvc",
                        "c_0123456789abcdef0.kvc", "m_0123456789abcdef.kvc", "k_0_0000000000000001.kck",
                        "k_16777216_0000000000000001.kck", "k_01_0000000000000001.kck", "k_-1_0000000000000001.kck",
                        "k__0000000000000001.kck", "tmp_notes.txt", "tmp_tmp_c_0123456789abcdef.kvc", "kvsnap.lock",
                        "", "c_", "k_1_0000000000000001.kckx"}) {
    EXPECT_FALSE(kvsnap::store_file_name(n, true)) << n;
  }
}

// A page job that ends after every checkpoint using it was dropped leaves no
// file and no map entry; a job larger than the queue limit enters an empty
// queue at once.
TEST(KvsnapStore, WriterDropsUnneededPagesAndTakesOversizedJobs) {
  TempDir d("writer");
  Quiet q;
  kvsnap::Store st;
  kvsnap::Cfg cfg;
  cfg.dir = d.path;
  cfg.queue_bytes = 1000;
  ASSERT_TRUE(kvsnap_open(st, cfg, kvsnap::Geometry{}, 1, 0));
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.pages[42] = kvsnap::PageEnt{0, 0, kvsnap::PageState::pending};  // its last user already gone
  }
  kvsnap::Job job;
  job.kind = 0;
  job.key = 42;
  job.buf = hostbuf_take(kvsnap::page_file_size(st.geo, 1, 2, 0));
  ASSERT_TRUE(job.buf.data);
  std::memset(job.buf.data, 0, job.buf.size);
  kvsnap_queue_wait(st, std::move(job));  // 2,162,736 bytes > the 1,000-byte limit
  const auto r = kvsnap_sync(st);
  EXPECT_EQ(r.pages, 0u);
  EXPECT_TRUE(d.names().empty());
}

// The start-up line shows the store's folder as an absolute path: the
// default "data/kvsnap" lands in whatever folder the server starts from.
TEST(KvsnapStore, ShownFolderIsAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(kvsnap::kvsnap_shown_dir("data/kvsnap"), cwd + "/data/kvsnap");
  EXPECT_EQ(kvsnap::kvsnap_shown_dir("./a/../snaps/"), cwd + "/snaps/");
  EXPECT_EQ(kvsnap::kvsnap_shown_dir("/srv/kvsnap"), "/srv/kvsnap");
}

// The default store folder is no untracked clutter in a checkout.
TEST(KvsnapStore, DefaultFolderIsIgnoredByGit) {
  std::ifstream in(std::string(TOLVEX_SOURCE_DIR) + "/.gitignore");
  ASSERT_TRUE(in.good());
  std::string line;
  bool listed = false;
  while (std::getline(in, line)) listed = listed || line == "data/kvsnap/";
  EXPECT_TRUE(listed);
}
