// Content keys, the body checksum, the weight-file identity and the snapshot
// switches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/switches.h"
#include "platform/file_io.h"
#include "server/kvsnap_keys.h"
#include "server_fixture.h"

using namespace tolvex;

namespace {

// The checksum written out step by step from its definition, for comparison.
uint64_t hash64_plain(const std::vector<uint8_t>& d) {
  // Rotates left by 31 bits: the 33 low bits move up and the 31 that fall off the top come back at
  // the bottom (31 + 33 = 64).
  auto rot = [](uint64_t x) { return (x << 31) | (x >> 33); };
  uint64_t l[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full, 0x61C8864E7A143578ull, 0x3D4D51C2D82B14B0ull};
  size_t off = 0;
  // Takes whole 32-byte stripes only and leaves `off` at the first byte not yet used: 100 bytes
  // give three passes and off = 96, so four bytes remain for the tail loop.
  while (off + 32 <= d.size()) {
    for (int k = 0; k < 4; ++k) {
      uint64_t q = 0;
      // Byte 7 goes in first and byte 0 last, so byte 0 ends up lowest: a little-endian read that
      // does not depend on the host's byte order.
      for (int b = 7; b >= 0; --b) q = (q << 8) | d[off + size_t(8 * k + b)];
      l[k] = rot(l[k] + q * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B185EBCA87ull;
    }
    off += 32;
  }
  uint64_t h = d.size() + 0x9E3779B97F4A7C15ull;
  // The lanes are folded in even when no stripe was read; an input under 32 bytes then mixes in
  // their four starting constants.
  for (uint64_t lane : l) h = (mix64(h) ^ lane) + 0x9E3779B97F4A7C15ull;
  h = mix64(h);
  for (; off < d.size(); ++off) h = mix64((h ^ d[off]) + 0x9E3779B97F4A7C15ull);
  return h;
}

}  // namespace

TEST(Keys, Hash64ReferenceValuesAndStripes) {
  // Literal values are needed beside the comparison below: hash64_plain calls the program's own
  // mix64, so a change to mix64 would move its result as well.
  EXPECT_EQ(hash64(nullptr, 0), 0x7F067FC4CB0EF591ull);
  EXPECT_EQ(hash64(reinterpret_cast<const uint8_t*>("abc"), 3), 0x48A46D742A31C8D6ull);
  // Lengths around the stripe: none, one stripe with nine tail bytes, several.
  for (size_t n : {1u, 31u, 32u, 33u, 41u, 64u, 100u, 1000u}) {
    std::vector<uint8_t> d(n);
    // 37 is odd, so the bytes run through all 256 values before repeating, and neighbouring
    // stripes differ; a stripe or lane read out of order would show.
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(hash64(d.data(), n), hash64_plain(d)) << n;
    d[n / 2] ^= 1;
    EXPECT_NE(hash64(d.data(), n), hash64_plain(std::vector<uint8_t>(n, 0))) << n;
  }
}

TEST(Keys, ChainSeedsAndImages) {
  std::vector<int32_t> ids(600);
  // 600 ids are two full pages of 256 and 88 left over.
  for (int i = 0; i < 600; ++i) ids[size_t(i)] = i * 7 % 1000;
  const uint64_t fp = 0x1234;
  // The result has one entry more than the pages asked for: entry 0 is the seed itself and entry i
  // the key after i pages.
  EXPECT_EQ(kvsnap_page_keys(fp, ids.data(), 0), std::vector<uint64_t>{fp});
  const auto two = kvsnap_page_keys(fp, ids.data(), 2);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(kvsnap_page_keys(fp, ids.data(), 1)[1], two[1]);  // a chain extends, never changes
  // A later page's key depends on every earlier id.
  auto other = ids;
  // Id 3 lies in the first page, so it can reach the second page's key only through the chain.
  other[3] += 1;
  EXPECT_NE(kvsnap_page_keys(fp, other.data(), 2)[2], two[2]);
  EXPECT_EQ(kvsnap_page_keys(fp, other.data(), 2)[0], fp);
  // With images the seed differs from the fingerprint, and with any grid value.
  const uint32_t g1[3] = {1, 4, 4}, g2[3] = {1, 4, 5};
  // Without images the seed is the fingerprint, whatever the other arguments hold.
  EXPECT_EQ(kvsnap_seed(fp, 9, false, 77, g1, g1 + 3), fp);
  const uint64_t s1 = kvsnap_seed(fp, 9, true, 77, g1, g1 + 3);
  EXPECT_NE(s1, fp);
  // Each of these three comparisons changes one input and keeps the rest, so a failure names the
  // input that was left out of the seed.
  EXPECT_NE(s1, kvsnap_seed(fp, 9, true, 77, g2, g2 + 3));
  EXPECT_NE(s1, kvsnap_seed(fp, 9, true, 78, g1, g1 + 3));
  EXPECT_NE(s1, kvsnap_seed(fp, 8, true, 77, g1, g1 + 3));
  // ids[256] is the first id after the page that two[1] covers; the key must depend on that
  // following id too.
  EXPECT_NE(kvsnap_mtp_key(two[1], ids[256]), kvsnap_mtp_key(two[1], ids[256] + 1));
  EXPECT_NE(kvsnap_ckpt_key(fp, ids.data(), 300), kvsnap_ckpt_key(fp, ids.data(), 301));
}

// A re-exported or retrained weight file of the same name and size must give
// another fingerprint; the folder it lies in must not.
TEST(Keys, WeightFileIdentitySeesContentNotFolder) {
  testing_server::TempDir dir("identity");
  // Writes a 4096-byte file with a count at byte 8 and the table's offset, 1024, at byte 16.
  // `fill` sets every byte not overwritten, the table's included, so another fill changes the
  // content but not the size.
  auto write = [&](const std::string& path, uint8_t fill, uint32_t count) {
    std::vector<uint8_t> b(4096, fill);
    std::memcpy(b.data(), "ZRW1", 4);
    std::memcpy(b.data() + 8, &count, 4);
    const uint64_t table = 1024;
    std::memcpy(b.data() + 16, &table, 8);
    // The temporary stream closes at the end of this statement, so the bytes are on file before a
    // caller sets the modification time; a later flush would move it again.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  const std::string a = dir.path + "/w.zrw";
  std::filesystem::create_directories(dir.path + "/sub");
  const std::string b = dir.path + "/sub/w.zrw";
  write(a, 1, 2);
  write(b, 1, 2);
  const int64_t t = os::file_time_now() - 10000000;  // one second ago, the same for both
  ASSERT_TRUE(os::set_last_write_time(a, t));
  ASSERT_TRUE(os::set_last_write_time(b, t));
  // The value is an identity, not a byte count: the files compared here are all 4096 bytes long.
  const uint64_t base = path_file_size(a);
  EXPECT_EQ(path_file_size(b), base) << "the folder does not count";
  write(b, 2, 2);  // same name and size, another tensor table
  // Rewriting the file moved its time, so it is set back to leave the tensor table as the only
  // difference.
  ASSERT_TRUE(os::set_last_write_time(b, t));
  EXPECT_NE(path_file_size(b), base) << "tensor table";
  write(b, 1, 2);
  // The content is the first one again; only the time differs, by one second in units of 100 ns.
  ASSERT_TRUE(os::set_last_write_time(b, t + 10000000));
  EXPECT_NE(path_file_size(b), base) << "modification time";
  ASSERT_TRUE(os::set_last_write_time(b, t));
  EXPECT_EQ(path_file_size(b), base);
  EXPECT_NE(path_file_size(dir.path + "/missing.zrw"), base);

  FingerprintInputs in;
  in.hp = production_hparams();
  in.weight_files = {a};
  const uint64_t fp = kvsnap_model_fp(in);
  // Each variant starts from a copy of `in` and changes one field, so a difference can come only
  // from that field.
  FingerprintInputs bf16 = in;
  bf16.elem = 2;
  EXPECT_NE(kvsnap_model_fp(bf16), fp);
  FingerprintInputs yarn = in;
  yarn.hp.rope.factor = 2.0;
  EXPECT_NE(kvsnap_model_fp(yarn), fp);
  EXPECT_EQ(kvsnap_vision_fp(""), 0u);
}

TEST(Keys, SnapshotSwitches) {
  struct Case {
    const char* name;
    os::MapEnv env;
    std::string dir;
    uint64_t cap, min, queue;
    bool message;
  };
  const uint64_t G = 1ull << 30, M = 1ull << 20;
  // Each row lists the variables it sets and then every expected value. For example, a cap of 1.5
  // gives 3 * G / 2 = 1610612736 bytes, a queue of 100.7 is cut to 100 MiB, and one of 10 is
  // raised to 64 MiB.
  const Case cases[] = {
      {"defaults", {}, "data/kvsnap", 20 * G, 4096, 1024 * M, false},
      {"dir", {{"TOLVEX_KVSNAP_DIR", "/x/y"}}, "/x/y", 20 * G, 4096, 1024 * M, false},
      {"off wins", {{"TOLVEX_KVSNAP_DIR", "/x/y"}, {"TOLVEX_KVSNAP", "0"}}, "", 20 * G, 4096, 1024 * M, false},
      // Set to nothing: off, with the line of a folder that cannot be used.
      {"empty dir", {{"TOLVEX_KVSNAP_DIR", ""}}, "", 20 * G, 4096, 1024 * M, true},
      {"empty dir, off", {{"TOLVEX_KVSNAP_DIR", ""}, {"TOLVEX_KVSNAP", "0"}}, "", 20 * G, 4096, 1024 * M, false},
      {"not exactly 0", {{"TOLVEX_KVSNAP", "00"}}, "data/kvsnap", 20 * G, 4096, 1024 * M, false},
      {"cap 0 is off", {{"TOLVEX_KVSNAP_MAX_GB", "0"}}, "", 0, 4096, 1024 * M, false},
      {"cap 1.5", {{"TOLVEX_KVSNAP_MAX_GB", "1.5"}}, "data/kvsnap", 3 * G / 2, 4096, 1024 * M, false},
      {"negative cap", {{"TOLVEX_KVSNAP_MAX_GB", "-2"}}, "", 0, 4096, 1024 * M, true},
      {"huge cap", {{"TOLVEX_KVSNAP_MAX_GB", "1e30"}}, "", 0, 4096, 1024 * M, true},
      {"min", {{"TOLVEX_KVSNAP_MIN", "300"}}, "data/kvsnap", 20 * G, 300, 1024 * M, false},
      {"negative min", {{"TOLVEX_KVSNAP_MIN", "-1"}}, "data/kvsnap", 20 * G, 4096, 1024 * M, true},
      {"queue floor", {{"TOLVEX_KVSNAP_QUEUE_MB", "10"}}, "data/kvsnap", 20 * G, 4096, 64 * M, false},
      {"queue text", {{"TOLVEX_KVSNAP_QUEUE_MB", "abc"}}, "data/kvsnap", 20 * G, 4096, 64 * M, false},
      {"queue 100.7", {{"TOLVEX_KVSNAP_QUEUE_MB", "100.7"}}, "data/kvsnap", 20 * G, 4096, 100 * M, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapSwitches s = read_snap_switches(c.env);
    EXPECT_EQ(s.kvsnap_dir, c.dir);
    // With the store off, the cap is compared only where 0 is expected; the 20 * G in the "off
    // wins" and empty folder rows is not checked.
    if (!c.dir.empty() || c.cap == 0) {
      EXPECT_EQ(s.kvsnap_cap_bytes, c.cap);
    }
    EXPECT_EQ(s.kvsnap_min_tokens, c.min);
    EXPECT_EQ(s.kvsnap_queue_bytes, c.queue);
    EXPECT_EQ(!s.message.empty(), c.message) << s.message;
  }
  EXPECT_EQ(read_snap_switches(os::MapEnv{{"TOLVEX_KVSNAP_DIR", ""}}).message,
            "kvsnap: cannot use TOLVEX_KVSNAP_DIR: disabled (it is empty: it names no folder)\n");
  // Unlike TOLVEX_KVSNAP, a value of "0" does not turn TOLVEX_RCKPT_HASH off.
  const SnapSwitches r = read_snap_switches(os::MapEnv{{"TOLVEX_RCKPT_SYNC", ""}, {"TOLVEX_RCKPT_HASH", "0"}});
  EXPECT_TRUE(r.rckpt_sync);
  EXPECT_TRUE(r.rckpt_hash);
}
