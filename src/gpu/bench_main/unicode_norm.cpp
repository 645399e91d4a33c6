#include "bench_main/unicode_norm.h"

#include <algorithm>
#include <utility>

#include "bench_main/unicode_tables.h"

namespace tolvex {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kHangulBase = 0xAC00, kHangulLast = 0xD7A3;
constexpr uint32_t kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7;
constexpr uint32_t kJamoVCount = 21, kJamoTCount = 28, kJamoNCount = kJamoVCount * kJamoTCount;

bool is_cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

const DecompEntry* find_decomp(uint32_t cp) {
  const DecompEntry* end = kDecompIndex + kDecompCount;
  const DecompEntry* it =
      std::lower_bound(kDecompIndex, end, cp, [](const DecompEntry& e, uint32_t v) { return e.cp < v; });
  return (it != end && it->cp == cp) ? it : nullptr;
}

bool find_composite(uint32_t first, uint32_t second, uint32_t& composite) {
  const CompEntry* end = kCompositions + kCompositionCount;
  const CompEntry* it = std::lower_bound(kCompositions, end, std::make_pair(first, second),
                                         [](const CompEntry& e, const std::pair<uint32_t, uint32_t>& v) {
                                           return e.first != v.first ? e.first < v.first : e.second < v.second;
                                         });
  if (it == end || it->first != first || it->second != second) return false;
  composite = it->composite;
  return true;
}

// Decodes the code point at p (within [p, end)); returns its byte length.
// Anything that does not start a valid sequence is U+FFFD for one byte only,
// so the bytes after it are decoded afresh.
size_t decode_one(const unsigned char* s, uint64_t p, uint64_t end, uint32_t& cp) {
  const unsigned char b = s[p];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF && p + 1 < end && is_cont(s[p + 1])) {
    cp = (uint32_t(b & 0x1F) << 6) | (s[p + 1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && p + 2 < end) {
    const unsigned char b1 = s[p + 1], b2 = s[p + 2];
    if (is_cont(b1) && is_cont(b2) && !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 > 0x9F)) {
      cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
      return 3;
    }
  }
  if (b >= 0xF0 && b <= 0xF4 && p + 3 < end) {
    const unsigned char b1 = s[p + 1], b2 = s[p + 2], b3 = s[p + 3];
    if (is_cont(b1) && is_cont(b2) && is_cont(b3) && !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 > 0x8F)) {
      cp = (uint32_t(b & 0x07) << 18) | (uint32_t(b1 & 0x3F) << 12) | (uint32_t(b2 & 0x3F) << 6) | (b3 & 0x3F);
      return 4;
    }
  }
  cp = kReplacement;
  return 1;
}

}  // namespace

uint8_t combining_class(uint32_t cp) {
  const CccRange* end = kCombiningClasses + kCombiningClassCount;
  const CccRange* it =
      std::lower_bound(kCombiningClasses, end, cp, [](const CccRange& r, uint32_t v) { return r.last < v; });
  return (it != end && it->first <= cp) ? it->ccc : 0;
}

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

void nfd_decompose(uint32_t cp, uint64_t src_begin, uint64_t src_end, std::vector<NormChar>& out) {
  if (cp >= kHangulBase && cp <= kHangulLast) {
    const uint32_t s = cp - kHangulBase;
    out.push_back({kJamoL + s / kJamoNCount, src_begin, src_end});
    out.push_back({kJamoV + (s % kJamoNCount) / kJamoTCount, src_begin, src_end});
    if (s % kJamoTCount != 0) out.push_back({kJamoT + s % kJamoTCount, src_begin, src_end});
    return;
  }
  if (const DecompEntry* e = find_decomp(cp)) {
    // The table holds one level of each mapping; recursion gives the full one.
    for (uint32_t i = 0; i < e->count; ++i) nfd_decompose(kDecompParts[e->first + i], src_begin, src_end, out);
    return;
  }
  out.push_back({cp, src_begin, src_end});
}

namespace {

// Decodes bytes [begin, end) and decomposes every code point (NFD).
std::vector<NormChar> decompose(const std::string& text, uint64_t begin, uint64_t end) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<NormChar> chars;
  chars.reserve(end > begin ? end - begin : 0);
  for (uint64_t p = begin; p < end;) {
    uint32_t cp;
    const size_t len = decode_one(s, p, end, cp);
    nfd_decompose(cp, p, p + len, chars);
    p += len;
  }
  return chars;
}

// Canonical ordering: a stable sort by class of each run of non-starters
// (equal classes keep their order). Runs are usually one or two marks long,
// but a text may hold one of any length, so the sort must not be quadratic.
// Returns the characters' combining classes, in their new order.
std::vector<uint8_t> order_marks(std::vector<NormChar>& chars) {
  std::vector<uint8_t> cls(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) cls[i] = combining_class(chars[i].cp);
  std::vector<std::pair<uint8_t, NormChar>> run;
  for (size_t i = 0; i < chars.size();) {
    if (cls[i] == 0) {
      ++i;
      continue;
    }
    size_t e = i + 1;
    bool ordered = true;
    for (; e < chars.size() && cls[e] != 0; ++e) ordered = ordered && cls[e - 1] <= cls[e];
    if (!ordered) {
      run.clear();
      for (size_t k = i; k < e; ++k) run.emplace_back(cls[k], chars[k]);
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = i; k < e; ++k) {
        cls[k] = run[k - i].first;
        chars[k] = run[k - i].second;
      }
    }
    i = e;
  }
  return cls;
}

// The composite of starter L and mark x (Hangul syllables by arithmetic,
// the others from the table); false when they do not compose.
bool compose_pair(uint32_t L, uint32_t x, uint32_t& out) {
  if (x >= kJamoV && x < kJamoV + kJamoVCount && L >= kJamoL && L <= 0x1112) {
    out = kHangulBase + ((L - kJamoL) * kJamoVCount + (x - kJamoV)) * kJamoTCount;
    return true;
  }
  if (L >= kHangulBase && L <= kHangulLast && (L - kHangulBase) % kJamoTCount == 0 && x >= 0x11A8 && x <= 0x11C2) {
    out = L + (x - kJamoT);
    return true;
  }
  return find_composite(L, x, out);
}

// Canonical composition: a mark composes with the last starter unless a mark
// of the same or a higher class stands between them.
std::vector<NormChar> compose(const std::vector<NormChar>& chars, const std::vector<uint8_t>& cls) {
  std::vector<NormChar> out;
  out.reserve(chars.size());
  bool have_starter = false;
  size_t starter = 0;
  uint8_t last_class = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    const NormChar& x = chars[i];
    const uint8_t c = cls[i];
    if (have_starter && (last_class == 0 || last_class < c)) {
      NormChar& st = out[starter];
      uint32_t composite;
      if (compose_pair(st.cp, x.cp, composite)) {
        st.cp = composite;
        st.src_end = x.src_end;
        continue;
      }
    }
    out.push_back(x);
    last_class = c;
    if (c == 0) {
      have_starter = true;
      starter = out.size() - 1;
    }
  }
  return out;
}

}  // namespace

NormSpan normalize_span(const std::string& text, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, text.size());
  std::vector<NormChar> chars = decompose(text, begin, end);
  const std::vector<uint8_t> cls = order_marks(chars);
  const std::vector<NormChar> out = compose(chars, cls);

  // Emit: the bytes of one code point spread evenly over its source range.
  NormSpan r;
  r.text.reserve(out.size() * 2);
  r.source_offsets.reserve(out.size() * 2);
  for (const NormChar& nc : out) {
    const size_t before = r.text.size();
    append_utf8(nc.cp, r.text);
    const uint64_t k = r.text.size() - before;
    const uint64_t span = std::max<uint64_t>(1, nc.src_end - nc.src_begin);
    for (uint64_t j = 0; j < k; ++j) r.source_offsets.push_back(nc.src_begin + (j * span) / k);
  }
  return r;
}

}  // namespace tolvex
