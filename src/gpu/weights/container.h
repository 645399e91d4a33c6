// The .zrw weight container and the weight store.
//
// A container is a 104-byte header, a directory of 160-byte entries and the
// raw tensor bytes (each entry names its own offset). One base file and any
// number of overlays are mapped read-only and merged into one `WeightStore`,
// a table of `TensorInfo` by name. Mappings and handles stay open while the
// store lives; the upload reads tensor bytes through the kept handle, host
// decoders and the PLE reader through the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format_traits.h"
#include "core/switches.h"
#include "platform/file_io.h"
#include "weights/async_file.h"
#include "weights/weight_view.h"

namespace tolvex {

// On-disk layout, little-endian. Only magic, count, dir_offset and file_size
// carry meaning; the reserved bytes are never read.
struct WeightFileHeader {
  char magic[4];  // "ZRW1"
  uint32_t reserved0;
  uint32_t count;
  uint32_t reserved1;
  uint64_t dir_offset;
  uint64_t reserved2;
  uint64_t file_size;  // must equal the real size
  uint8_t reserved3[64];
};
static_assert(sizeof(WeightFileHeader) == 104);

struct WeightFileEntry {
  char name[96];  // NUL-terminated unless it fills all 96 bytes
  uint32_t dtype;
  uint32_t ndim;      // 1 to 4
  uint64_t dims[4];   // outermost first; dims[ndim-1] is the column count
  uint64_t data_offset;
  uint64_t nbytes;
  uint64_t reserved;
};
static_assert(sizeof(WeightFileEntry) == 160);

inline constexpr size_t kWeightNameMax = 96;

struct MappedFile {
  const uint8_t* base = nullptr;  // read-only view of the whole file
  uint64_t size = 0;
  os::File handle;                // unbuffered, kept open for the upload's reads
  std::string path;               // as passed to add_file
};

struct TensorInfo {
  std::string name;
  uint32_t dtype = 0;
  uint32_t ndim = 0;
  uint64_t dims[4] = {0, 0, 0, 0};
  const uint8_t* data = nullptr;  // into a mapped file or an owned buffer
  uint64_t nbytes = 0;
};

// The f32 side vectors of one ht or i4r weight.
struct WeightPlanes {
  const float* su = nullptr;  // one value per column
  const float* sv = nullptr;  // one value per row of the last-but-one dimension
};

// Experts that the MoE layer would read straight from a GGUF file instead of
// the arena. Nothing in this engine fills these records: they stay empty, and
// every expert tensor is uploaded.
struct GgufExpertRecord {
  bool set = false;
  const uint8_t* gate_up = nullptr;
  const uint8_t* down = nullptr;
  uint32_t ggml_type = 0;
};

// Everything the loading steps record about one store lives in the store, so
// that several stores in one process (another model, the vision tower's) never
// see each other's placement, side vectors, tables or files.
class WeightStore {
 public:
  WeightStore();                                // empty: no files, no tensors
  explicit WeightStore(const std::string& path);  // the base file
  ~WeightStore();                               // unmaps and closes its files
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  // Maps and validates one container and merges its directory. Returns false
  // only for a refused overlay (it would replace an ht, i4r or q6g64 tensor);
  // every other problem raises std::runtime_error.
  bool add_file(const std::string& path, bool overlay);
  // Unmaps and closes the most recently added file and drops its record.
  void close_last();
  // Raises "tensor not found: <name>" when absent.
  const TensorInfo& tensor(const std::string& name) const;
  // Takes a host-made bf16 tensor: the store keeps `words` alive and enters
  // `info` (name, dtype, ndim, dims) with data and nbytes pointing at them,
  // replacing a tensor of the same name.
  const TensorInfo& add_owned(TensorInfo info, std::vector<uint16_t> words);

  std::vector<MappedFile> files;  // opening order, base first
  std::unordered_map<std::string, TensorInfo> tensors;
  std::deque<std::vector<uint16_t>> owned;

  // The base file's "lm_head.weight", noted before any overlay replaces it.
  TensorInfo base_lm_head;
  bool base_lm_head_captured = false;
  // Set once a q8g32 tensor outside the routed experts exists; switches on the
  // few-row bf16 product routes.
  uint8_t dense_q8g32 = 0;
  // The v2 products' split-K scratch (v2_planes_load).
  ProductScratch scratch;

  // How a GGUF language model is treated (the dense check and the upload
  // refuse it); set by the caller before those steps.
  GgufLoadOptions gguf;
  // Where each uploaded tensor went: name -> device pointer in the weight
  // block (weights_upload). Complete after the upload, read-only afterwards,
  // so readers on any thread need no lock.
  std::unordered_map<std::string, uint8_t*> arena_map;
  // Weight name -> its side vectors (v2_planes_load).
  std::unordered_map<std::string, WeightPlanes> plane_map;
  // The 16 f32 values -8, -7, ..., 7 on the device (entry u holds u - 8); null
  // until v2_planes_load found ht, i4r or q6g64 tensors.
  const float* int4_codebook = nullptr;
  // The per-layer GGUF expert list and the MTP layer's record (never filled).
  std::vector<GgufExpertRecord> gguf_expert_layers;
  GgufExpertRecord mtp_gguf_experts;
  // The table file: opened on the base file by weights_open, possibly reopened
  // on the overlay that holds the PLE n-gram table by the model's PLE setup.
  AsyncFile table_file;
};

// Opens the base file: a path of at least 6 characters ending in ".gguf" gives
// an empty store (nothing opened); any other path builds the store from the
// file and opens the store's table file on the same path. The store keeps
// `gguf` for the dense check and the upload.
std::unique_ptr<WeightStore> weights_open(const std::string& path, const GgufLoadOptions& gguf = {});
void delete_weight_store(WeightStore* store);

// Null when the overlay was merged, else the reason it was skipped
// ("already mapped" or "would replace zrw v2 tensors (v1 overlay on a v2 base)").
const char* check_overlay(WeightStore& store, const std::string& path);

// True when both paths name the same file (device and inode); when that
// cannot be decided (a path does not exist), plain byte equality.
bool same_file(const std::string& a, const std::string& b);
inline bool same_file(const MappedFile& f, const std::string& path) { return same_file(f.path, path); }

// Notes the store's "lm_head.weight" as its base descriptor.
void capture_base_lm_head(WeightStore& store);

// Sets the store's dense-q8g32 flag (printing one line) and refuses a GGUF
// language model by the store's load options: with `gguf.dense`, raises
// "TOLVEX_GGUF_DENSE: a GGUF base file is not supported" when a first shard is
// named, else "TOLVEX_GGUF_DENSE needs TOLVEX_GGUF=<first shard>".
void check_dense_q8g32(WeightStore& store);

// An open or header error of one container. what() is the error's own text
// ("bad magic", "size mismatch", "mmap", ...); `path` names the
// file and `detail` says what was found where there is more to say.
struct ContainerError : std::runtime_error {
  ContainerError(const std::string& text, std::string file, std::string more = {})
      : std::runtime_error(text), path(std::move(file)), detail(std::move(more)) {}
  std::string path;
  std::string detail;
};
// The text a user is shown for an error: for a container error
// "<path>: <what> (<detail>)", else what().
std::string load_error_text(const std::exception& e);

// The byte size a tensor of this dtype and these dims holds, or nullopt when
// the dtype is no weight format or the format gives its size no rule (no
// format). kStrideOverflow when the size does not fit 64 bits.
std::optional<uint64_t> tensor_bytes_expected(uint32_t dtype, uint32_t ndim, const uint64_t dims[4]);

// The path of the mapped file that holds the tensor's data ("(in memory)"
// for a tensor the store owns).
std::string tensor_file(const WeightStore& store, const TensorInfo& t);

// prefix + ": " + the system's text for the calling thread's last error.
std::string win_error_text(const std::string& prefix);

// Product of the first ndim dims (1 for ndim 0).
uint64_t tensor_count(const TensorInfo& t);

}  // namespace tolvex
