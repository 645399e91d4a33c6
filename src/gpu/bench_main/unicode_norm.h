// Unicode normalisation of the tokenizer's input: UTF-8 decoding with U+FFFD
// for every byte that cannot start a valid sequence, then NFC (canonical
// decomposition, canonical ordering, canonical composition) under the
// compiled-in Unicode 15.1.0 data. Every output byte keeps the offset of the
// source byte it came from, so tokens can be traced back to the caller's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

struct NormChar {
  uint32_t cp;
  uint64_t src_begin;  // first source byte, in the caller's whole text
  uint64_t src_end;    // one past the last source byte
};

struct NormSpan {
  std::string text;                       // NFC, UTF-8
  std::vector<uint64_t> source_offsets;   // one per byte of text
};

// Normalises the bytes [begin, end) of text.
NormSpan normalize_span(const std::string& text, uint64_t begin, uint64_t end);

// Appends the full canonical decomposition of cp, each part with the given source range.
void nfd_decompose(uint32_t cp, uint64_t src_begin, uint64_t src_end, std::vector<NormChar>& out);

// Appends the UTF-8 form of cp (1 to 4 bytes); callers pass only scalar values.
void append_utf8(uint32_t cp, std::string& out);

// Canonical_Combining_Class of cp (0 outside the table).
uint8_t combining_class(uint32_t cp);

}  // namespace tolvex
