/*
 * Reads a little-endian float32 array from a .npy file into a shape and a flat data buffer, and
 * writes a rows-by-cols matrix in the same format. Reading goes strictly forward through the
 * stream: magic, version, header length, header text, then the raw data. The header is searched as
 * text for its keys rather than parsed as a dictionary, and dtype, order and shape are settled
 * before the data buffer is sized. Failures in either direction surface as std::runtime_error.
 */
#include "weights/npy.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/file_io.h"

namespace tolvex {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_exact(std::FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// A stream on a regular file only: opening a FIFO would wait for a writer.
std::FILE* open_regular(const std::string& path) {
  os::File file;
  if (!os::open_read(path, os::ReadMode::buffered, file)) return nullptr;
  // fclose will close the descriptor the stream holds, so the stream gets a duplicate of its own
  // and `file` keeps the original.
  const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  // A failed fdopen does not take over the descriptor, so the duplicate is closed here.
  if (!f) ::close(fd);
  return f;
}

// Signed 64-bit decimal with optional sign, as a stream extraction reads it.
bool parse_i64(const char*& p, const char* end, int64_t& out) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
  // Digits are scanned through q, so a failed parse leaves p at the first non-blank character and
  // out untouched.
  const char* q = p;
  bool neg = false;
  if (q < end && (*q == '+' || *q == '-')) neg = *q++ == '-';
  if (q >= end || *q < '0' || *q > '9') return false;
  unsigned __int128 v = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + unsigned(*q++ - '0');
    // Checking after each digit keeps v far below the 128-bit limit. The bound is 2^63, one above
    // INT64_MAX, because a negative number may have that magnitude.
    if (v > (unsigned __int128)INT64_MAX + 1) return false;
  }
  if (!neg && v > (unsigned __int128)INT64_MAX) return false;
  // Negating v - 1 and then subtracting 1 reaches INT64_MIN without signed overflow: for 2^63 it
  // gives -(2^63 - 1) - 1. For "-0" the unsigned wrap yields 1 - 1 = 0.
  out = neg ? int64_t(-(v - 1)) - 1 : int64_t(v);
  p = q;
  return true;
}

}  // namespace

NpyArray npy_read_f32(const std::string& path) {
  File f(open_regular(path));
  if (!f) throw std::runtime_error("open " + path);
  unsigned char magic[6];
  if (!read_exact(f.get(), magic, 6) || std::memcmp(magic, "\x93NUMPY", 6) != 0)
    throw std::runtime_error("bad npy magic");
  unsigned char ver[2];
  if (!read_exact(f.get(), ver, 2)) throw std::runtime_error("npy ver");
  uint32_t hlen = 0;
  if (ver[0] == 1) {
    unsigned char b[2];
    if (!read_exact(f.get(), b, 2)) throw std::runtime_error("npy hlen");
    hlen = uint32_t(b[0]) | uint32_t(b[1]) << 8;
  } else {
    unsigned char b[4];
    if (!read_exact(f.get(), b, 4)) throw std::runtime_error("npy hlen");
    hlen = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  std::string hdr;
  // Read in bounded steps so that a forged length cannot allocate gigabytes
  // before the file runs out.
  while (hdr.size() < hlen) {
    char buf[65536];
    size_t want = std::min<size_t>(sizeof buf, hlen - hdr.size());
    size_t got = std::fread(buf, 1, want, f.get());
    hdr.append(buf, got);
    if (got != want) throw std::runtime_error("npy hdr");
  }

  size_t key = hdr.find("'descr'");
  if (key == std::string::npos) key = hdr.find("\"descr\"");
  if (hdr.size() < 7 || key == std::string::npos) throw std::runtime_error("npy descr");
  NpyArray a;
  {
    // Both quoted spellings of the key are 7 characters long, so the next quote found opens the
    // value.
    size_t from = key + 7;
    size_t q = hdr.find('\'', from);
    if (q == std::string::npos) q = hdr.find('"', from);
    if (q != std::string::npos) {
      size_t end = hdr.find_first_of("'\"", q + 1);
      size_t n = (end == std::string::npos ? hdr.size() : end) - (q + 1);
      a.descr = hdr.substr(q + 1, std::min<size_t>(n, 3));
    }
  }
  if (hdr.find("False") == std::string::npos) throw std::runtime_error("fortran order unsupported");
  {
    size_t sk = hdr.find("'shape'");
    if (sk == std::string::npos) sk = hdr.find("\"shape\"");
    if (sk != std::string::npos) {
      size_t open = hdr.find('(', sk);
      size_t close = hdr.find(')', sk);
      if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string inner = hdr.substr(open + 1, close - open - 1);
        // With commas blanked, parse_i64 skips the separators itself: "3, 4" yields 3 and 4, "5,"
        // yields 5, and "()" yields no dimensions, which counts as one element.
        for (char& c : inner)
          if (c == ',') c = ' ';
        const char* p = inner.data();
        const char* e = p + inner.size();
        int64_t d;
        while (parse_i64(p, e, d)) a.shape.push_back(d);
      }
    }
  }
  if (a.descr != "<f4") throw std::runtime_error("npy dtype must be <f4");

  // Dimensions are checked before anything is allocated: negative values and
  // products that cannot be held are refused, and the data must be present.
  uint64_t count = 1;
  for (int64_t d : a.shape) {
    if (d < 0) throw std::runtime_error("npy shape");
    // Dividing the limit keeps count * 4 within INT64_MAX; the d != 0 test avoids dividing by
    // zero.
    if (d != 0 && count > (uint64_t(INT64_MAX) / 4) / uint64_t(d)) throw std::runtime_error("npy shape");
    count *= uint64_t(d);
  }
  const long here = std::ftell(f.get());
  // If the stream cannot report or seek its position, this check is skipped and the final read
  // detects missing data.
  if (here >= 0 && std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(f.get());
    if (end < here || uint64_t(end - here) / 4 < count) throw std::runtime_error("npy data short");
    std::fseek(f.get(), here, SEEK_SET);
  }
  a.data.resize(count);
  if (count && !read_exact(f.get(), a.data.data(), count * 4)) throw std::runtime_error("npy data short");
  return a;
}

void npy_write_f32(const std::string& path, const float* data, uint64_t rows, uint64_t cols) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("write " + path);
  char text[160];
  const int L = std::snprintf(text, sizeof text,
                              "{'descr': '<f4', 'fortran_order': False, 'shape': (%llu, %llu), }",
                              (unsigned long long)rows, (unsigned long long)cols);
  // Magic (6) + version (2) + length (2) + text + pad + newline is a multiple of 64.
  const int pad = ((53 - L) % 64 + 64) % 64;
  // The explicit length 8 keeps the trailing zero byte of the version.
  std::string pre("\x93NUMPY\x01\x00", 8);
  // The stored length covers text, padding and newline. For a 3 by 4 matrix L is 59 and pad 58, so
  // hl is 118 and the data starts at byte 128.
  const uint16_t hl = uint16_t(L + pad + 1);
  pre.push_back(char(hl & 0xFF));
  pre.push_back(char(hl >> 8));
  pre.append(text, size_t(L));
  pre.append(size_t(pad), ' ');
  pre.push_back('\n');
  bool ok = std::fwrite(pre.data(), 1, pre.size(), f) == pre.size();
  const uint64_t n = rows * cols;
  if (ok && n) ok = std::fwrite(data, 4, n, f) == n;
  // fclose comes first so that it runs even after a failed write; its result counts because
  // buffered bytes may only be flushed there.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw std::runtime_error("write " + path);
}

}  // namespace tolvex
