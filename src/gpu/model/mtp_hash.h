// Digests of the draft head's state after an ingest, for comparing runs,
// builds and code paths: 64-bit FNV-1a (from the engine's hashing start value)
// of the head's K rows and V rows of the ingested positions, of its group keys
// of the groups the ingest completed, and of its open-group indexer rows. Rows
// are read in logical order (through the page table when paging is on), so
// the same rows give the same digests with paging on and off.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

struct GpuModel;

inline constexpr uint64_t kMtpHashStart = 0x14650fb0739d0383ull;

// Folds n bytes into the running FNV-1a value h.
uint64_t fnv1a_fold(uint64_t h, const void* data, uint64_t n);

struct MtpDigests {
  uint64_t k = kMtpHashStart, v = kMtpHashStart, ik = kMtpHashStart, ring = kMtpHashStart;
};

// The digests of positions base .. base + P - 1 of the live sequence's head
// state (after synchronising the model's stream). The group keys are hashed
// only when the range completes a group and the indexer is on; the open-group
// rows only when they exist.
MtpDigests mtp_digests(GpuModel& m, int base, int P);

// "[mtp-hash] base=%d P=%d K=%016llx V=%016llx ik=%016llx ring=%016llx\n".
std::string mtp_hash_line(int base, int P, const MtpDigests& d);

}  // namespace tolvex
