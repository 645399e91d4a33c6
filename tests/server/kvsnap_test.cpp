// Snapshots of live sequences on the miniature model: capture, the writer, and
// restore into a fresh model, compared bit for bit with prefilling the same
// prefix; the damaged-file cases and what each leaves in the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "server/kvsnap.h"
#include "server/kvsnap_keys.h"
#include "server/snap_model.h"
#include "server_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_server;
namespace fs = std::filesystem;

namespace {

constexpr int kCtx = 1024;

struct Snap {
  TempDir dir;
  kvsnap::Store st;
  kvsnap::Cfg cfg;
  explicit Snap(const std::string& name, GpuModel& m) : dir(name) {
    cfg.dir = dir.path;
    Quiet q;
    EXPECT_TRUE(kvsnap_open_model(st, cfg, m, {mini().files.base}, ""));
  }
};

// Prefills ids[0, n) from a reset state and stores the snapshot of that prefix.
void save(Snap& s, GpuModel& m, const std::vector<int32_t>& ids, int n, bool mtp = false) {
  m.reset_state();
  const std::vector<int32_t> pre(ids.begin(), ids.begin() + n);
  m.prefill(pre, 0, true, true);
  if (mtp) m.seq.mpos = n - 1;  // as if the draft head had followed the prefill
  std::vector<kvsnap::Cap> caps;
  kvsnap_capture(s.st, m, pre, mtp, caps);
  ASSERT_EQ(caps.size(), 1u);
  kvsnap_capture_pages_for(s.st, m, pre, caps);
  EXPECT_TRUE(caps.empty());
  kvsnap_sync(s.st);
}

// Finds and restores the longest stored prefix of ids into m; the restore line.
std::string restore(Snap& s, GpuModel& m, const std::vector<int32_t>& ids, bool expect_ok, int* got = nullptr) {
  Quiet q;
  auto e = kvsnap_find(s.st, ids, false, 0, {});
  EXPECT_TRUE(e != nullptr);
  if (!e) return "";
  std::vector<int32_t> live;
  bool mtp = false;
  const bool ok = kvsnap_restore(s.st, m, e, ids, live, &mtp);
  EXPECT_EQ(ok, expect_ok);
  if (got) *got = ok ? int(live.size()) : -1;
  return q.take();
}

bool in_index(kvsnap::Store& st, const std::string& name) {
  std::lock_guard<std::mutex> lk(st.mu);
  for (auto& e : st.index)
    if (e->name == name) return true;
  return false;
}

// Flips one byte of a file at offset.
void flip_byte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(std::streamoff(offset));
  char c = 0;
  f.get(c);
  f.seekp(std::streamoff(offset));
  f.put(char(c ^ 0x5a));
}

std::vector<std::string> files_starting(const TempDir& d, const char* prefix) {
  std::vector<std::string> out;
  for (auto& n : d.names())
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

// Once the writer is idle: the store's byte total, the folder's bytes and the
// bytes of the files the index holds agree, and every file in the folder is
// one the index holds.
void expect_totals_agree(Snap& s, const std::string& when) {
  SCOPED_TRACE(when);
  const auto r = kvsnap_sync(s.st);
  uint64_t disk = 0;
  std::set<std::string> on_disk;
  for (auto& e : fs::directory_iterator(s.dir.path)) {
    if (e.path().filename() == kvsnap::kMarkName) continue;  // the store's mark, no snapshot
    disk += fs::file_size(e.path());
    on_disk.insert(e.path().filename().string());
  }
  uint64_t indexed = 0;
  std::set<std::string> known;
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    for (const auto& e : s.st.index) {
      EXPECT_TRUE(e->persisted) << e->name;
      indexed += e->bytes;
      known.insert(e->name);
    }
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& [k, p] : pass == 0 ? s.st.pages : s.st.mtp_pages) {
        EXPECT_EQ(p.state, kvsnap::PageState::stored);
        indexed += p.bytes;
        known.insert(kvsnap::page_name(k, pass == 1));
      }
  }
  EXPECT_EQ(r.total_bytes, disk);
  EXPECT_EQ(indexed, disk);
  EXPECT_EQ(known, on_disk);
}

}  // namespace

// Capture, then restore: into the same model after another sequence ran,
// the continuation is the one the captured sequence itself gives, bit for
// bit; into a fresh model, the state is byte for byte the captured one. For
// the page boundaries F = 0 (256 tokens, the whole page in the tail) and
// F = 1 (257 tokens, a one-token tail), with paged and unpaged KV and the bf16
// cache whose transposed V groups are rebuilt on restore.
TEST(Kvsnap, RestoreContinuesLikePrefill) {
  struct Case {
    const char* name;
    os::MapEnv env;
    int n;
  };
  const Case cases[] = {
      {"unpaged 256", {}, 256},
      {"unpaged 257", {}, 257},
      {"unpaged 600", {}, 600},
      {"paged 257", {{"TOLVEX_KV_PAGED", "1"}}, 257},
      {"paged 520", {{"TOLVEX_KV_PAGED", "1"}}, 520},
      {"bf16 transposed 300", {{"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_WMMA_BTV", ""}}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet q;
    const auto ids = prompt(c.n + 40, 1000, uint32_t(c.n));
    const std::vector<int32_t> rest(ids.begin() + c.n, ids.end());
    auto a = make_model(kCtx, c.env);
    if (c.env.find("TOLVEX_QSA_WMMA_BTV")) {
      ASSERT_TRUE(a->kv.d_vcbt != nullptr);
    }
    Snap s(std::string("restore-") + std::to_string(c.n), *a);
    save(s, *a, ids, c.n);
    const std::vector<uint8_t> saved = state_bytes(*a, c.n);
    const int F = (c.n - 1) / 256;
    {
      std::lock_guard<std::mutex> lk(s.st.mu);
      ASSERT_EQ(s.st.index.size(), 1u);
      EXPECT_EQ(s.st.index[0]->pages, F);
      EXPECT_EQ(int(s.st.index[0]->tail_ids.size()), c.n - 256 * F);
      EXPECT_EQ(int(s.st.pages.size()), F);
    }
    const auto want = continuation(*a, rest, 3);
    a->reset_state();
    a->prefill(prompt(30, 1000, 99), 0, true, true);  // some other sequence first
    int got = 0;
    const std::string line = restore(s, *a, ids, true, &got);
    EXPECT_EQ(got, c.n);
    EXPECT_NE(line.find("kvsnap: restored " + std::to_string(c.n) + " tokens"), std::string::npos) << line;
    EXPECT_EQ(a->seq.history.size(), size_t(c.n));
    EXPECT_TRUE(state_bytes(*a, c.n) == saved);
    EXPECT_TRUE(continuation(*a, rest, 3) == want);

    auto b = make_model(kCtx, c.env);
    restore(s, *b, ids, true, &got);
    EXPECT_EQ(b->seq.pos, c.n);
    EXPECT_TRUE(state_bytes(*b, c.n) == saved);
  }
}

// Two captures of one sequence share their first pages: each shared page is
// written once, both hold a reference, and a capture already stored is not
// written again.
TEST(Kvsnap, SharedPagesWrittenOnceAndCountedOnce) {
  Quiet q;
  const auto ids = prompt(700, 1000, 3);
  auto m = make_model(kCtx);
  Snap s("shared", *m);
  m->prefill(std::vector<int32_t>(ids.begin(), ids.begin() + 300), 0, true, true);
  std::vector<kvsnap::Cap> caps;
  kvsnap_capture(s.st, *m, std::vector<int32_t>(ids.begin(), ids.begin() + 300), false, caps);
  m->prefill(std::vector<int32_t>(ids.begin() + 300, ids.begin() + 600), 300, true, true);
  const std::vector<int32_t> all(ids.begin(), ids.begin() + 600);
  kvsnap_capture(s.st, *m, all, false, caps);
  ASSERT_EQ(caps.size(), 2u);
  kvsnap_capture_pages_for(s.st, *m, all, caps);
  const auto r = kvsnap_sync(s.st);
  EXPECT_EQ(r.checkpoints, 2u);
  EXPECT_EQ(r.pages, 2u);  // page 0 shared, page 1 only the longer one's
  const uint64_t disk = s.dir.bytes();
  EXPECT_EQ(r.total_bytes, disk);
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    EXPECT_EQ(s.st.pages.at(s.st.index[0]->page_keys[0]).users, 2);
  }
  const std::string log = q.take();
  EXPECT_NE(log.find("saved 300 tokens"), std::string::npos);
  EXPECT_NE(log.find("+ 1 new pages"), std::string::npos) << log;  // each adds one page
  // The same capture again: nothing new is written.
  kvsnap_capture(s.st, *m, all, false, caps);
  kvsnap_capture_pages_for(s.st, *m, all, caps);
  EXPECT_EQ(kvsnap_sync(s.st).total_bytes, disk);
  EXPECT_EQ(q.take().find("saved"), std::string::npos);
}

// The store is the folder it locked, whatever its path names later. With
// that folder renamed under an open store, or removed and made again, a
// second store opened on the old path locks a folder of its own; the first
// store's stored prefix is still read from the folder it locked (while that
// exists) and its saves land there (under the folder's new name; nowhere once
// it is gone), never in the second store's folder.
TEST(Kvsnap, StoreKeepsToItsLockedFolder) {
  struct Case {
    const char* name;
    bool removed;  // removed and made again; else renamed
  };
  const Case cases[] = {{"renamed", false}, {"removed and made again", true}};
  const auto ids = prompt(600, 1000, 13);
  auto m = make_model(kCtx);
  auto store_names = [](const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != kvsnap::kMarkName) out.insert(e.path().filename().string());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet q;
    Snap s(std::string("locked-") + (c.removed ? "removed" : "renamed"), *m);
    const std::string path = s.dir.path, moved = path + "-old";
    struct Gone {
      std::string p;
      ~Gone() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } gone{moved};
    save(s, *m, ids, 300);
    ASSERT_EQ(files_starting(s.dir, "k_").size(), 1u);
    if (c.removed) {
      fs::remove_all(path);
      fs::create_directories(path);
    } else {
      fs::rename(path, moved);
    }
    kvsnap::Store second;
    kvsnap::Cfg cfg2;
    cfg2.dir = path;
    ASSERT_TRUE(kvsnap_open_model(second, cfg2, *m, {mini().files.base}, ""));

    int got = 0;
    restore(s, *m, ids, !c.removed, &got);
    if (!c.removed) {
      EXPECT_EQ(got, 300);
    }
    save(s, *m, ids, 600);
    const auto first = kvsnap_sync(s.st);
    q.take();

    EXPECT_TRUE(store_names(path).empty());
    EXPECT_TRUE(fs::is_regular_file(path + "/" + kvsnap::kMarkName));
    EXPECT_EQ(kvsnap_sync(second).checkpoints, 0u);
    if (c.removed) {
      EXPECT_EQ(first.checkpoints, 0u);
      continue;
    }
    // Both checkpoints and their two pages, in the renamed folder.
    std::set<std::string> indexed;
    {
      std::lock_guard<std::mutex> lk(s.st.mu);
      for (const auto& e : s.st.index) indexed.insert(e->name);
      for (const auto& [k, p] : s.st.pages) indexed.insert(kvsnap::page_name(k, false));
    }
    EXPECT_EQ(first.checkpoints, 2u);
    EXPECT_EQ(indexed.size(), 4u);
    EXPECT_EQ(store_names(moved), indexed);
  }
}

// A checkpoint file one byte short or long is "bad checkpoint" and deleted; a
// tail that does not match the prompt is caught before the model is touched.
TEST(Kvsnap, DamagedCheckpointFilesAreDeleted) {
  Quiet q;
  const auto ids = prompt(340, 1000, 4);
  auto m = make_model(kCtx);
  Snap s("damaged", *m);
  for (int change : {-1, +1}) {
    save(s, *m, ids, 300);
    std::string name;
    {
      std::lock_guard<std::mutex> lk(s.st.mu);
      name = s.st.index.back()->name;
    }
    const std::string path = s.dir.path + "/" + name;
    fs::resize_file(path, uint64_t(int64_t(fs::file_size(path)) + change));
    const std::string line = restore(s, *m, ids, false);
    EXPECT_NE(line.find("failed (bad checkpoint, non-fatal)"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(in_index(s.st, name));
    EXPECT_EQ(m->seq.pos, 300) << "refused from the header, before the model is touched";
  }
  // Tail ids of the prompt differ from the file's: refused before the model changes.
  save(s, *m, ids, 300);
  m->reset_state();
  m->prefill(prompt(20, 1000, 77), 0, true, true);
  std::shared_ptr<kvsnap::CkEnt> e;
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    e = s.st.index.back();
    e->users += 1;
  }
  auto other = ids;
  other[290] += 1;
  std::vector<int32_t> live;
  bool mtp = false;
  EXPECT_FALSE(kvsnap_restore(s.st, *m, e, other, live, &mtp));
  EXPECT_NE(q.take().find("bad checkpoint"), std::string::npos);
  EXPECT_EQ(m->seq.pos, 20);
  EXPECT_EQ(m->seq.history.size(), 20u);
}

// A checkpoint of another KV element size (all keys matching) does not fit the
// model: "device/geometry", and its file and entry stay. One whose body is
// damaged as well is deleted like any damaged file: the body is checked
// first. The model is not touched either way.
TEST(Kvsnap, GeometryMismatchKeepsOnlyIntactFiles) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged body" : "intact");
    Quiet q;
    const auto ids = prompt(320, 1000, 5);
    auto m = make_model(kCtx);
    Snap s(damaged ? "elem-damaged" : "elem", *m);
    save(s, *m, ids, 300);
    auto bf16 = make_model(kCtx, os::MapEnv{{"TOLVEX_QSA_KV_BF16", ""}});
    std::shared_ptr<kvsnap::CkEnt> e = kvsnap_find(s.st, ids, false, 0, {});
    ASSERT_TRUE(e);
    const std::string path = s.dir.path + "/" + e->name;
    if (damaged) flip_byte(path, fs::file_size(path) - 7);
    bf16->prefill(prompt(10, 1000, 8), 0, true, true);
    std::vector<int32_t> live;
    bool mtp = false;
    EXPECT_FALSE(kvsnap_restore(s.st, *bf16, e, ids, live, &mtp));
    const std::string line = q.take();
    EXPECT_NE(line.find(damaged ? "(bad checkpoint, non-fatal)" : "(device/geometry, non-fatal)"), std::string::npos)
        << line;
    EXPECT_EQ(in_index(s.st, e->name), !damaged);
    EXPECT_EQ(fs::exists(path), !damaged);
    EXPECT_EQ(bf16->seq.pos, 10) << "the model is not touched";
    EXPECT_EQ(e->users, 0);
    expect_totals_agree(s, "after the restore");
  }
}

// A checkpoint with the MTP layer whose MTP-section file is missing is
// restored without that layer; the rest of the state is exact.
TEST(Kvsnap, MissingMtpSectionRestoresWithoutIt) {
  Quiet q;
  const auto ids = prompt(560, 1000, 6);
  auto m = make_model(kCtx);
  ASSERT_GT(m->kv_layers, m->hp.n_qsa()) << "the miniature model has the MTP layer";
  Snap s("mtp", *m);
  save(s, *m, ids, 520, true);
  const std::vector<uint8_t> saved = state_bytes(*m, 520);
  std::vector<std::string> mfiles;
  for (auto& n : s.dir.names())
    if (n.rfind("m_", 0) == 0) mfiles.push_back(n);
  ASSERT_EQ(mfiles.size(), 2u);
  {
    auto b = make_model(kCtx);
    const std::string line = restore(s, *b, ids, true);
    EXPECT_NE(line.find("(mtp live)"), std::string::npos) << line;
    EXPECT_EQ(b->seq.mpos, 519);
    EXPECT_TRUE(state_bytes(*b, 520, true) == state_bytes(*m, 520, true));
  }
  fs::remove(s.dir.path + "/" + mfiles[1]);
  auto b = make_model(kCtx);
  const std::string line = restore(s, *b, ids, true);
  EXPECT_NE(line.find("restored 520 tokens"), std::string::npos) << line;
  EXPECT_EQ(line.find("(mtp live)"), std::string::npos) << line;
  EXPECT_TRUE(state_bytes(*b, 520) == saved);
}

// A missing page file: "bad page", and every idle checkpoint that lists the
// page goes with its file; one that another request is restoring stays.
TEST(Kvsnap, MissingPageCascadeSparesEntriesInUse) {
  Quiet q;
  const auto ids = prompt(800, 1000, 7);
  auto m = make_model(kCtx);
  Snap s("badpage", *m);
  save(s, *m, ids, 300);
  save(s, *m, ids, 600);
  save(s, *m, ids, 700);
  std::shared_ptr<kvsnap::CkEnt> busy, victim;
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    ASSERT_EQ(s.st.index.size(), 3u);
    busy = s.st.index[1];  // 600 tokens: "another request" holds it
    busy->users += 1;
    victim = s.st.index[0];
  }
  fs::remove(s.dir.path + "/" + kvsnap::page_name(victim->page_keys[0], false));
  auto b = make_model(kCtx);
  b->prefill(prompt(20, 1000, 70), 0, true, true);
  const std::string line = restore(s, *b, std::vector<int32_t>(ids.begin(), ids.begin() + 750), false);
  EXPECT_NE(line.find("(bad page, non-fatal)"), std::string::npos) << line;
  // The pages were being rewritten: the sequence is reset, not left half restored.
  EXPECT_EQ(b->seq.pos, 0);
  EXPECT_TRUE(b->seq.history.empty());
  EXPECT_FALSE(in_index(s.st, victim->name));
  EXPECT_TRUE(in_index(s.st, busy->name));
  EXPECT_FALSE(fs::exists(s.dir.path + "/" + victim->name));
  EXPECT_TRUE(fs::exists(s.dir.path + "/" + busy->name));
  std::lock_guard<std::mutex> lk(s.st.mu);
  EXPECT_EQ(s.st.index.size(), 1u);
}

TEST(Kvsnap, CaptureOfAnotherLengthIsSkipped) {
  Quiet q;
  auto m = make_model(kCtx);
  Snap s("skip", *m);
  const auto ids = prompt(40, 1000, 1);
  m->prefill(ids, 0, true, true);
  std::vector<kvsnap::Cap> caps;
  kvsnap_capture(s.st, *m, std::vector<int32_t>(ids.begin(), ids.begin() + 39), false, caps);
  EXPECT_TRUE(caps.empty());
  EXPECT_NE(q.take().find("kvsnap: save skipped: 39 tokens but live pos 40"), std::string::npos);
}

// A checkpoint stored without the MTP layer is saved again when a capture
// of the same prefix has it: the file is replaced, the index holds one entry
// and the total counts the new file once.
TEST(Kvsnap, CaptureWithMtpReplacesStoredOneWithout) {
  Quiet q;
  const auto ids = prompt(320, 1000, 8);
  auto m = make_model(kCtx);
  Snap s("mtp-replace", *m);
  save(s, *m, ids, 300, false);
  save(s, *m, ids, 300, true);
  const auto r = kvsnap_sync(s.st);
  EXPECT_EQ(r.checkpoints, 1u);
  EXPECT_EQ(r.mtp_sections, 1u);
  const uint64_t disk = s.dir.bytes();
  EXPECT_EQ(r.total_bytes, disk);
  std::lock_guard<std::mutex> lk(s.st.mu);
  ASSERT_EQ(s.st.index.size(), 1u);
  EXPECT_TRUE(s.st.index[0]->has_mtp);
  EXPECT_EQ(s.st.index[0]->bytes, fs::file_size(s.dir.path + "/" + s.st.index[0]->name));
}

// A sequence whose head rows are its state, the head behind it (standing
// aside, its rows kept): the head goes with the checkpoint as of the last
// page boundary it has passed, its sections those of the pages before it.
// Restored, the head stands at that boundary with its KV rows there as they
// were, and lacks every position after it, which a catch-up takes from
// their tokens alone. A head before the first boundary, or a sequence whose
// head rows are not its state, goes without the head; a level head goes
// whole.
TEST(Kvsnap, AHeadBehindGoesAsOfItsLastPageBoundary) {
  Quiet q;
  constexpr int kLen = 560;
  const auto ids = prompt(kLen + 40, 1000, 21);
  const struct {
    const char* what;
    bool tracks;
    int32_t mpos;      // the head's position when captured
    const char* live;  // the restore line's note on the head ("": none)
    int32_t restored;  // the restored head's position
  } cases[] = {
      {"behind, past two boundaries", true, 530, " (mtp live to 512)", 512},
      {"behind, past one", true, 300, " (mtp live to 256)", 256},
      {"behind, before the first boundary", true, 200, "", 0},
      {"level", true, kLen - 1, " (mtp live)", kLen - 1},
      {"a head whose rows are not the sequence's", false, 300, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_model(kCtx);
    ASSERT_TRUE(m->mtp.on);
    Snap s("head-behind", *m);
    m->reset_state();
    const std::vector<int32_t> pre(ids.begin(), ids.begin() + kLen);
    m->prefill(pre, 0, true, true);
    // The head's KV rows: a pattern, so that a restore that left them out
    // would show.
    const SnapShape sh = snap_shape(*m);
    const SnapDev d = snap_dev(*m);
    const KvPageCtx pc = snap_page_ctx(*m);
    std::vector<uint8_t> pattern(size_t(kLen) * size_t(sh.row_bytes()));
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
    for (uint8_t* base : {d.k, d.v})
      ASSERT_TRUE(kv_runs_copy(pc, 1, base + int64_t(sh.attn_layers) * d.kv_rows * sh.row_bytes(), pattern.data(), 0,
                               kLen, 256, sh.row_bytes()));
    m->seq.head_tracks = c.tracks;
    m->seq.mpos = c.mpos;
    if (c.mpos < kLen - 1) m->mtp_kept_restore(kLen - 1 - c.mpos, nullptr, nullptr, nullptr, 0);
    std::vector<kvsnap::Cap> caps;
    kvsnap_capture(s.st, *m, pre, true, caps);
    ASSERT_EQ(caps.size(), 1u);
    kvsnap_capture_pages_for(s.st, *m, pre, caps);
    kvsnap_sync(s.st);
    expect_totals_agree(s, "after the capture");
    auto b = make_model(kCtx);
    const std::string line = restore(s, *b, ids, true);
    EXPECT_NE(line.find("restored " + std::to_string(kLen) + " tokens"), std::string::npos) << line;
    EXPECT_EQ(line.find("(mtp live") != std::string::npos, *c.live != 0) << line;
    if (*c.live) {
      EXPECT_NE(line.find(c.live), std::string::npos) << line;
    }
    if (!*c.live) continue;
    EXPECT_EQ(b->seq.mpos, c.restored);
    EXPECT_EQ(b->mtp_rows_behind(), kLen - 1 - c.restored);
    EXPECT_EQ(b->mtp_rows_missing(), kLen - 1 - c.restored) << "the positions after it have no row";
    EXPECT_TRUE(state_bytes(*b, c.restored, true) == state_bytes(*m, c.restored, true))
        << "the head's rows before its position as they were";
  }
}

// A damaged draft-head section is found by the restore (body hash): that
// restore goes on without the head, the section leaves the store with its
// file, and the next capture of the prefix writes it again, so later
// restores have the head back.
TEST(Kvsnap, DamagedMtpSectionIsDroppedAndWrittenAgain) {
  Quiet q;
  const auto ids = prompt(560, 1000, 9);
  auto m = make_model(kCtx);
  Snap s("mtp-damaged", *m);
  save(s, *m, ids, 520, true);
  const std::vector<std::string> mfiles = files_starting(s.dir, "m_");
  ASSERT_EQ(mfiles.size(), 2u);
  const std::string path = s.dir.path + "/" + mfiles[1];
  flip_byte(path, kvsnap::kPageHeader + 1000);
  {
    auto b = make_model(kCtx);
    const std::string line = restore(s, *b, ids, true);
    EXPECT_NE(line.find("restored 520 tokens"), std::string::npos) << line;
    EXPECT_EQ(line.find("(mtp live)"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(path));
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    EXPECT_EQ(s.st.mtp_pages.size(), 1u);
    ASSERT_EQ(s.st.index.size(), 1u);
    EXPECT_EQ(std::count(s.st.index[0]->mtp_keys.begin(), s.st.index[0]->mtp_keys.end(), 0u), 1);
  }
  expect_totals_agree(s, "after the drop");
  save(s, *m, ids, 520, true);
  EXPECT_TRUE(fs::exists(path));
  expect_totals_agree(s, "after the capture");
  auto c = make_model(kCtx);
  const std::string line = restore(s, *c, ids, true);
  EXPECT_NE(line.find("(mtp live)"), std::string::npos) << line;
  EXPECT_TRUE(state_bytes(*c, 520, true) == state_bytes(*m, 520, true));
}

// A request whose final snapshot is already stored only touches it; the
// same batch saves the request's earlier cut. With a cap that holds one of
// the two, the touched one (the most recently used) stays and the cut goes.
TEST(Kvsnap, TouchedCheckpointOutlivesItsBatch) {
  Quiet q;
  const auto ids = prompt(640, 1000, 10);
  auto m = make_model(kCtx);
  Snap s("touch-batch", *m);
  save(s, *m, ids, 600);
  std::string final_name;
  {
    const uint64_t total = kvsnap_sync(s.st).total_bytes;
    std::lock_guard<std::mutex> lk(s.st.mu);
    s.st.cap_bytes = total;  // nothing more fits
    final_name = s.st.index[0]->name;
  }
  q.take();
  m->reset_state();
  const std::vector<int32_t> cut(ids.begin(), ids.begin() + 300), all(ids.begin(), ids.begin() + 600);
  m->prefill(cut, 0, true, true);
  std::vector<kvsnap::Cap> caps;
  kvsnap_capture(s.st, *m, cut, false, caps);
  m->prefill(std::vector<int32_t>(ids.begin() + 300, ids.begin() + 600), 300, true, true);
  kvsnap_capture(s.st, *m, all, false, caps);
  ASSERT_EQ(caps.size(), 2u);
  kvsnap_capture_pages_for(s.st, *m, all, caps);
  kvsnap_sync(s.st);
  const std::string log = q.take();
  EXPECT_NE(log.find("saved 300 tokens"), std::string::npos) << log;
  EXPECT_TRUE(in_index(s.st, final_name)) << log;
  EXPECT_TRUE(fs::exists(s.dir.path + "/" + final_name));
  EXPECT_NE(log.find("evicted k_300_"), std::string::npos) << log;
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    EXPECT_EQ(s.st.index.size(), 1u);
    EXPECT_EQ(s.st.index[0]->users, 0);
  }
  expect_totals_agree(s, "after the batch");
}

// The byte total is the size of the files the index holds, through
// evictions, a same-name rewrite of a stored checkpoint, and two captures of
// one name waiting in the writer's queue together.
TEST(Kvsnap, TotalIsTheIndexedFilesThroughEvictionsAndRewrites) {
  Quiet q;
  const auto ids = prompt(800, 1000, 12);
  auto m = make_model(kCtx);
  Snap s("totals", *m);
  save(s, *m, ids, 300);
  expect_totals_agree(s, "one checkpoint");
  save(s, *m, ids, 300, true);  // replaces the stored one without the head
  expect_totals_agree(s, "rewritten with the head");
  {
    // The same prefix captured without and with the head in one batch: both
    // wait in the queue under one name; the second replaces the first.
    m->reset_state();
    const std::vector<int32_t> all(ids.begin(), ids.begin() + 600);
    m->prefill(all, 0, true, true);
    m->seq.mpos = 599;
    std::vector<kvsnap::Cap> caps;
    kvsnap_capture(s.st, *m, all, false, caps);
    kvsnap_capture(s.st, *m, all, true, caps);
    ASSERT_EQ(caps.size(), 2u);
    ASSERT_EQ(caps[0].entry->name, caps[1].entry->name);
    const std::string name = caps[0].entry->name;
    kvsnap_capture_pages_for(s.st, *m, all, caps);
    expect_totals_agree(s, "two captures of one name");
    std::lock_guard<std::mutex> lk(s.st.mu);
    int with_name = 0;
    for (const auto& e : s.st.index)
      if (e->name == name) {
        ++with_name;
        EXPECT_TRUE(e->has_mtp);
      }
    EXPECT_EQ(with_name, 1);
  }
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    s.st.cap_bytes = s.st.total_bytes;  // every later save evicts
  }
  save(s, *m, ids, 700);
  expect_totals_agree(s, "after an eviction");
  save(s, *m, ids, 520, true);
  expect_totals_agree(s, "after another eviction");
  EXPECT_NE(q.take().find("evicted"), std::string::npos);
}

// Restores of a checkpoint while the writer keeps replacing its file with
// one of another size (with and without the head's layer): every restore
// reads one whole file and succeeds, and the file is never deleted.
TEST(Kvsnap, RestoreAndSameNameRewritesAgree) {
  Quiet q;
  const auto ids = prompt(320, 1000, 13);
  auto m = make_model(kCtx);
  Snap s("rewrite-race", *m);
  save(s, *m, ids, 300);
  std::shared_ptr<kvsnap::CkEnt> plain;
  {
    std::lock_guard<std::mutex> lk(s.st.mu);
    plain = s.st.index[0];
  }
  std::vector<uint8_t> image[2];
  {
    std::ifstream in(s.dir.path + "/" + plain->name, std::ios::binary);
    image[0].assign(std::istreambuf_iterator<char>(in), {});
  }
  m->seq.mpos = 299;
  std::vector<kvsnap::Cap> caps;
  kvsnap_capture(s.st, *m, std::vector<int32_t>(ids.begin(), ids.begin() + 300), true, caps);
  ASSERT_EQ(caps.size(), 1u);
  image[1].assign(caps[0].buf.data, caps[0].buf.data + caps[0].buf.size);
  ASSERT_NE(image[0].size(), image[1].size());
  const std::shared_ptr<kvsnap::CkEnt> with_head = caps[0].entry;
  caps.clear();

  std::atomic<bool> done{false};
  std::atomic<int> restores{0}, failures{0};
  auto b = make_model(kCtx);
  std::thread reader([&] {
    while (!done.load()) {
      auto e = kvsnap_find(s.st, ids, false, 0, {});
      if (!e) continue;  // between a replacement's drop and its entry: none persisted for a moment
      std::vector<int32_t> live;
      bool mtp = false;
      if (!kvsnap_restore(s.st, *b, e, ids, live, &mtp)) failures.fetch_add(1);
      restores.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    const bool head = i % 2 == 0;
    auto e = std::make_shared<kvsnap::CkEnt>(head ? *with_head : *plain);
    e->persisted = false;
    e->users = 0;
    e->bytes = 0;
    std::fill(e->mtp_keys.begin(), e->mtp_keys.end(), 0);  // its sections are not stored: no references
    kvsnap::Job job;
    job.kind = 2;
    job.entry = e;
    job.buf = hostbuf_take(image[head].size());
    std::memcpy(job.buf.data, image[head].data(), image[head].size());
    {
      std::lock_guard<std::mutex> lk(s.st.mu);
      for (uint64_t k : e->page_keys) s.st.pages.at(k).users += 1;
      s.st.index.push_back(e);
    }
    kvsnap_queue_wait(s.st, std::move(job));
    kvsnap_sync(s.st);
  }
  while (restores.load() < 5) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::exists(s.dir.path + "/" + plain->name));
  expect_totals_agree(s, "after the rewrites");
}
