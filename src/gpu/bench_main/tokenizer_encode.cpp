#include <algorithm>

#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"
#include "bench_main/unicode_tables.h"

namespace tolvex {

namespace {

bool in_ranges(const CpRange* table, size_t count, uint32_t cp) {
  const CpRange* end = table + count;
  const CpRange* it = std::lower_bound(table, end, cp, [](const CpRange& r, uint32_t v) { return r.last < v; });
  return it != end && it->first <= cp;
}

// Bytes of the UTF-8 character starting with lead byte b.
size_t utf8_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

uint32_t fold_contraction(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';  // long s folds to s
  return cp;
}

constexpr uint8_t kClassAny = kClassLetter | kClassNumber | kClassWhitespace;

}  // namespace

uint8_t char_class(uint32_t cp) {
  uint8_t f = 0;
  if (in_ranges(kLetterRanges, kLetterRangeCount, cp)) f |= kClassLetter;
  if (in_ranges(kNumberRanges, kNumberRangeCount, cp)) f |= kClassNumber;
  if (in_ranges(kWhiteSpaceRanges, kWhiteSpaceRangeCount, cp)) f |= kClassWhitespace;
  return f;
}

std::vector<ClassChar> classify_text(const std::string& normalized) {
  std::vector<ClassChar> out;
  out.reserve(normalized.size());
  const auto* s = reinterpret_cast<const unsigned char*>(normalized.data());
  const size_t n = normalized.size();
  for (size_t p = 0; p < n;) {
    const unsigned char b = s[p];
    const size_t len = std::min(utf8_len(b), n - p);
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[p + k] & 0x3Fu);
    out.push_back({cp, char_class(cp), p});
    p += len;
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> split_pieces(const std::vector<ClassChar>& c) {
  const size_t n = c.size();
  auto letter = [&](size_t i) { return (c[i].flags & kClassLetter) != 0; };
  auto number = [&](size_t i) { return (c[i].flags & kClassNumber) != 0; };
  auto space = [&](size_t i) { return (c[i].flags & kClassWhitespace) != 0; };
  auto other = [&](size_t i) { return (c[i].flags & kClassAny) == 0; };
  auto is_break = [&](size_t i) { return c[i].cp == 0x0A || c[i].cp == 0x0D; };
  auto letters_from = [&](size_t i) {
    while (i < n && letter(i)) ++i;
    return i;
  };

  std::vector<std::pair<size_t, size_t>> pieces;
  size_t j = 0;
  while (j < n) {
    size_t w = 0;
    // Contractions: 's 't 'm 'd, then 're 've 'll, case-insensitively.
    if (c[j].cp == 0x27 && j + 1 < n) {
      const uint32_t f1 = fold_contraction(c[j + 1].cp);
      if (f1 == 'd' || f1 == 'm' || f1 == 's' || f1 == 't') {
        w = j + 2;
      } else if ((f1 == 'l' || f1 == 'r' || f1 == 'v') && j + 2 < n) {
        const uint32_t f2 = fold_contraction(c[j + 2].cp);
        if ((f1 == 'r' && f2 == 'e') || (f1 == 'v' && f2 == 'e') || (f1 == 'l' && f2 == 'l')) w = j + 3;
      }
    }
    if (w == 0) {
      if (letter(j)) {
        w = letters_from(j);
      } else if (!number(j) && !is_break(j) && j + 1 < n && letter(j + 1)) {
        w = letters_from(j + 1);  // one lead-in (space, punctuation, mark) plus letters
      } else if (number(j)) {
        w = j + 1;  // digits one at a time
      } else {
        const size_t k = c[j].cp == 0x20 ? j + 1 : j;
        if (k < n && other(k)) {
          w = k;
          while (w < n && other(w)) ++w;
          while (w < n && is_break(w)) ++w;
        } else if (space(j)) {
          size_t e = j;
          size_t last_break = SIZE_MAX;
          for (; e < n && space(e); ++e)
            if (is_break(e)) last_break = e;
          if (last_break != SIZE_MAX) w = last_break + 1;
          else if (e - j >= 2 && e < n) w = e - 1;  // the last space leads the next piece
          else w = e;
        } else {
          ++j;  // no class takes it
          continue;
        }
      }
    }
    pieces.emplace_back(j, w);
    j = w;
  }
  return pieces;
}

const AddedToken* match_added_token(const Tokenizer& tok, const std::string& text, size_t pos,
                                    const std::unordered_set<int32_t>* excluded) {
  for (const AddedToken& t : tok.added_tokens) {
    if (pos + t.content.size() > text.size()) continue;
    if (text.compare(pos, t.content.size(), t.content) != 0) continue;
    if (excluded && excluded->count(t.id)) continue;
    return &t;
  }
  return nullptr;
}

BpeResult bpe_merge(const Tokenizer& tok, const std::string& symbols) {
  BpeResult r;
  const size_t n = symbols.size();
  for (size_t p = 0; p < n;) {
    const size_t len = std::min(utf8_len(static_cast<unsigned char>(symbols[p])), n - p);
    auto it = tok.vocab.find(symbols.substr(p, len));
    if (it != tok.vocab.end()) {
      r.ids.push_back(it->second);
      r.lengths.push_back(1);
    }
    p += len;
  }

  std::vector<int32_t> ids;
  std::vector<size_t> lengths;
  std::vector<uint32_t> pair_rank;  // rank of the merge of (i, i + 1), or UINT32_MAX
  while (r.ids.size() >= 2) {
    const size_t m = r.ids.size();
    pair_rank.assign(m - 1, UINT32_MAX);
    bool found = false;
    uint32_t best_rank = 0;
    int32_t best_id = -1;
    for (size_t i = 0; i + 1 < m; ++i) {
      const uint64_t key = (uint64_t(uint32_t(r.ids[i])) << 32) | uint32_t(r.ids[i + 1]);
      auto it = tok.merges.find(key);
      if (it == tok.merges.end()) continue;
      const uint32_t rank = uint32_t(it->second >> 32);
      pair_rank[i] = rank;
      if (!found || rank < best_rank) {
        found = true;
        best_rank = rank;
        best_id = int32_t(uint32_t(it->second));
      }
    }
    if (!found || best_id < 0) break;
    // Every non-overlapping occurrence of the best pair merges, left to right.
    ids.clear();
    lengths.clear();
    for (size_t l = 0; l < m;) {
      if (l + 1 < m && pair_rank[l] == best_rank) {
        ids.push_back(best_id);
        lengths.push_back(r.lengths[l] + r.lengths[l + 1]);
        l += 2;
      } else {
        ids.push_back(r.ids[l]);
        lengths.push_back(r.lengths[l]);
        l += 1;
      }
    }
    r.ids.swap(ids);
    r.lengths.swap(lengths);
  }
  return r;
}

namespace {

void encode_stretch(const Tokenizer& tok, const std::string& text, size_t p, size_t q,
                    std::vector<TokenSpan>& out) {
  const NormSpan ns = normalize_span(text, p, q);
  const std::string& N = ns.text;
  const std::vector<ClassChar> chars = classify_text(N);
  std::string symbols;
  for (const auto& [j, w] : split_pieces(chars)) {
    const size_t b = chars[j].offset;
    const size_t e = w < chars.size() ? chars[w].offset : N.size();
    symbols.clear();
    for (size_t i = b; i < e; ++i) append_utf8(byte_to_unicode[static_cast<unsigned char>(N[i])], symbols);
    const BpeResult r = bpe_merge(tok, symbols);
    size_t o = b;
    for (size_t t = 0; t < r.ids.size(); ++t) {
      const size_t m = r.lengths[t];
      out.push_back({r.ids[t], ns.source_offsets[o], o + m < N.size() ? ns.source_offsets[o + m] : q});
      o += m;
    }
  }
}

}  // namespace

std::vector<TokenSpan> encode_pieces(const Tokenizer& tok, const std::string& text,
                                     const std::unordered_set<int32_t>* excluded) {
  ensure_byte_tables();  // a no-op after any load
  std::vector<TokenSpan> spans;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    if (const AddedToken* t = match_added_token(tok, text, p, excluded)) {
      spans.push_back({t->id, p, p + t->content.size()});
      p += t->content.size();
      continue;
    }
    size_t q = p + 1;
    if (!tok.added_tokens.empty())
      while (q < n && !match_added_token(tok, text, q, excluded)) ++q;
    else
      q = n;
    encode_stretch(tok, text, p, q, spans);
    p = q;
  }
  return spans;
}

std::vector<int32_t> Tokenizer::encode(const std::string& text, const std::unordered_set<int32_t>* excluded) const {
  std::vector<int32_t> ids;
  for (const TokenSpan& s : encode_pieces(*this, text, excluded)) ids.push_back(s.id);
  return ids;
}

}  // namespace tolvex
