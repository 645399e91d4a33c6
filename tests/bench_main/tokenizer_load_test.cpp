// tokenizer.json loading: the tables built and every refusal.
#include <gtest/gtest.h>

#include "bench_main/tokenizer.h"
#include "fixture.h"

using namespace tolvex;
using nlohmann::json;

namespace {

// The left id fills the high 32 bits and the right id the low 32, so (1, 10) gives 0x10000000A.
// Going through uint32_t keeps a negative id from spreading its sign into the other half.
uint64_t key(int32_t l, int32_t r) { return (uint64_t(uint32_t(l)) << 32) | uint32_t(r); }
// With the rank in the high half, comparing two packed values orders them by rank before id.
uint64_t value(uint32_t rank, int32_t id) { return (uint64_t(rank) << 32) | uint32_t(id); }

struct Loaded {
  bool ok;
  std::string err;
  Tokenizer tok;
};

// The marker put in `err` lets a test see that a successful load leaves the message alone. The
// directory object ends with this function, so callers examine a tokenizer whose source directory
// is already out of scope.
void load_text(const std::string& text, Loaded& out) {
  fixture::TempDir dir;
  fixture::write_file(dir.path() / "tokenizer.json", text);
  out.err = "untouched";
  out.ok = out.tok.load(dir.path().string(), &out.err);
}

}  // namespace

TEST(TokenizerLoad, ByteTables) {
  // The checks read both global tables directly, so they must be filled first.
  ensure_byte_tables();
  // Bytes 33..126, 161..172 and 174..255 stand for themselves. The others take code points from
  // 256 up in byte order: 0..32 give 256..288, 127 gives 289, 128..160 give 290..322 and 173 gives
  // 323.
  EXPECT_EQ(byte_to_unicode[0], 256u);
  EXPECT_EQ(byte_to_unicode[32], 288u);
  EXPECT_EQ(byte_to_unicode[33], 33u);
  EXPECT_EQ(byte_to_unicode[127], 289u);
  EXPECT_EQ(byte_to_unicode[160], 322u);
  EXPECT_EQ(byte_to_unicode[173], 323u);
  EXPECT_EQ(byte_to_unicode[174], 174u);
  // 256 entries mean that no two bytes share a symbol; the loop then checks that the maps are
  // inverses.
  EXPECT_EQ(unicode_to_byte.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_to_byte.at(byte_to_unicode[b]), b);
}

TEST(TokenizerLoad, MissingFiles) {
  Tokenizer t;
  std::string err;
  EXPECT_FALSE(t.load("/nonexistent-tolvex-dir", &err));
  EXPECT_EQ(err, "cannot open /nonexistent-tolvex-dir/tokenizer.json");
  EXPECT_FALSE(t.load("/nonexistent-tolvex-dir/", &err));  // the separator is always added
  EXPECT_EQ(err, "cannot open /nonexistent-tolvex-dir//tokenizer.json");
  // An empty directory name leads to the file system root. If the host has such a file there, the
  // expected message would not appear, so the check is left out.
  if (!std::filesystem::exists("/tokenizer.json")) {
    EXPECT_FALSE(t.load("", &err));
    EXPECT_EQ(err, "cannot open /tokenizer.json");
  }
  EXPECT_FALSE(t.load("/nonexistent-tolvex-dir", nullptr));  // no message wanted
}

// Bad syntax and bad content are told apart by the message prefix, and both must end in a false
// return rather than an exception.
TEST(TokenizerLoad, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
  };
  // 4294967296 is 2^32, whose low 32 bits are zero: cutting it to 32 bits would pass it off as id
  // 0, so it has to be refused.
  const std::vector<Case> cases = {
      {"not json", "{", "json parse: "},
      {"comments are not json", "// c\n{}", "json parse: "},
      {"merge array of one string", R"({"model":{"vocab":{"a":0},"merges":[["a"]]}})", "tokenizer.json content: "},
      {"merge of numbers", R"({"model":{"vocab":{"a":0},"merges":[[1,2]]}})", "tokenizer.json content: "},
      {"merge object", R"({"model":{"vocab":{"a":0},"merges":[{"a":"b"}]}})", "tokenizer.json content: "},
      {"content not a string", R"({"added_tokens":[{"id":1,"content":5}]})", "tokenizer.json content: "},
      {"content missing", R"({"added_tokens":[{"id":1}]})", "tokenizer.json content: "},
      {"id a string", R"({"added_tokens":[{"id":"1","content":"x"}]})", "tokenizer.json content: "},
      {"id missing", R"({"added_tokens":[{"content":"x"}]})", "tokenizer.json content: "},
      {"special not a bool", R"({"added_tokens":[{"id":1,"content":"x","special":"yes"}]})",
       "tokenizer.json content: "},
      {"model not an object", R"({"model":5})", "tokenizer.json content: "},
      {"vocab value a string", R"({"model":{"vocab":{"a":"0"}}})", "tokenizer.json content: "},
      {"vocab an array", R"({"model":{"vocab":["a"]}})", "tokenizer.json content: "},
      {"negative vocabulary id", R"({"model":{"vocab":{"a":-1}}})", "tokenizer.json content: negative id"},
      {"negative added id", R"({"added_tokens":[{"id":-3,"content":"x"}]})", "tokenizer.json content: negative id"},
      {"empty added content", R"({"added_tokens":[{"id":3,"content":""}]})", "tokenizer.json content: added token 3"},
      {"id beyond 32 bits", R"({"model":{"vocab":{"a":4294967296}}})", "tokenizer.json content: id"},
      {"fractional id", R"({"model":{"vocab":{"a":1.5}}})", "tokenizer.json content: id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load_text(c.text, l);
    EXPECT_FALSE(l.ok);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix. Text after it is not compared.
    EXPECT_EQ(l.err.rfind(c.prefix, 0), 0u) << l.err;
  }
}

// Both the model and the added tokens may be absent. A control token that was not found is marked
// by id -1.
TEST(TokenizerLoad, EmptyObject) {
  Loaded l;
  load_text("{}", l);
  ASSERT_TRUE(l.ok) << l.err;
  EXPECT_EQ(l.err, "untouched");
  EXPECT_TRUE(l.tok.vocab.empty());
  EXPECT_TRUE(l.tok.id_to_token.empty());
  EXPECT_TRUE(l.tok.merges.empty());
  EXPECT_TRUE(l.tok.added_tokens.empty());
  EXPECT_EQ(l.tok.im_end_id, -1);
  EXPECT_EQ(l.tok.endoftext_id, -1);
  EXPECT_TRUE(l.tok.encode("anything", nullptr).empty());  // no vocabulary: every symbol dropped
}

TEST(TokenizerLoad, Tables) {
  // Merges: "a b c" splits at its first space; "ab" has no space and pairs
  // itself; a skipped merge still uses its rank; a repeated pair keeps the
  // later rank and result; the array spelling works like the string one.
  const json doc = {
      {"model",
       {{"vocab",
         {{"a", 0}, {"b", 1}, {"b c", 2}, {"ab c", 3}, {"ab", 4}, {"abab", 5}, {"x", 6}, {"y", 7}, {"xy", 8},
          {"<|im_end|>", 9}, {"c", 10}, {"bc", 11}}},
        {"merges", {"a b c", "ab", "q r", "x y", json::array({"b", "c"}), "x y", "a b"}}}},
      {"added_tokens",
       {{{"id", 20}, {"content", "<|endoftext|>"}, {"special", true}},
        {{"id", 6}, {"content", "<X>"}},
        {{"id", 21}, {"content", "<longer token>"}, {"special", false}},
        {{"id", 22}, {"content", "<|im_start|>"}, {"special", true}}}}};
  Loaded l;
  load_text(doc.dump(), l);
  ASSERT_TRUE(l.ok) << l.err;
  const Tokenizer& t = l.tok;
  // Seven entries are listed with ranks 0 to 6. "q r" is dropped because its symbols are not in
  // the vocabulary, and the two "x y" entries share one key, which leaves five.
  EXPECT_EQ(t.merges.size(), 5u);
  EXPECT_EQ(t.merges.at(key(0, 2)), value(0, 3));   // "a" + "b c" -> "ab c"
  EXPECT_EQ(t.merges.at(key(4, 4)), value(1, 5));   // "ab" + "ab" -> "abab"
  EXPECT_EQ(t.merges.at(key(6, 7)), value(5, 8));   // the later "x y" wins
  EXPECT_EQ(t.merges.at(key(1, 10)), value(4, 11)); // array spelling
  EXPECT_EQ(t.merges.at(key(0, 1)), value(6, 4));   // ranks count the skipped "q r"

  // The highest id is 22, so the table has 23 slots; ids 12 to 19 belong to no token and stay
  // empty.
  ASSERT_EQ(t.id_to_token.size(), 23u);  // the highest added id sets the length
  EXPECT_EQ(t.id_to_token[6], "<X>");    // added text replaces the vocabulary name
  EXPECT_EQ(t.id_to_token[12], "");      // unused id
  EXPECT_EQ(t.id_to_token[20], "<|endoftext|>");
  // Id 6 is named by both lists. Only the id-to-text direction changes: "x" still maps to 6, which
  // is why the merge of 6 and 7 above still exists.
  EXPECT_EQ(t.vocab.at("x"), 6);

  // Longest content first lets a scan in list order meet the longest match first. Here the lengths
  // are 14, 13, 12 and 3; the loop leaves the order of equal lengths open.
  ASSERT_EQ(t.added_tokens.size(), 4u);
  for (size_t i = 1; i < t.added_tokens.size(); ++i)
    EXPECT_GE(t.added_tokens[i - 1].content.size(), t.added_tokens[i].content.size());
  EXPECT_EQ(t.added_tokens[0].content, "<longer token>");
  // `at` throws for a missing key, so this also checks that the token has an entry even without a
  // flag.
  EXPECT_FALSE(t.special_by_id.at(6));  // absent flag is false
  EXPECT_TRUE(t.is_special(20));
  EXPECT_FALSE(t.is_special(21));
  EXPECT_FALSE(t.is_special(0));  // a vocabulary id
  EXPECT_EQ(t.endoftext_id, 20);
  // The text has vocabulary id 9, but control ids are taken from the added tokens alone.
  EXPECT_EQ(t.im_end_id, -1);  // only in the vocabulary
  EXPECT_EQ(t.token_to_id("<|im_start|>"), 22);
  EXPECT_EQ(t.token_to_id("ab"), -1);
}

TEST(TokenizerLoad, ByteLevelFixture) {
  const fixture::ByteLevelFile f = fixture::make_byte_level_file(400);
  ASSERT_GE(f.merges.size(), 250u);  // "a few hundred merges"
  Loaded l;
  load_text(f.doc.dump(), l);
  ASSERT_TRUE(l.ok) << l.err;
  // Equal sizes mean that no fixture merge was skipped and no pair was repeated.
  EXPECT_EQ(l.tok.merges.size(), f.merges.size());
  EXPECT_EQ(l.tok.im_end_id, f.im_end_id);
  EXPECT_EQ(l.tok.endoftext_id, f.endoftext_id);
  // This relies on the fixture giving `tool_id` the highest id of all.
  EXPECT_EQ(l.tok.id_to_token.size(), size_t(f.tool_id) + 1);
}
