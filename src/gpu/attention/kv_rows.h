// Batched writers of the sparse-attention KV cache: P rows of f32 K and V
// (K already normalised and rotated) into one section, and the transposed-V
// 4-token groups beside the bf16 V rows; the rebuild of the groups after a
// snapshot restore; the group check and tail fill diagnostics.
//
// Routes, by layout and base (the caller picks from its switch record):
//  - f32, host base: `kv_rows_copy_run` through `kv_runs` (one asynchronous
//    copy per physically contiguous run), K then V;
//  - f32, device base word: `k_kv_rows_store_pd`, K then V;
//  - bf16, paged, host base: `kv_rows_to_bf16_bt_run` through `kv_runs`;
//  - bf16, paged, device base: `k_f32_to_bf16_v4_pd` for K and V, then
//    `k_f32_to_bf16_v4_bt_pd` when the groups exist;
//  - bf16, unpaged: K by `k_qsa_kprep<true>` (qsa_batched.h), V by
//    `k_f32_to_bf16_v4` (matmul/dequant.h), groups by `k_f32_to_bf16_v4_bt`;
//  - the MTP section (bf16, no groups): `kv_rows_to_bf16_run`.
// Every bf16 writer rounds with f32_to_bf16 (weights/scalar.h), so a group
// place always holds the bits of its V row.
//
// Row addressing: logical row p (a sequence position) is physical row p, or
// ptab[p / 256] * 256 + p % 256 with a page table. With a device base word the
// kernels write row i at logical row *dbase + i.
#pragma once

#include <cstdint>

#include "model/kv_pages.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

// ---------------------------------------------------------------- kernels

// Grid P x 128: P f32 rows of `width` at logical rows *dbase + i (through ptab).
void k_kv_rows_store_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* section,
                               const float* src, const int32_t* ptab, int P, int width, const int* dbase);

// Grid ceil(P * width / 1024) x 256: P bf16 rows at logical rows *dbase + i (through ptab).
void k_f32_to_bf16_v4_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* section, const int32_t* ptab, int P, int width, const int* dbase);

// Grid 2 x G x 256 (G the groups the rows touch, or the bound floor((P + 6) / 4) + 1
// with dbase): the group places of physical rows first .. first + rows - 1
// (plus *dbase when given) from the f32 V rows (row stride ld).
void k_f32_to_bf16_v4_bt_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* vt, int ld, int rows, int width, int first, const int* dbase);

// Grid 2 x (floor((P + 6) / 4) + 1) x 256: the group places of P rows at
// logical rows *dbase + i through ptab.
void k_f32_to_bf16_v4_bt_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                   uint16_t* vt, const int32_t* ptab, int P, int width, const int* dbase);

// Grid 2 x G x 256: the groups of physical rows [start, end) from the bf16 V rows.
void k_bf16_rows_to_bt_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vrows,
                              uint16_t* vt, int start, int end, int width);

// Counters of the two checks: {count, first, last}, set to {0, -1, 0} before the launch.
// Grid 2n x 256: places of logical rows [0, n) whose group value differs from
// the V row; first/last are logical rows.
void k_vct_check_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vrows,
                        const uint16_t* vt, const int32_t* ptab, int n, uint32_t* counters, int width);
// Grid vt_groups x 8 x 256: non-finite values among the first `count` values
// of a section's groups; first/last are physical rows.
void k_vct_nonfinite_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vt,
                            int64_t count, uint32_t* counters, int width);
// Grid 2 x (aligned_end - end) x 256: the places of logical rows end .. aligned_end - 1 get `fill`.
void k_vct_zero_slots_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, uint16_t* vt,
                             const int32_t* ptab, int end, int aligned_end, uint16_t fill, int width);

// ---------------------------------------------------------------- host

// Everything a batched store of P rows into one section needs.
struct KvRowsStore {
  hipStream_t stream = nullptr;
  const KvPageCtx* pages = nullptr;  // for kv_runs; null: unpaged
  const int32_t* d_ptab = nullptr;   // the live device table, null when unpaged
  void* kc = nullptr;                // K section (f32 or bf16 rows)
  void* vc = nullptr;                // V section
  uint16_t* vt = nullptr;            // transposed-V section, or null
  const float* kbb = nullptr;        // P K rows (width f32 each)
  const float* vbb = nullptr;        // P V rows
  int width = 0;
  int P = 0;
  int base = 0;                // host base position
  const int* dbase = nullptr;  // device base word, or null
};

// The runs callbacks: rows [lstart, lstart + count) of the chunk's source
// (starting at row lstart - base) to physical rows pstart...
// f32 K then V by asynchronous copies (a failed copy is fatal).
void kv_rows_copy_run(const KvRowsStore& s, int lstart, int pstart, int count);
// bf16 K and V, then the group places when the section has groups.
void kv_rows_to_bf16_bt_run(const KvRowsStore& s, int lstart, int pstart, int count);
// bf16 K and V only (the MTP section).
void kv_rows_to_bf16_run(const KvRowsStore& s, int lstart, int pstart, int count);

// The f32 store of P rows: kv_runs + copies with a host base, else the device-base kernel.
void kv_store_rows_f32(const KvRowsStore& s);
// The bf16 store of P rows for a paged section (host base: runs; device base: `_pd` kernels).
void kv_store_rows_bf16_paged(const KvRowsStore& s);
// The bf16 V rows and groups of an unpaged section (K is written by the key preparation).
void kv_store_v_bf16_unpaged(const KvRowsStore& s);
// The MTP section's bf16 rows (host base, no groups).
void kv_store_rows_bf16_mtp(const KvRowsStore& s);

// Snapshot restore: rebuilds the groups of physical rows [start, end) of a
// section from its bf16 V rows, on the stream.
void kv_rebuild_groups(const uint16_t* vrows, uint16_t* vt, int start, int end, int width, hipStream_t stream);

// The group check diagnostic (before a chunk's rows are stored, base >= 1):
// runs both checks over the section and prints the "[vctchk]" and "[vctnan]"
// lines (for section 0, or when a count is nonzero). Synchronises the stream.
// `counters` is a 3-word device buffer the caller keeps; vt_groups the
// section's group count.
void vct_check(int section, int base, int P, const uint16_t* vrows, const uint16_t* vt, const int32_t* ptab,
               int64_t vt_groups, int width, uint32_t* counters, hipStream_t stream);

// The tail fill: when end = base + P is not a multiple of 4, the places of
// rows end .. ((end + 3) & ~3) - 1 get `fill`.
void vct_tail_fill(uint16_t* vt, const int32_t* ptab, int base, int P, uint16_t fill, int width, hipStream_t stream);

// The fill value of the tail fill: TOLVEX_VCT_TAILVAL as hexadecimal, cut to
// 16 bits, or 0 when unset (the caller reads the variable).
uint16_t vct_tail_value(const char* text);

}  // namespace tolvex
