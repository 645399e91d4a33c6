/*
 * Maps weight containers read-only, checks header and directory against the real file, and merges
 * the entries into one table by name whose data pointers lead into the mappings. weights_open
 * builds the store from the base file, and check_overlay adds further files through the same
 * add_file, where a refused file leaves the table unchanged. Since descriptors point into mapped
 * files or owned buffers, they are usable only while the store lives. capture_base_lm_head has to
 * run before the overlays, because merging one may replace that entry.
 */
#include "weights/container.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>


namespace tolvex {


namespace {

// ---- container checks --------------------------------------------------------

// [off, off + len) inside [0, size), without overflow.
bool range_inside(uint64_t off, uint64_t len, uint64_t size) {
  // The first test has to come first: with off past size, the subtraction would wrap. For size 100
  // and off 90, a len of 20 fails because only 10 bytes remain.
  return off <= size && len <= size - off;
}

bool is_v2_dtype(uint32_t d) {
  const FormatTraits* f = format_traits(d);
  return f && f->v2;
}

using u128 = unsigned __int128;

std::string dims_text(uint32_t ndim, const uint64_t dims[4]) {
  std::string s = "[";
  for (uint32_t i = 0; i < ndim && i < 4; ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

}  // namespace

std::optional<uint64_t> tensor_bytes_expected(uint32_t dtype, uint32_t ndim, const uint64_t dims[4]) {
  if (!format_traits(dtype) || dtype == kDtypeNone || ndim < 1 || ndim > 4) return std::nullopt;
  // Counts in 128 bits: a forged shape must not pass by wrapping.
  u128 count = 1;
  for (uint32_t i = 0; i < ndim; ++i) {
    count *= dims[i];
    // Stopping here keeps count within 64 bits before the next multiplication, so the 128-bit
    // product itself cannot wrap.
    if (count > kStrideOverflow) return kStrideOverflow;
  }
  const uint64_t cols = dims[ndim - 1];
  const u128 rows = cols ? count / cols : 0;
  u128 bytes = 0;
  switch (dtype) {
    case kDtypeBf16:
    case kDtypeF16: bytes = count * 2; break;
    case kDtypeF32: bytes = count * 4; break;
    case kDtypeQ4cp: bytes = 64 + rows * cols / 2 + rows * q4cp_scale_stride(cols); break;
    case kDtypeQ8g64: bytes = rows * q8g64_row_bytes(cols); break;
    // One 2-byte scale for each full group of 32 elements, counted over the whole tensor rather
    // than per row: 64 elements need 64 + 2 * 2 = 68 bytes.
    case kDtypeQ8g32: bytes = count + 2 * (count / 32); break;
    case kDtypeFp8: bytes = count + 4; break;       // the codes, then one f32 scale
    case kDtypeIq4nl: bytes = rows * (cols / 32) * 18; break;  // 18-byte blocks of 32
    case kDtypeHt: bytes = count / 2; break;
    case kDtypeI4r: bytes = rows * cols / 2 + rows * i4r_scale_stride(cols); break;
    case kDtypeQ6g64: bytes = rows * q6g64_row_stride(cols); break;
    default: return std::nullopt;
  }
  return bytes > kStrideOverflow ? kStrideOverflow : uint64_t(bytes);
}

std::string load_error_text(const std::exception& e) {
  const auto* c = dynamic_cast<const ContainerError*>(&e);
  // The plain errors raised by add_file's refuse already contain the path, so they pass through
  // unchanged. A container error is assembled here, for example "m.zrw: mmap (the file is empty,
  // not a weight container)".
  if (!c) return e.what();
  std::string s = c->path + ": " + e.what();
  if (!c->detail.empty()) s += " (" + c->detail + ")";
  return s;
}

uint64_t tensor_count(const TensorInfo& t) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < t.ndim && i < 4; ++i) n *= t.dims[i];
  return n;
}

std::string win_error_text(const std::string& prefix) {
  const int code = os::last_error();  // first, before anything else can change it
  std::string text = os::error_text(code);
  if (text.empty()) text = "unknown error";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return prefix + ": " + text;
}

WeightStore::WeightStore() = default;

// The result can be dropped because false is returned for overlays only. If add_file throws, this
// object's destructor does not run, so add_file has to unmap a refused file itself.
WeightStore::WeightStore(const std::string& path) { add_file(path, false); }

WeightStore::~WeightStore() {
  while (!files.empty()) close_last();
}

// Leaves `tensors` alone, so entries already merged from the file would keep pointing into the
// removed mapping. add_file calls this only before its merge, when no entry refers to the new file
// yet. The record is popped last because f refers to it.
void WeightStore::close_last() {
  if (files.empty()) return;
  MappedFile& f = files.back();
  os::unmap(f.base, f.size);
  f.handle.close();
  files.pop_back();
}

bool WeightStore::add_file(const std::string& path, bool overlay) {
  os::File h;
  if (!os::open_read(path, os::ReadMode::unbuffered, h)) throw std::runtime_error(win_error_text("open " + path));
  uint64_t size = 0;
  if (!os::file_size(h, size)) throw ContainerError("fstat", path, os::error_text(os::last_error()));
  // An empty file cannot be mapped at all.
  if (size == 0) throw ContainerError("mmap", path, "the file is empty, not a weight container");
  const uint8_t* base = os::map_readonly(h, size);
  if (!base) throw ContainerError("mmap", path, os::error_text(os::last_error()));
  // From here on the store owns the mapping and the handle, so each later refusal must go through
  // close_last.
  files.push_back(MappedFile{base, size, std::move(h), path});

  // A refused file is closed again so that the store keeps only good files.
  auto refuse = [this](const std::string& why) {
    close_last();
    throw std::runtime_error(why);
  };
  // The two header refusals keep their short texts; the error carries the
  // file and what was found.
  auto refuse_header = [this, &path](const char* what, const std::string& detail) {
    close_last();
    throw ContainerError(what, path, detail);
  };

  WeightFileHeader hdr;
  // The length test guards the comparison. A file of 4 to 103 bytes that does start with the magic
  // gets past this and is reported as a truncated header below.
  if (size < 4 || std::memcmp(base, "ZRW1", 4) != 0)
    refuse_header("bad magic", "not a .zrw weight container: it does not begin with \"ZRW1\"");
  if (size < sizeof hdr) refuse("zrw: " + path + ": truncated header");
  std::memcpy(&hdr, base, sizeof hdr);
  if (hdr.file_size != size)
    refuse_header("size mismatch", "the header says " + std::to_string(hdr.file_size) + " bytes, the file has " +
                                       std::to_string(size));
  // Dividing the remaining space avoids an overflowing count * 160. With a 424-byte file and
  // dir_offset 104, 320 bytes remain and at most 2 entries are accepted.
  if (hdr.dir_offset > size || uint64_t(hdr.count) > (size - hdr.dir_offset) / sizeof(WeightFileEntry))
    refuse("zrw: " + path + ": directory outside the file");

  // Entries are collected here first and merged only after the whole directory has passed, so a
  // bad last entry cannot leave a half-merged table. The count was bounded by the file size above,
  // which also bounds this reservation.
  std::vector<TensorInfo> list;
  list.reserve(hdr.count);
  for (uint32_t i = 0; i < hdr.count; ++i) {
    WeightFileEntry e;
    // Copied out because dir_offset need not be aligned for the entry's 64-bit fields.
    std::memcpy(&e, base + hdr.dir_offset + uint64_t(i) * sizeof e, sizeof e);
    TensorInfo t;
    t.name.assign(e.name, strnlen(e.name, kWeightNameMax));
    t.dtype = e.dtype;
    t.ndim = e.ndim;
    std::memcpy(t.dims, e.dims, sizeof t.dims);
    t.nbytes = e.nbytes;
    if (e.ndim < 1 || e.ndim > 4)
      refuse("zrw: " + path + ": tensor " + t.name + " has ndim " + std::to_string(e.ndim) +
             " (must be 1 to 4)");
    // Readers divide the element count by the last dimension to get rows. A zero in an outer
    // dimension is allowed and gives a tensor with no rows.
    if (e.dims[e.ndim - 1] == 0)
      refuse("zrw: " + path + ": tensor " + t.name + " has a zero last dimension");
    if (!range_inside(e.data_offset, e.nbytes, size))
      refuse("zrw: " + path + ": tensor " + t.name + " data outside the file");
    // Every reader sizes its reads from dims and dtype: a tensor whose bytes
    // do not match them would be read past its data, or read as something
    // it is not.
    const FormatTraits* fmt = format_traits(e.dtype);
    if (!fmt)
      refuse("zrw: " + path + ": tensor " + t.name + " has unknown dtype " + std::to_string(e.dtype));
    // For example, f32 dims [3, 4] need exactly 48 bytes; both a shorter and a longer entry are
    // refused.
    if (const auto want = tensor_bytes_expected(e.dtype, e.ndim, e.dims); want && *want != e.nbytes)
      refuse("zrw: " + path + ": tensor " + t.name + " holds " + std::to_string(e.nbytes) + " bytes, but " +
             fmt->name + " dims " + dims_text(e.ndim, e.dims) + " need " +
             (*want == kStrideOverflow ? std::string("more than 2^64") : std::to_string(*want)));
    t.data = base + e.data_offset;
    if (overlay) {
      auto it = tensors.find(t.name);
      // A single conflict rejects the whole overlay, including entries that would not conflict.
      // The test looks at the dtype of the tensor already in the table, not at the overlay's own.
      if (it != tensors.end() && is_v2_dtype(it->second.dtype)) {
        close_last();
        return false;
      }
    }
    list.push_back(std::move(t));
  }
  for (auto& t : list) {
    if (overlay) {
      // Assignment replaces the descriptor in place, so a reference obtained earlier from tensor()
      // now shows the overlay's data. Within one overlay the last entry of a repeated name wins.
      tensors[t.name] = t;
    } else {
      tensors.emplace(t.name, t);  // the first entry of a name wins
    }
  }
  return true;
}

const TensorInfo& WeightStore::tensor(const std::string& name) const {
  auto it = tensors.find(name);
  if (it == tensors.end()) throw std::runtime_error("tensor not found: " + name);
  return it->second;
}

const TensorInfo& WeightStore::add_owned(TensorInfo info, std::vector<uint16_t> words) {
  // The buffer joins `owned` before its address is taken. Later additions do not move its words,
  // and the buffer of a replaced tensor stays allocated until the store is destroyed.
  owned.push_back(std::move(words));
  const auto& buf = owned.back();
  info.data = reinterpret_cast<const uint8_t*>(buf.data());
  info.nbytes = uint64_t(buf.size()) * sizeof(uint16_t);
  // The slot is looked up while info.name is still intact; the move on the next line empties the
  // source.
  TensorInfo& slot = tensors[info.name];
  slot = std::move(info);
  return slot;
}

std::unique_ptr<WeightStore> weights_open(const std::string& path, const GgufLoadOptions& gguf) {
  const std::string ext = ".gguf";
  std::unique_ptr<WeightStore> store;
  // The match is case-sensitive, and a bare ".gguf" has only 5 characters, so it is opened as a
  // container.
  if (path.size() >= 6 && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    store = std::make_unique<WeightStore>();
  } else {
    store = std::make_unique<WeightStore>(path);
    // Without the table file the PLE rows are read from the mapping instead.
    (void)store->table_file.open(path);
  }
  store->gguf = gguf;
  return store;
}

void delete_weight_store(WeightStore* store) { delete store; }

bool same_file(const std::string& a, const std::string& b) {
  os::FileId ia, ib;
  // Both lookups must succeed for identity to decide. In the fallback, "a" and "./a" count as
  // different files.
  if (os::file_identity(a, ia) && os::file_identity(b, ib)) return ia == ib;
  return a == b;
}

const char* check_overlay(WeightStore& store, const std::string& path) {
  // Covers the base file as well as earlier overlays. A malformed overlay is not reported through
  // the returned text: add_file's exception passes through to the caller.
  for (const auto& f : store.files)
    if (same_file(f.path, path)) return "already mapped";
  if (!store.add_file(path, true)) return "would replace zrw v2 tensors (v1 overlay on a v2 base)";
  return nullptr;
}

std::string tensor_file(const WeightStore& store, const TensorInfo& t) {
  for (const MappedFile& f : store.files)
    if (t.data >= f.base && t.data < f.base + f.size) return f.path;
  return "(in memory)";
}

void capture_base_lm_head(WeightStore& store) {
  auto it = store.tensors.find("lm_head.weight");
  if (it == store.tensors.end()) return;
  // This copies the descriptor, not the bytes. Its data pointer stays good after an overlay
  // replaces the table entry, because the base file remains mapped.
  store.base_lm_head = it->second;
  store.base_lm_head_captured = true;
}

void check_dense_q8g32(WeightStore& store) {
  // A flag that is already set skips the scan, so a repeated call does not print the line again.
  // Tensors with ".mlp.experts." in their name do not count.
  if (store.dense_q8g32 == 0) {
    for (const auto& [name, t] : store.tensors) {
      if (t.dtype == kDtypeQ8g32 && name.find(".mlp.experts.") == std::string::npos) {
        store.dense_q8g32 = 1;
        std::fprintf(stderr, "dense: 8-bit (q8g32) weights present, few-row bf16 gemv on\n");
        break;
      }
    }
  }
  if (store.gguf.dense) {
    if (!store.gguf.first_shard.empty()) throw std::runtime_error("TOLVEX_GGUF_DENSE: a GGUF base file is not supported");
    throw std::runtime_error("TOLVEX_GGUF_DENSE needs TOLVEX_GGUF=<first shard>");
  }
}

}  // namespace tolvex
