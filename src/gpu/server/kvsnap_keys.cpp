/*
 * Turns weight files, model settings and token ids into the 64-bit values that name and check
 * snapshot files. Fingerprints come first: each file is reduced to its size, time, header hash and
 * name, then folded with the model's settings. The fingerprint becomes the seed, mixed with image
 * data if there are images, and the page and checkpoint keys are hashed from that seed and the
 * ids. Nothing is kept between calls, so equal inputs give equal keys; changing a constant or the
 * order of mixing makes files already on disk unreachable.
 */
#include "server/kvsnap_keys.h"

#include <cstring>
#include <filesystem>

#include "platform/file_io.h"

namespace tolvex {

namespace {

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// r must lie in 1 to 63, since r = 0 would shift a 64-bit value by 64, which is undefined.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// The header and tensor table of a weight container ("ZRW1": a 104-byte
// header whose count and directory offset name a table of 160-byte entries);
// for any other file its first 64 KiB. Empty when the file cannot be read.
uint64_t header_hash(const std::string& path, uint64_t size) {
  os::File f;
  if (!os::open_read(path, os::ReadMode::buffered, f)) return ~0ull;
  uint8_t head[104];
  const uint64_t first = std::min<uint64_t>(size, sizeof head);
  if (os::read_at(f, 0, head, size_t(first)) != int64_t(first)) return ~0ull;
  uint64_t h = hash64(head, first);
  if (first == sizeof head && std::memcmp(head, "ZRW1", 4) == 0) {
    uint32_t count;
    uint64_t dir;
    std::memcpy(&count, head + 8, 4);
    std::memcpy(&dir, head + 16, 8);
    const uint64_t table = uint64_t(count) * 160;
    // Testing dir <= size first keeps size - dir from wrapping; the 64 MiB limit bounds the
    // allocation. If a test fails, the header hash alone stands for the file.
    if (dir <= size && table <= size - dir && table <= (64ull << 20)) {
      std::vector<uint8_t> t(table);
      if (table && os::read_at(f, dir, t.data(), t.size()) != int64_t(t.size())) return ~0ull;
      return absorb(h, hash64(t.data(), t.size()));
    }
    return h;
  }
  std::vector<uint8_t> t(std::min<uint64_t>(size, 65536));
  if (!t.empty() && os::read_at(f, 0, t.data(), t.size()) != int64_t(t.size())) return ~0ull;
  return hash64(t.data(), t.size());
}

uint64_t as_bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

}  // namespace

// For 70 bytes, two stripes cover bytes 0 to 63 and the last loop takes the remaining 6.
uint64_t hash64(const uint8_t* data, uint64_t len) {
  uint64_t lane[4] = {kP1, kP2, ~kP1, ~kP2};
  uint64_t off = 0;
  for (; off + 32 <= len; off += 32)
    for (int k = 0; k < 4; ++k) lane[k] = rotl(lane[k] + load_u64(data + off + 8 * k) * kP2, 31) * kP1;
  uint64_t h = len + kGolden64;
  for (int k = 0; k < 4; ++k) h = (mix64(h) ^ lane[k]) + kGolden64;
  h = mix64(h);
  for (; off < len; ++off) h = mix64((h ^ data[off]) + kGolden64);
  return h;
}

uint64_t kvsnap_seed(uint64_t model_fp, uint64_t vision_fp, bool has_images, uint64_t image_hash,
                     const uint32_t* triples_begin, const uint32_t* triples_end) {
  if (!has_images) return model_fp;
  uint64_t s = absorb(model_fp, 0x6D726F7065ull);
  s = absorb(s, vision_fp);
  s = absorb(s, image_hash);
  for (const uint32_t* p = triples_begin; p != triples_end; ++p) s = absorb(s, *p);
  return s;
}

// Since each key starts from the one before, equal pages after different beginnings get different
// keys. A 600-token prefix has 599 / 256 = 2 full pages and so three keys; ids must hold 256 *
// npages values.
std::vector<uint64_t> kvsnap_page_keys(uint64_t seed, const int32_t* ids, int npages) {
  std::vector<uint64_t> key(size_t(std::max(npages, 0)) + 1);
  key[0] = seed;
  for (int i = 0; i < npages; ++i) {
    uint64_t d = mix64(key[size_t(i)] + 0x9E3779B9EAC0DF80ull);
    // The cast stops a negative id from sign-extending into the upper half: -1 enters as
    // 0xFFFFFFFF.
    for (int j = 0; j < 256; ++j) d = (d ^ uint32_t(ids[256 * i + j])) * kFnvPrime;
    key[size_t(i) + 1] = mix64(d + kGolden64);
  }
  return key;
}

uint64_t kvsnap_mtp_key(uint64_t page_key, int32_t next_id) {
  return mix64((mix64(uint64_t(uint32_t(next_id)) + 0x9E3779B9ECBEEC88ull) ^ page_key) + kGolden64);
}

// Covers all n ids, including the tail that no page key sees.
uint64_t kvsnap_ckpt_key(uint64_t seed, const int32_t* ids, size_t n) {
  uint64_t h = mix64((seed ^ 0x636b6964ull) + kGolden64);
  for (size_t i = 0; i < n; ++i) h = (h ^ uint32_t(ids[i])) * kFnvPrime;
  return mix64(h + kGolden64);
}

uint64_t path_file_size(const std::string& path) {
  os::FileStatus st;
  const bool ok = os::file_status(path, st) && st.is_regular;
  uint64_t r = mix64((ok ? st.size : ~0ull) + kGolden64);
  r = absorb(r, ok ? uint64_t(st.last_write) : ~0ull);
  r = absorb(r, ok ? header_hash(path, st.size) : ~0ull);
  // Moving a file to another folder keeps its identity if its write time survives; renaming it
  // does not.
  const std::string name = std::filesystem::path(path).filename().string();
  for (unsigned char b : name) r = absorb(r, b);
  return r;
}

uint64_t kvsnap_model_fp(const FingerprintInputs& in) {
  uint64_t h = 0x9509D16687A464Aull;
  for (const std::string& f : in.weight_files) h = absorb(h, path_file_size(f));
  const ModelHparams& hp = in.hp;
  auto i64 = [](int64_t v) { return uint64_t(v); };
  // Doubles enter by bit pattern, so even the smallest change of a setting gives another
  // fingerprint.
  for (uint64_t v : {i64(in.ple ? 1 : 0), i64(in.elem), i64(in.indexer ? 1 : 0), i64(hp.n_layers / 4),
                     i64(hp.n_layers), i64(hp.hidden), i64(hp.hc_streams), i64(256), as_bits(hp.rope_theta),
                     i64(hp.rope_dims), as_bits(hp.rope.factor), i64(hp.rope.original_ctx),
                     as_bits(hp.rope.beta_fast), as_bits(hp.rope.beta_slow), as_bits(hp.rope.attention_factor)})
    h = absorb(h, v);
  return h;
}

uint64_t kvsnap_vision_fp(const std::string& tower_file) {
  return tower_file.empty() ? 0 : path_file_size(tower_file);
}

}  // namespace tolvex
