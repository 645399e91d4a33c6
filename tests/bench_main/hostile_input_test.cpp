// The tokenizer on hostile input: pieces of any length merge exactly as the
// pass-by-pass definition says, runs of combining marks of any length order
// stably by class, ids far beyond the file's tokens and special files are
// refused at load.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "../fifo_guard.h"
#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"
#include "fixture.h"

using namespace tolvex;
using nlohmann::json;

namespace {

struct Loaded {
  bool ok = false;
  std::string err;
  Tokenizer tok;
};

void load_doc(const json& doc, Loaded& out) {
  fixture::TempDir dir;
  fixture::write_file(dir.path() / "tokenizer.json", doc.dump());
  out.ok = out.tok.load(dir.path().string(), &out.err);
}

// Byte-pair merging word for word as defined: each pass finds the lowest rank
// among all adjacent pairs, then merges every non-overlapping occurrence of it
// from the left. Quadratic, and only for checking.
BpeResult pass_by_pass(const Tokenizer& t, const std::string& symbols) {
  BpeResult r;
  for (size_t p = 0; p < symbols.size();) {
    const unsigned char b = static_cast<unsigned char>(symbols[p]);
    const size_t len = std::min<size_t>(b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4, symbols.size() - p);
    auto it = t.vocab.find(symbols.substr(p, len));
    if (it != t.vocab.end()) {
      r.ids.push_back(it->second);
      r.lengths.push_back(1);
    }
    p += len;
  }
  auto merge_of = [&](size_t i) {
    return t.merges.find((uint64_t(uint32_t(r.ids[i])) << 32) | uint32_t(r.ids[i + 1]));
  };
  while (r.ids.size() >= 2) {
    bool found = false;
    uint64_t best = 0;
    for (size_t i = 0; i + 1 < r.ids.size(); ++i) {
      auto it = merge_of(i);
      if (it != t.merges.end() && (!found || (it->second >> 32) < (best >> 32))) {
        found = true;
        best = it->second;
      }
    }
    if (!found || int32_t(uint32_t(best)) < 0) break;
    BpeResult next;
    for (size_t l = 0; l < r.ids.size();) {
      auto it = l + 1 < r.ids.size() ? merge_of(l) : t.merges.end();
      if (it != t.merges.end() && (it->second >> 32) == (best >> 32)) {
        next.ids.push_back(int32_t(uint32_t(best)));
        next.lengths.push_back(r.lengths[l] + r.lengths[l + 1]);
        l += 2;
      } else {
        next.ids.push_back(r.ids[l]);
        next.lengths.push_back(r.lengths[l]);
        l += 1;
      }
    }
    r = std::move(next);
  }
  return r;
}

const fixture::ByteLevelFile& byte_file() {
  static const fixture::ByteLevelFile f = fixture::make_byte_level_file(400);
  return f;
}

const Tokenizer& byte_tokenizer() {
  static const Tokenizer t = [] {
    Loaded l;
    load_doc(byte_file().doc, l);
    EXPECT_TRUE(l.ok) << l.err;
    return std::move(l.tok);
  }();
  return t;
}

std::string u8(std::initializer_list<uint32_t> cps) {
  std::string s;
  for (uint32_t cp : cps) append_utf8(cp, s);
  return s;
}

}  // namespace

TEST(BpeScaling, RandomTablesMatchThePassByPassDefinition) {
  // Small alphabets with dense merge tables, so that long cascades, ties of
  // equal symbols and merges that create pairs of the rank just applied all
  // occur. Some tables give two spellings one id, which lets a merge produce
  // one of its own parts.
  std::mt19937 rng(2024);
  for (int table = 0; table < 60; ++table) {
    SCOPED_TRACE("table " + std::to_string(table));
    std::vector<std::string> words;
    for (char a : std::string("abc")) {
      words.push_back(std::string(1, a));
      for (char b : std::string("abc")) {
        words.push_back({a, b});
        for (char c : std::string("abc")) words.push_back({a, b, c});
      }
    }
    json vocab = json::object();
    for (size_t i = 0; i < words.size(); ++i) {
      const bool share = table % 3 == 0 && words[i].size() > 1 && rng() % 4 == 0;
      vocab[words[i]] = share ? vocab[words[i].substr(0, 1)].get<int32_t>() : int32_t(i);
    }
    json merges = json::array();
    const int count = 10 + int(rng() % 40);
    for (int k = 0; k < count; ++k) {
      const std::string& l = words[rng() % words.size()];
      const std::string& r = words[rng() % words.size()];
      merges.push_back(l + " " + r);  // joins longer than 3 letters are skipped, rank still used
    }
    Loaded t;
    load_doc({{"model", {{"vocab", vocab}, {"merges", merges}}}}, t);
    ASSERT_TRUE(t.ok) << t.err;
    for (int n = 0; n < 60; ++n) {
      std::string piece;
      const int len = 1 + int(rng() % (n % 6 == 0 ? 400 : 24));
      const bool runs = n % 4 == 0;  // long runs of one letter
      for (int i = 0; i < len; ++i) piece.push_back(runs && i > 0 && rng() % 5 ? piece.back() : "abcd"[rng() % 4]);
      const BpeResult want = pass_by_pass(t.tok, piece);
      const BpeResult got = bpe_merge(t.tok, piece);
      ASSERT_EQ(got.ids, want.ids) << piece;
      ASSERT_EQ(got.lengths, want.lengths) << piece;
    }
  }
}

TEST(BpeScaling, MergeThatGivesBackItsOwnPart) {
  // "a" and "aa" share id 0, so merging a pair of 0s gives 0 again: the pair
  // that a pass creates waits for the next pass even at the same rank.
  Loaded t;
  load_doc({{"model", {{"vocab", {{"a", 0}, {"aa", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a a", "a b"}}}}}, t);
  ASSERT_TRUE(t.ok) << t.err;
  for (const char* piece : {"aa", "aaa", "aaaa", "aaaaaaa", "aaab", "baaaaab"}) {
    SCOPED_TRACE(piece);
    const BpeResult want = pass_by_pass(t.tok, piece);
    const BpeResult got = bpe_merge(t.tok, piece);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.lengths, want.lengths);
  }
  EXPECT_EQ(bpe_merge(t.tok, "aaa").lengths, (std::vector<size_t>{3}));  // 2 + 1, then 3
  EXPECT_EQ(bpe_merge(t.tok, "aaaaaaa").lengths, (std::vector<size_t>{7}));
}

TEST(BpeScaling, LongPieceMatchesThePassByPassDefinition) {
  // Letters without spaces form one piece, however long the text.
  const Tokenizer& t = byte_tokenizer();
  const std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over",
                                          "lazy", "dog", "reader", "word", "forest", "x"};
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 40000) text += words[rng() % words.size()];
  const std::string symbols = fixture::to_symbols(text);
  const BpeResult want = pass_by_pass(t, symbols);
  const BpeResult got = bpe_merge(t, symbols);
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.lengths, want.lengths);
  EXPECT_LT(got.ids.size(), text.size() * 2 / 3);  // many merges did apply
  // And through the whole encoder: one piece, the same ids.
  EXPECT_EQ(t.encode(text, nullptr), want.ids);
  EXPECT_EQ(t.encode(std::string(30000, 'e'), nullptr), pass_by_pass(t, fixture::to_symbols(std::string(30000, 'e'))).ids);
}

TEST(BpeScaling, RepeatedPiecesEncodeAsFirstSeen) {
  // Running text repeats its words; every repetition gives the ids that the
  // piece gives alone, next to any neighbour and in any stretch.
  const Tokenizer& t = byte_tokenizer();
  const std::vector<std::string> words = {"the", " the", " fox", " quick", "!!", " 12", "\n", " don't", " Caf\xC3\xA9"};
  std::mt19937 rng(9);
  std::string text;
  std::vector<int32_t> want;
  for (int i = 0; i < 3000; ++i) {
    const std::string& w = words[rng() % words.size()];
    // Words that the pre-tokenizer would join to their neighbour are kept
    // apart by a line feed of their own.
    const std::string piece = w + "\n";
    text += piece;
    for (int32_t id : t.encode(piece, nullptr)) want.push_back(id);
    if (i % 500 == 0) {
      text += "<|im_end|>";
      want.push_back(byte_file().im_end_id);
    }
  }
  EXPECT_EQ(t.encode(text, nullptr), want);
}

TEST(NormalizeScaling, MarkRunOfQuarterMegabyte) {
  // "a" and alternating U+0301 (class 230) and U+0316 (class 220), 256 KB:
  // all U+0316 move before all U+0301, the first U+0301 composes with the "a".
  const size_t marks = (256 * 1024 - 1) / 2;
  std::string text = "a";
  for (size_t k = 0; k < marks; ++k) text += k % 2 ? u8({0x316}) : u8({0x301});
  const NormSpan n = normalize_span(text, 0, text.size());
  std::string want = u8({0xE1});
  for (size_t k = 0; k < marks / 2; ++k) want += u8({0x316});
  for (size_t k = 1; k < marks - marks / 2; ++k) want += u8({0x301});
  EXPECT_EQ(n.text, want);
  ASSERT_EQ(n.source_offsets.size(), want.size());
  EXPECT_EQ(n.source_offsets[0], 0u);
  EXPECT_EQ(n.source_offsets[2], 3u);  // the first U+0316 is the second mark of the source
}

TEST(NormalizeScaling, MarkRunsOrderStablyByClass) {
  // Marks that compose with nothing after "x", among them equal classes,
  // which keep their order.
  const std::vector<std::pair<uint32_t, int>> marks = {
      {0x301, 230}, {0x300, 230}, {0x316, 220}, {0x317, 220}, {0x327, 202},
      {0x334, 1},   {0x5B0, 10},  {0x315, 232}, {0x31B, 216}, {0x345, 240}};
  std::mt19937 rng(3);
  for (int n = 0; n < 200; ++n) {
    std::vector<std::pair<uint32_t, int>> run;
    const int len = 1 + int(rng() % (n % 10 == 0 ? 3000 : 12));
    for (int i = 0; i < len; ++i) run.push_back(marks[rng() % marks.size()]);
    std::string text = "x";
    for (const auto& m : run) append_utf8(m.first, text);
    // Insertion as the ordering rule states it: move each mark forward past
    // marks of a strictly greater class.
    for (size_t i = 1; i < run.size(); ++i)
      for (size_t j = i; j > 0 && run[j - 1].second > run[j].second; --j) std::swap(run[j - 1], run[j]);
    std::string want = "x";
    for (const auto& m : run) append_utf8(m.first, want);
    ASSERT_EQ(normalize_span(text, 0, text.size()).text, want) << "run of " << len;
  }
}

TEST(TokenizerLoadHostile, IdsFarBeyondTheFileAreRefused) {
  struct Case {
    const char* name;
    json doc;
    std::string err;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"one entry with id 150000000", {{"model", {{"vocab", {{"a", 150000000}}}}}},
       "tokenizer.json content: token id 150000000 is far beyond the 1 tokens of the file"},
      {"largest id", {{"model", {{"vocab", {{"a", 0}, {"b", 2147483647}}}}}},
       "tokenizer.json content: token id 2147483647 is far beyond the 2 tokens of the file"},
      {"added token far out",
       {{"model", {{"vocab", {{"a", 0}}}}}, {"added_tokens", json::array({{{"id", 1 << 24}, {"content", "<x>"}}})}},
       "tokenizer.json content: token id 16777216 is far beyond the 2 tokens of the file"},
      {"a gap of reserved ids", {{"model", {{"vocab", {{"a", 0}, {"b", 65536}}}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load_doc(c.doc, l);
    EXPECT_EQ(l.ok, c.err.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(l.err, c.err);
    }
  }
  Loaded gap;
  load_doc(cases.back().doc, gap);
  EXPECT_EQ(gap.tok.id_to_token.size(), 65537u);
}

TEST(TokenizerLoadHostile, SpecialFilesAreRefusedWithoutWaiting) {
  fixture::TempDir dir;
  const std::string path = (dir.path() / "tokenizer.json").string();
  {
    fifo_guard::Fifo fifo(path);
    Tokenizer t;
    std::string err;
    bool ok = true;
    EXPECT_TRUE(fifo.run([&] { ok = t.load(dir.path().string(), &err); })) << "waited on the pipe";
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "cannot open " + path);
  }
  if (std::filesystem::exists("/dev/zero")) {
    // A device that would feed the load without end.
    std::filesystem::create_symlink("/dev/zero", path);
    Tokenizer t;
    std::string err;
    EXPECT_FALSE(t.load(dir.path().string(), &err));
    EXPECT_EQ(err, "cannot open " + path);
  }
}
