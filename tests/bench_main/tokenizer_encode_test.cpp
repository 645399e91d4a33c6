// Encoding: the pre-tokenizer's pieces, the BPE merge order against a plain
// string reference, added tokens, and source spans.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"
#include "fixture.h"

using namespace tolvex;
using nlohmann::json;

namespace {

std::vector<std::string> pieces_of(const std::string& text) {
  const NormSpan n = normalize_span(text, 0, text.size());
  const std::vector<ClassChar> chars = classify_text(n.text);
  std::vector<std::string> out;
  for (const auto& [j, w] : split_pieces(chars)) {
    const size_t b = chars[j].offset, e = w < chars.size() ? chars[w].offset : n.text.size();
    out.push_back(n.text.substr(b, e - b));
  }
  return out;
}

Tokenizer load_doc(const json& doc) {
  fixture::TempDir dir;
  fixture::write_file(dir.path() / "tokenizer.json", doc.dump());
  Tokenizer t;
  std::string err;
  EXPECT_TRUE(t.load(dir.path().string(), &err)) << err;
  return t;
}

const fixture::ByteLevelFile& byte_file() {
  static const fixture::ByteLevelFile f = fixture::make_byte_level_file(400);
  return f;
}

const Tokenizer& byte_tokenizer() {
  static const Tokenizer t = load_doc(byte_file().doc);
  return t;
}

// The textbook byte-pair encoding, on strings: repeatedly merge every
// occurrence (left to right) of the adjacent pair with the lowest rank.
std::vector<std::string> reference_bpe(const std::vector<std::pair<std::string, std::string>>& merges,
                                       const std::string& bytes) {
  std::map<std::pair<std::string, std::string>, size_t> rank;
  for (size_t r = 0; r < merges.size(); ++r) rank[merges[r]] = r;
  std::vector<std::string> syms;
  for (unsigned char b : bytes) syms.push_back(fixture::byte_symbol(b));
  for (;;) {
    size_t best = SIZE_MAX;
    for (size_t i = 0; i + 1 < syms.size(); ++i) {
      auto it = rank.find({syms[i], syms[i + 1]});
      if (it != rank.end()) best = std::min(best, it->second);
    }
    if (best == SIZE_MAX) return syms;
    std::vector<std::string> next;
    for (size_t i = 0; i < syms.size();) {
      if (i + 1 < syms.size() && std::make_pair(syms[i], syms[i + 1]) == merges[best]) {
        next.push_back(syms[i] + syms[i + 1]);
        i += 2;
      } else {
        next.push_back(syms[i++]);
      }
    }
    syms.swap(next);
  }
}

std::string u8(std::initializer_list<uint32_t> cps) {
  std::string s;
  for (uint32_t cp : cps) append_utf8(cp, s);
  return s;
}

}  // namespace

TEST(PreTokenizer, Pieces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"don't", {"don", "'t"}},
      {"DON'T", {"DON", "'T"}},
      {"'" + u8({0x17F}) + "x", {"'" + u8({0x17F}), "x"}},
      {"'xyz", {"'xyz"}},
      {"'ll", {"'ll"}},
      {"'lL", {"'lL"}},
      {"'re", {"'re"}},
      {"'Ve", {"'Ve"}},
      {"'l", {"'l"}},  // no third code point: a lead-in plus letters
      {"hello world", {"hello", " world"}},
      {"abc123", {"abc", "1", "2", "3"}},
      {"  word", {" ", " word"}},
      {"a  \n\n b", {"a", "  \n\n", " b"}},
      {"\r\n\r\n  a", {"\r\n\r\n", " ", " a"}},
      {"!!!\n\n", {"!!!\n\n"}},
      {" !!", {" !!"}},
      {"\t!", {"\t", "!"}},
      {"end   ", {"end", "   "}},
      {"\n\nx", {"\n\n", "x"}},
      {"x\n", {"x", "\n"}},
      // A mark that does not compose ends the letter run and leads the next piece.
      {"q" + u8({0x301}) + "rs", {"q", u8({0x301}) + "rs"}},
      {"caf" + u8({0x65, 0x301}), {"caf" + u8({0xE9})}},  // composed first, then one letter run
      {"\xE4\xB8\xAD\xE6\x96\x87 12", {"\xE4\xB8\xAD\xE6\x96\x87", " ", "1", "2"}},
      {"x=1;", {"x", "=", "1", ";"}},
      {"\xC2\xBD" "a", {"\xC2\xBD", "a"}},  // a number (No) is not a lead-in
      {"\xE3\x80\x80" "a", {"\xE3\x80\x80" "a"}},  // ideographic space leads letters
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces_of(c.text), c.want);
  }
}

TEST(PreTokenizer, Classes) {
  EXPECT_EQ(char_class('a'), kClassLetter);
  EXPECT_EQ(char_class(0x4E2D), kClassLetter);
  EXPECT_EQ(char_class('7'), kClassNumber);
  EXPECT_EQ(char_class(0x2167), kClassNumber);  // Roman numeral eight (Nl)
  EXPECT_EQ(char_class(0x85), kClassWhitespace);
  EXPECT_EQ(char_class(0x200B), 0);  // zero width space is not White_Space
  EXPECT_EQ(char_class(0x1C), 0);
  EXPECT_EQ(char_class(0x301), 0);   // marks are "other"
  EXPECT_EQ(char_class('_'), 0);
}

TEST(Bpe, MergeOrder) {
  // Tiny vocabularies where the rank order decides the result.
  struct Case {
    const char* name;
    std::vector<std::string> merges;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lowest rank first", {"b c", "a b", "a bc"}, "abc", {"abc"}},
      {"left pair loses to lower rank", {"b c", "a b"}, "abc", {"a", "bc"}},
      {"other order", {"a b", "b c"}, "abc", {"ab", "c"}},
      {"three equal symbols", {"a a"}, "aaa", {"aa", "a"}},
      {"four equal symbols", {"a a", "aa aa"}, "aaaa", {"aaaa"}},
      {"repeated pair keeps the later rank", {"a b", "b c", "a b"}, "abc", {"a", "bc"}},
      {"missing result skipped", {"a c", "b c"}, "acbc", {"a", "c", "bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json vocab = json::object();
    int id = 0;
    for (const char* s : {"a", "b", "c", "ab", "bc", "abc", "aa", "aaaa"}) vocab[s] = id++;
    const Tokenizer t = load_doc({{"model", {{"vocab", vocab}, {"merges", c.merges}}}});
    const BpeResult r = bpe_merge(t, c.text);
    std::vector<std::string> got;
    size_t total = 0;
    for (size_t i = 0; i < r.ids.size(); ++i) {
      got.push_back(t.id_to_token[size_t(r.ids[i])]);
      EXPECT_EQ(r.lengths[i], got.back().size());
      total += r.lengths[i];
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(total, c.text.size());
  }
}

TEST(Bpe, AgreesWithStringReference) {
  const fixture::ByteLevelFile& f = byte_file();
  const Tokenizer& t = byte_tokenizer();
  // Pieces drawn from the corpus alphabet, so that many merges apply.
  const std::string alphabet = "the quick brown fox jumps over lazy dog TQ.,;:'\"!?-_()[]{}0123456789";
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string piece;
    const int len = 1 + int(rng() % 24);
    for (int i = 0; i < len; ++i) piece.push_back(alphabet[rng() % alphabet.size()]);
    if (n % 5 == 0) piece = " " + piece;
    const std::vector<std::string> want = reference_bpe(f.merges, piece);
    const BpeResult r = bpe_merge(t, fixture::to_symbols(piece));
    std::vector<std::string> got;
    for (int32_t id : r.ids) got.push_back(t.id_to_token[size_t(id)]);
    ASSERT_EQ(got, want) << "piece: " << piece;
  }
}

TEST(Encode, WholeWordsMerge) {
  const Tokenizer& t = byte_tokenizer();
  // Every corpus word with its leading space was merged to one token.
  for (const char* w : {"The", " quick", " brown", " fox", " jumps"}) {
    const std::vector<int32_t> ids = t.encode(w, nullptr);
    ASSERT_EQ(ids.size(), 1u) << w;
    EXPECT_EQ(t.id_to_token[size_t(ids[0])], fixture::to_symbols(w));
  }
  EXPECT_TRUE(t.encode("", nullptr).empty());
}

TEST(Encode, AddedTokens) {
  const fixture::ByteLevelFile& f = byte_file();
  const Tokenizer& t = byte_tokenizer();

  const std::vector<TokenSpan> only = encode_pieces(t, "<|im_end|>", nullptr);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id, f.im_end_id);
  EXPECT_EQ(only[0].src_begin, 0u);
  EXPECT_EQ(only[0].src_end, 10u);

  // A token inside a word cuts it in three stretches.
  const std::string text = "hel<tool>lo";
  const std::vector<TokenSpan> spans = encode_pieces(t, text, nullptr);
  std::vector<int32_t> want = t.encode("hel", nullptr);
  want.push_back(f.tool_id);
  for (int32_t id : t.encode("lo", nullptr)) want.push_back(id);
  std::vector<int32_t> got;
  for (const TokenSpan& s : spans) got.push_back(s.id);
  EXPECT_EQ(got, want);
  uint64_t pos = 0;
  for (const TokenSpan& s : spans) {  // spans tile the input
    EXPECT_EQ(s.src_begin, pos);
    pos = s.src_end;
    if (s.id == f.tool_id) {
      EXPECT_EQ(s.src_begin, 3u);
      EXPECT_EQ(s.src_end, 9u);
    }
  }
  EXPECT_EQ(pos, text.size());

  // Excluded, the control text is ordinary text in four pieces.
  const std::unordered_set<int32_t> excluded{f.im_end_id};
  std::vector<int32_t> plain;
  for (const char* piece : {"<|", "im", "_end", "|>"})
    for (int32_t id : bpe_merge(t, fixture::to_symbols(piece)).ids) plain.push_back(id);
  EXPECT_EQ(t.encode("<|im_end|>", &excluded), plain);

  // The longest added token wins where two could match.
  json doc = f.doc;
  doc["added_tokens"].push_back({{"id", 5000}, {"content", "<|im_end|>!"}, {"special", true}});
  doc["added_tokens"].push_back({{"id", 5001}, {"content", "<|im"}, {"special", true}});
  const Tokenizer t2 = load_doc(doc);
  EXPECT_EQ(t2.encode("<|im_end|>!<|im_end|>", nullptr), (std::vector<int32_t>{5000, f.im_end_id}));
}

TEST(Encode, SourceSpansAndInvalidBytes) {
  const Tokenizer& t = byte_tokenizer();
  // A lone 0xFF encodes U+FFFD's three bytes; every token points at the 0xFF.
  const std::string text = "a\xFF";
  const std::vector<TokenSpan> spans = encode_pieces(t, text, nullptr);
  std::vector<int32_t> ids;
  for (const TokenSpan& s : spans) ids.push_back(s.id);
  EXPECT_EQ(t.decode_bytes(ids, false), "a\xEF\xBF\xBD");
  ASSERT_GE(spans.size(), 2u);
  EXPECT_EQ(spans[0].src_begin, 0u);
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].src_begin, 1u);
  EXPECT_EQ(spans.back().src_end, 2u);  // the stretch end closes the last token

  // Decomposed input: the composed character's token spans both source characters.
  const std::string e = "e\xCC\x81";
  const std::vector<TokenSpan> es = encode_pieces(t, e, nullptr);
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(es.front().src_begin, 0u);
  EXPECT_EQ(es.back().src_end, 3u);
}
