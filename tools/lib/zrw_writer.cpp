/*
 * Collects named tensors in memory and turns them into one container image: a header, a directory
 * of fixed-size entries, then the data in the order it was added. The typed add variants encode
 * their floats and go through add, which checks the name length and the number of dims. Building
 * first works out every data offset, then allocates once and copies, leaving the collected entries
 * untouched, so more can be added and the image built again.
 */
#include "zrw_writer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "weights/container.h"

namespace tolvex::tools {

void ZrwWriter::add(std::string name, uint32_t dtype, std::vector<uint64_t> dims, Bytes bytes) {
  // build copies the name and dims into a fixed-size directory entry without checking again, so an
  // oversized one has to be stopped here.
  if (name.size() > kWeightNameMax) throw std::invalid_argument("zrw writer: name longer than 96 bytes");
  if (dims.empty() || dims.size() > 4) throw std::invalid_argument("zrw writer: 1 to 4 dims");
  entries_.push_back(ZrwEntry{std::move(name), dtype, std::move(dims), std::move(bytes)});
}

void ZrwWriter::add_bf16(std::string name, std::vector<uint64_t> dims, const std::vector<float>& x) {
  add(std::move(name), kDtypeBf16, std::move(dims), encode_bf16(x));
}

void ZrwWriter::add_f32(std::string name, std::vector<uint64_t> dims, const std::vector<float>& x) {
  add(std::move(name), kDtypeF32, std::move(dims), encode_f32(x));
}

std::string v2_base_name(const std::string& name) {
  const std::string suffix = ".weight";
  // The length test comes first because the subtraction would wrap for a name shorter than the
  // suffix. A bare ".weight" stays as it is instead of becoming empty.
  if (name.size() > 7 && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size());
  return name;
}

void ZrwWriter::add_v2(std::string name, uint32_t dtype, std::vector<uint64_t> dims, Bytes payload,
                       const std::vector<float>& su, const std::vector<float>& sv) {
  if (dims.size() < 2) throw std::invalid_argument("zrw writer: v2 tensors need two dims");
  const uint64_t c = dims.back(), r = dims[dims.size() - 2];
  if (su.size() != c || sv.size() != r) throw std::invalid_argument("zrw writer: side vector lengths");
  // Taken before name is moved from on the next line, as c and r were before dims is.
  const std::string base = v2_base_name(name);
  add(std::move(name), dtype, std::move(dims), std::move(payload));
  add(base + ".suh", kDtypeF16, {c}, encode_f16(su));
  add(base + ".svh", kDtypeF16, {r}, encode_f16(sv));
}

Bytes ZrwWriter::build() const {
  const uint64_t dir_offset = sizeof(WeightFileHeader);
  uint64_t at = dir_offset + entries_.size() * sizeof(WeightFileEntry);
  std::vector<uint64_t> offsets;
  for (const auto& e : entries_) {
    at += gap_;
    // Rounds up by division, so align need not be a power of two. With align 64, 100 becomes 163 /
    // 64 * 64 = 128. The gap is added before rounding, so a gap of 10 here also ends at 128.
    at = (at + align_ - 1) / align_ * align_;
    offsets.push_back(at);
    at += e.bytes.size();
  }
  // Zero fill gives the gaps and alignment padding a fixed content.
  Bytes out(at, 0);
  WeightFileHeader h{};
  std::memcpy(h.magic, "ZRW1", 4);
  h.count = uint32_t(entries_.size());
  h.dir_offset = dir_offset;
  h.file_size = at;
  std::memcpy(out.data(), &h, sizeof h);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    // Zeroed for each entry, so the bytes after a short name and the unused dims are 0.
    WeightFileEntry d{};
    std::memcpy(d.name, e.name.data(), e.name.size());
    d.dtype = e.dtype;
    d.ndim = uint32_t(e.dims.size());
    for (size_t k = 0; k < e.dims.size(); ++k) d.dims[k] = e.dims[k];
    d.data_offset = offsets[i];
    d.nbytes = e.bytes.size();
    std::memcpy(out.data() + dir_offset + i * sizeof d, &d, sizeof d);
    if (!e.bytes.empty()) std::memcpy(out.data() + offsets[i], e.bytes.data(), e.bytes.size());
  }
  return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("zrw writer: cannot create " + path);
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands on the left so that it runs even after a short write. Its result counts because
  // buffered bytes may only reach the file at close.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("zrw writer: cannot write " + path);
}

void ZrwWriter::write(const std::string& path) const { write_file(path, build()); }

}  // namespace tolvex::tools
