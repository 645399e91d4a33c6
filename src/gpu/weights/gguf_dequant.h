// Host decoding of one GGUF tensor row to f32.
//
// Decoded types: F32, F16, BF16 (any row length) and the ggml block formats
// Q5_1, Q8_0, IQ4_NL (blocks of 32) and Q4_K, Q5_K, IQ4_XS (blocks of 256).
// Only whole blocks are written; the elements after the last whole block are
// left as the caller put them. Every value is the single-precision result of
// one IEEE operation at a time (no fused multiply-add), so each element equals
// ggml's reference dequantisation bit for bit. Stateless: any number of threads
// may decode different rows at once.
#pragma once

#include <cstdint>

namespace tolvex {

// Decodes n elements of one row of ggml type `type` starting at src into dst.
// Throws std::runtime_error("gguf: dequant_row: unsupported type " + name) for
// any other type, before writing anything.
void dequant_row(uint32_t type, const uint8_t* src, float* dst, uint64_t n);

// Short name of a ggml type id for messages ("Q4_K", "BF16", ...); "?" for ids
// without a name here (I8, I16 and F64 included).
const char* gguf_type_name(uint32_t type);

}  // namespace tolvex
