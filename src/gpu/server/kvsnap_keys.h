// Content keys and checksums of the snapshot store. Every file name is a key
// chained over the token ids from the start of the sequence and seeded with
// the model fingerprint, so a prefix common to many checkpoints maps to the
// same page files, and files of another model or configuration are never
// reachable. All arithmetic is on unsigned 64-bit values modulo 2^64; token
// ids and grid values enter as unsigned 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hparams.h"

namespace tolvex {

constexpr uint64_t kGolden64 = 0x9E3779B97F4A7C15ull;

// The splitmix64 finaliser.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}
inline uint64_t absorb(uint64_t h, uint64_t v) { return mix64((h ^ v) + kGolden64); }

// The file body checksum: four lanes over whole 32-byte stripes, folded into
// the length, then the tail bytes one at a time. (Not XXH64: the fold and the
// finish differ.)
uint64_t hash64(const uint8_t* data, uint64_t len);

// The key seed of a prompt: the model fingerprint, or with images the
// fingerprint mixed with the vision tower's, the images' hash and their grids
// (three u32 per image: t, h, w).
uint64_t kvsnap_seed(uint64_t model_fp, uint64_t vision_fp, bool has_images, uint64_t image_hash,
                     const uint32_t* triples_begin, const uint32_t* triples_end);
// The key chain of the first npages full pages: npages + 1 keys, key[0] = seed;
// page i's file has key[i + 1] and parent key[i].
std::vector<uint64_t> kvsnap_page_keys(uint64_t seed, const int32_t* ids, int npages);
// The key of page i's MTP-section file: from the page key and the first token
// after the page.
uint64_t kvsnap_mtp_key(uint64_t page_key, int32_t next_id);
// The checkpoint key of a whole prefix.
uint64_t kvsnap_ckpt_key(uint64_t seed, const int32_t* ids, size_t n);

// A weight file's identity: its size, its last-write time and a hash of its
// header and tensor table (a re-exported or retrained file of the same name
// and size differs in one of the last two), then every byte of its name. The
// directory part of the path does not count. A file that cannot be examined
// enters with all-ones size and time.
uint64_t path_file_size(const std::string& path);

// What the model fingerprint is made of.
struct FingerprintInputs {
  std::vector<std::string> weight_files;  // the base file, then the overlays in order
  bool ple = true;                        // the PLE block is on
  int32_t elem = 4;                       // KV element size
  bool indexer = true;                    // indexer group keys exist
  ModelHparams hp;                        // after the rotary-scaling settings
};
uint64_t kvsnap_model_fp(const FingerprintInputs& in);
// The vision tower's fingerprint: 0 without a tower file.
uint64_t kvsnap_vision_fp(const std::string& tower_file);

}  // namespace tolvex
