// Least-significant-digit radix sort with 8-bit digits, ping-ponging between
// the output arrays and a scratch copy held in the caller's temporary
// storage, so a call allocates nothing.
#include "platform/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/stream_op.h"

namespace tolvex::platform {

namespace {

constexpr unsigned kDigitBits = 8;
constexpr size_t kAlign = 256;

// Next multiple of 256: 400 bytes become 512. For 100 pairs the scratch is therefore two halves of
// 512, and sort_now must place its values half with the same formula.
size_t round_up(size_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

// Scratch keys and scratch values.
size_t temp_size(size_t size) { return 2 * round_up(std::max<size_t>(size, 1) * sizeof(int)); }

void sort_now(void* temp, const int* keys_in, int* keys_out, const int* values_in, int* values_out, size_t size,
              unsigned begin_bit, unsigned end_bit) {
  int* tk = static_cast<int*>(temp);
  int* tv = reinterpret_cast<int*>(static_cast<char*>(temp) + round_up(std::max<size_t>(size, 1) * sizeof(int)));
  const unsigned bits = end_bit > begin_bit ? end_bit - begin_bit : 0;
  // Rounds up: bits 0 to 12 take two passes, 8 bits wide and then 4. An empty or reversed range
  // takes none, and the pairs are copied in their input order.
  const unsigned passes = (bits + kDigitBits - 1) / kDigitBits;
  if (passes == 0) {
    std::memmove(keys_out, keys_in, size * sizeof(int));
    std::memmove(values_out, values_in, size * sizeof(int));
    return;
  }
  const int* sk = keys_in;
  const int* sv = values_in;
  for (unsigned p = 0; p < passes; ++p) {
    // The last pass writes the outputs.
    const bool to_out = (passes - 1 - p) % 2 == 0;
    // Targets alternate backwards from the last pass: three passes write output, scratch, output;
    // two write scratch, output.
    int* dk = to_out ? keys_out : tk;
    int* dv = to_out ? values_out : tv;
    const unsigned shift = begin_bit + p * kDigitBits;
    const unsigned width = std::min(kDigitBits, end_bit - shift);
    const uint32_t mask = (1u << width) - 1u;
    size_t count[1u << kDigitBits] = {};
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFF, just
    // below 0 at 0x80000000. It matters only when bit 31 is in the range.
    auto digit = [&](int k) { return ((static_cast<uint32_t>(k) ^ 0x80000000u) >> shift) & mask; };
    for (size_t i = 0; i < size; ++i) ++count[digit(sk[i])];
    size_t sum = 0;
    for (uint32_t d = 0; d <= mask; ++d) {
      const size_t c = count[d];
      // Counts turn into start positions: 2, 0, 3 become 0, 2, 2.
      count[d] = sum;
      sum += c;
    }
    for (size_t i = 0; i < size; ++i) {
      // Scanning forwards keeps pairs with equal digits in order, which preserves the work of the
      // earlier passes.
      const size_t at = count[digit(sk[i])]++;
      dk[at] = sk[i];
      dv[at] = sv[i];
    }
    sk = dk;
    sv = dv;
  }
}

}  // namespace

hipError_t radix_sort_pairs(void* temp, size_t& temp_bytes, const int* keys_in, int* keys_out,
                            const int* values_in, int* values_out, size_t size, unsigned begin_bit,
                            unsigned end_bit, hipStream_t stream) {
  if (end_bit > 32 || begin_bit > 32) return hipErrorInvalidValue;
  const size_t need = temp_size(size);
  // A null temp is a size query: it reports the bytes needed and submits nothing.
  if (temp == nullptr) {
    temp_bytes = need;
    return hipSuccess;
  }
  if (temp_bytes < need) return hipErrorInvalidValue;
  if (size == 0) return hipSuccess;
  if (!keys_in || !keys_out || !values_in || !values_out) return hipErrorInvalidValue;
  // Pointers are captured, not the data, so the arrays and scratch must stay valid until the
  // operation has run.
  return submit(stream, StreamOp([=] {
                  sort_now(temp, keys_in, keys_out, values_in, values_out, size, begin_bit, end_bit);
                }));
}

}  // namespace tolvex::platform
