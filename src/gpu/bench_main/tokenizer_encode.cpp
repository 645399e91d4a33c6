#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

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

namespace {

// The merge passes over the symbols of one piece (see bpe_merge). Index is
// wide enough for the symbol count.
template <class Index>
class MergePasses {
 public:
  MergePasses(const Tokenizer& tok, std::vector<int32_t>& id, std::vector<size_t>& len)
      : tok_(tok), id_(id), len_(len), m_(Index(id.size())), next_(m_), prev_(m_), alive_(m_, 1), grown_(m_, 0) {
    for (Index i = 0; i < m_; ++i) {
      next_[i] = i + 1 < m_ ? i + 1 : kNone;
      prev_[i] = i > 0 ? i - 1 : kNone;
    }
    // The pairs of the start in one sorted array, read front to back.
    for (Index i = 0; i + 1 < m_; ++i) pair_at(i, 0, initial_);
    std::sort(initial_.begin(), initial_.end(), before);
  }

  void run() {
    for (Index pass = 1;; ++pass) {
      uint32_t rank = 0;
      if (!lowest_rank(rank)) break;
      merge_rank(rank, pass);
      push_made(pass);
    }
    compact();
  }

 private:
  static constexpr Index kNone = std::numeric_limits<Index>::max();

  // An adjacent pair that has a merge, as it stood after pass `made`. It is
  // still current while its left symbol lives and neither symbol has grown
  // since: the right neighbour of a symbol changes only when that symbol grows.
  struct Entry {
    uint32_t rank;
    int32_t merged;
    Index left;
    Index made;  // passes never outnumber the symbols
  };
  static bool before(const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.left < b.left; }
  static bool after(const Entry& a, const Entry& b) { return before(b, a); }

  bool current(const Entry& e) const {
    const Index r = next_[e.left];
    return alive_[e.left] && r != kNone && grown_[e.left] <= e.made && grown_[r] <= e.made;
  }

  void pair_at(Index l, Index made, std::vector<Entry>& into) const {
    const Index r = next_[l];
    if (r == kNone) return;
    auto it = tok_.merges.find((uint64_t(uint32_t(id_[l])) << 32) | uint32_t(id_[r]));
    if (it != tok_.merges.end()) into.push_back({uint32_t(it->second >> 32), int32_t(uint32_t(it->second)), l, made});
  }

  Entry pop_fresh() {
    std::pop_heap(fresh_.begin(), fresh_.end(), after);
    const Entry e = fresh_.back();
    fresh_.pop_back();
    return e;
  }

  // The rank of the best current pair (from the start's array or the heap);
  // false when none is left or it has no merged symbol.
  bool lowest_rank(uint32_t& rank) {
    while (ip_ < initial_.size() && !current(initial_[ip_])) ++ip_;
    while (!fresh_.empty() && !current(fresh_.front())) pop_fresh();
    const bool have_a = ip_ < initial_.size(), have_b = !fresh_.empty();
    if (!have_a && !have_b) return false;
    const Entry& best = !have_b || (have_a && before(initial_[ip_], fresh_.front())) ? initial_[ip_] : fresh_.front();
    if (best.merged < 0) return false;
    rank = best.rank;
    return true;
  }

  // Every current pair of the rank, left to right; one that an earlier merge
  // of this pass overlapped is no longer current.
  void merge_rank(uint32_t rank, Index pass) {
    touched_.clear();
    for (;;) {
      const bool a = ip_ < initial_.size() && initial_[ip_].rank == rank;
      const bool b = !fresh_.empty() && fresh_.front().rank == rank;
      if (!a && !b) break;
      const Entry e = a && (!b || initial_[ip_].left < fresh_.front().left) ? initial_[ip_++] : pop_fresh();
      if (!current(e)) continue;
      const Index l = e.left, r = next_[l];
      id_[l] = e.merged;
      len_[l] += len_[r];
      alive_[r] = 0;
      next_[l] = next_[r];
      if (next_[r] != kNone) prev_[next_[r]] = l;
      grown_[l] = pass;
      touched_.push_back(l);
    }
  }

  // The pairs this pass made wait for the next pass. A pair between two
  // grown symbols is added once, by its left one.
  void push_made(Index pass) {
    auto push_fresh = [&](Index l) {
      const size_t size = fresh_.size();
      pair_at(l, pass, fresh_);
      if (fresh_.size() != size) std::push_heap(fresh_.begin(), fresh_.end(), after);
    };
    for (Index l : touched_) {
      if (prev_[l] != kNone && grown_[prev_[l]] != pass) push_fresh(prev_[l]);
      push_fresh(l);
    }
  }

  // The living symbols moved to the front, in order.
  void compact() {
    size_t out = 0;
    for (Index i = 0; i != kNone; i = next_[i], ++out) {
      id_[out] = id_[i];
      len_[out] = len_[i];
    }
    id_.resize(out);
    len_.resize(out);
  }

  const Tokenizer& tok_;
  std::vector<int32_t>& id_;
  std::vector<size_t>& len_;
  const Index m_;
  // Symbol i keeps its index while it lives; a merge grows the left symbol
  // and unlinks the right one.
  std::vector<Index> next_, prev_;
  std::vector<uint8_t> alive_;
  std::vector<Index> grown_;  // the last pass that merged into the symbol; 0 for none
  // The start's pairs (read from ip_ on) and the heap of pairs that passes
  // made: both give their entries in (rank, position) order.
  std::vector<Entry> initial_, fresh_;
  size_t ip_ = 0;
  std::vector<Index> touched_;  // left symbols merged in the current pass, in order
};

template <class Index>
void merge_passes(const Tokenizer& tok, std::vector<int32_t>& id, std::vector<size_t>& len) {
  MergePasses<Index>(tok, id, len).run();
}

}  // namespace

// Merging works pass by pass: a pass takes the lowest rank among the adjacent
// pairs and merges every non-overlapping occurrence of it, left to right;
// pairs that a pass creates wait for the next pass. Rescanning the whole piece
// once per pass would cost its length times the number of passes, so the
// pairs are kept in (rank, position) order over a linked list of symbols and
// each pass takes exactly the entries of its rank: O(n log n) in all.
BpeResult bpe_merge(const Tokenizer& tok, const std::string& symbols) {
  BpeResult r;
  const size_t n = symbols.size();
  for (size_t p = 0; p < n;) {
    const size_t l = std::min(utf8_len(static_cast<unsigned char>(symbols[p])), n - p);
    auto it = tok.vocab.find(symbols.substr(p, l));
    if (it != tok.vocab.end()) {
      r.ids.push_back(it->second);
      r.lengths.push_back(1);
    }
    p += l;
  }
  if (r.ids.size() < 2 || tok.merges.empty()) return r;
  if (r.ids.size() < std::numeric_limits<uint32_t>::max())
    merge_passes<uint32_t>(tok, r.ids, r.lengths);
  else
    merge_passes<uint64_t>(tok, r.ids, r.lengths);
  return r;
}

namespace {

// Results of short pieces already merged during one encode. Running text
// repeats its words over and over, and a hit costs one hash of the piece
// instead of a merge lookup per pair; the cache is bounded and lives only as
// long as the call, so encoding stays free of shared state.
class PieceCache {
 public:
  static constexpr size_t kMaxPieceBytes = 64;
  static constexpr size_t kMaxEntries = size_t{1} << 16;

  const BpeResult* find(std::string_view piece) const {
    if (piece.size() > kMaxPieceBytes) return nullptr;
    auto it = map_.find(piece);
    return it == map_.end() ? nullptr : &it->second;
  }
  void add(std::string_view piece, const BpeResult& r) {
    if (piece.size() <= kMaxPieceBytes && map_.size() < kMaxEntries) map_.emplace(std::string(piece), r);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, BpeResult, Hash, std::equal_to<>> map_;
};

void encode_stretch(const Tokenizer& tok, const std::string& text, size_t p, size_t q, PieceCache& cache,
                    std::vector<TokenSpan>& out) {
  const NormSpan ns = normalize_span(text, p, q);
  const std::string& N = ns.text;
  const std::vector<ClassChar> chars = classify_text(N);
  std::string symbols;
  BpeResult merged;
  for (const auto& [j, w] : split_pieces(chars)) {
    const size_t b = chars[j].offset;
    const size_t e = w < chars.size() ? chars[w].offset : N.size();
    const std::string_view piece(N.data() + b, e - b);
    const BpeResult* r = cache.find(piece);
    if (r == nullptr) {
      symbols.clear();
      for (unsigned char c : piece) append_utf8(byte_to_unicode[c], symbols);
      merged = bpe_merge(tok, symbols);
      cache.add(piece, merged);
      r = &merged;
    }
    size_t o = b;
    for (size_t t = 0; t < r->ids.size(); ++t) {
      const size_t m = r->lengths[t];
      out.push_back({r->ids[t], ns.source_offsets[o], o + m < N.size() ? ns.source_offsets[o + m] : q});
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
  // Only a position whose byte starts some added token can match one; the
  // others are passed over without trying the whole list.
  bool starts[256] = {};
  for (const AddedToken& t : tok.added_tokens) starts[static_cast<unsigned char>(t.content[0])] = true;
  auto match_at = [&](size_t pos) {
    return starts[static_cast<unsigned char>(text[pos])] ? match_added_token(tok, text, pos, excluded) : nullptr;
  };
  PieceCache cache;
  size_t p = 0;
  while (p < n) {
    if (const AddedToken* t = match_at(p)) {
      spans.push_back({t->id, p, p + t->content.size()});
      p += t->content.size();
      continue;
    }
    size_t q = p + 1;
    if (!tok.added_tokens.empty())
      while (q < n && !match_at(q)) ++q;
    else
      q = n;
    encode_stretch(tok, text, p, q, cache, spans);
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
