// Decoding: byte symbols back to bytes, added tokens, and the repair of
// ill-formed UTF-8.
#include <gtest/gtest.h>

#include <random>

#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"
#include "fixture.h"

using namespace tolvex;

namespace {

// Built once, on first use. The tokenizer below is loaded from this same object, so the ids a test
// reads from it, such as `im_end_id`, match the loaded tables.
const fixture::ByteLevelFile& byte_file() {
  static const fixture::ByteLevelFile f = fixture::make_byte_level_file(400);
  return f;
}

// A failed load is recorded with EXPECT, since ASSERT cannot be used in a lambda that returns a
// value. The failure counts against whichever test calls this first, and later tests still get the
// same tokenizer.
const Tokenizer& byte_tokenizer() {
  static const Tokenizer t = [] {
    fixture::TempDir dir;
    fixture::write_file(dir.path() / "tokenizer.json", byte_file().doc.dump());
    Tokenizer tok;
    std::string err;
    EXPECT_TRUE(tok.load(dir.path().string(), &err)) << err;
    return tok;
  }();
  return t;
}

// In the fixture, the id of a single-byte token is the byte's value.
std::vector<int32_t> byte_ids(const std::string& bytes) {
  std::vector<int32_t> ids;
  // The loop variable must be unsigned: with a signed char, 0xFF would become id -1 instead of
  // 255.
  for (unsigned char b : bytes) ids.push_back(b);
  return ids;
}

}  // namespace

TEST(Decode, IllFormedBytes) {
  const Tokenizer& t = byte_tokenizer();
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string raw, want;
  };
  // One U+FFFD stands for the longest start of a valid sequence, otherwise for a single byte. F0
  // 9F 98 could still become a character, so it gives one; in E0 9F 80 the 9F cannot follow E0, so
  // each byte gives its own. Literals are split before a letter such as "A" because a hex escape
  // would absorb it.
  const std::vector<Case> cases = {
      {"\xC0\xAF", R + R},
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82", R},
      {"\x80\xBF", R + R},
      {"\xE0\x9F\x80", R + R + R},  // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},  // no surrogates
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF0\x90\x80" "a\xF5", R + "a" + R},
      {"\xC2", R},
      {"\xFF\xFE", R + R},
      {"a\xC3\xA9z", "a\xC3\xA9z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    // The raw bytes must come back untouched here, which shows that the repair belongs to decode
    // and not to the id lookup.
    EXPECT_EQ(t.decode_bytes(byte_ids(c.raw), false), c.raw);
    EXPECT_EQ(t.decode(byte_ids(c.raw), false), c.want);
  }
}

TEST(Decode, SplitCharacter) {
  const Tokenizer& t = byte_tokenizer();
  const std::vector<int32_t> euro = byte_ids("x\xE2\x82\xAC");
  EXPECT_EQ(t.decode(euro, false), "x\xE2\x82\xAC");
  // Without its last byte the euro sign is E2 82, an unfinished sequence that becomes one U+FFFD.
  EXPECT_EQ(t.decode({euro.begin(), euro.end() - 1}, false), "x\xEF\xBF\xBD");
}

TEST(Decode, IdsAndAddedTokens) {
  const fixture::ByteLevelFile& f = byte_file();
  const Tokenizer& t = byte_tokenizer();
  // Ids outside the table are skipped without an error. The table's size is the first id past its
  // end, so only 0x41 is left.
  EXPECT_EQ(t.decode({-1, int32_t(t.id_to_token.size()), 0x41, INT32_MAX}, false), "A");
  EXPECT_EQ(t.decode({0x41, f.im_end_id, 0x42}, true), "AB");
  EXPECT_EQ(t.decode({0x41, f.im_end_id, 0x42}, false), "A<|im_end|>B");
  EXPECT_EQ(t.decode({f.tool_id}, true), "<tool>");  // not special: kept
  // A space-prefixed word decodes to a leading space byte.
  const std::vector<int32_t> word = t.encode(" quick", nullptr);
  ASSERT_EQ(word.size(), 1u);
  EXPECT_EQ(t.decode(word, false), " quick");
  EXPECT_EQ(t.token_to_id("<|im_end|>"), f.im_end_id);
  EXPECT_EQ(t.token_to_id(fixture::to_symbols(" quick")), -1);  // vocabulary only
  EXPECT_FALSE(t.is_special(word[0]));
  EXPECT_TRUE(t.is_special(f.im_end_id));
  EXPECT_FALSE(t.is_special(f.tool_id));
}

TEST(Decode, RoundTrip) {
  const Tokenizer& t = byte_tokenizer();
  // NFC text of many scripts, spaces, breaks and control tokens comes back unchanged.
  const std::vector<std::string> words = {
      "the", " quick", "brown", "\n\n", "  ", "don't", "I'M", "12345", "!!", " \t", "caf\xC3\xA9",
      "\xE4\xB8\xAD\xE6\x96\x87", "\xD0\xBC\xD0\xB8\xD1\x80", "\xF0\x9F\x98\x80", "<|im_start|>", "<|im_end|>",
      "<tool>", "\r\n", "x_y", "'ll", "\xC2\xA0", "\xE1\x84\x80\xE1\x85\xA1x"};
  std::mt19937 rng(11);
  for (int n = 0; n < 500; ++n) {
    std::string text;
    const int k = 1 + int(rng() % 12);
    for (int i = 0; i < k; ++i) text += words[rng() % words.size()];
    // Encoding normalizes, so the result is compared with the normalized text. The last word holds
    // U+1100 U+1161, which composes to U+AC00 and would not equal its source.
    const std::string want = normalize_span(text, 0, text.size()).text;
    ASSERT_EQ(t.decode(t.encode(text, nullptr), false), want) << testing::PrintToString(text);
  }
}
