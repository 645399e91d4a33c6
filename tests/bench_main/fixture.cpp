/*
 * Gives tests a scratch directory, raw file output and a tokenizer document trained on the spot.
 * The vocabulary, the corpus words and to_symbols all go through byte_symbol, so text a test
 * converts matches the symbols in the document. Training splits the corpus into words, then
 * repeatedly joins the commonest adjacent pair. One counter hands out ids, first to merged tokens
 * and then to added ones, so the order of those steps fixes the ids.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <stdexcept>

namespace fixture {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string; it then
  // holds the real name.
  std::string templ = (std::filesystem::temp_directory_path() / "tolvex-bench-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(templ);
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a file system failure there instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string byte_symbol(uint8_t b) {
  uint32_t cp = b;
  // Bytes in these ranges keep their value as code point. The rest are numbered from 256 in byte
  // order: a line feed (10) becomes 266, a space (32) becomes 288.
  if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
    uint32_t n = 0;  // rank among the remapped bytes
    for (uint32_t x = 0; x < b; ++x)
      if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++n;
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s.push_back(char(cp));
  } else {
    // The largest code point is 323, for byte 173, so two UTF-8 bytes suffice. 288 gives C4 A0.
    s.push_back(char(0xC0 | (cp >> 6)));
    s.push_back(char(0x80 | (cp & 0x3F)));
  }
  return s;
}

std::string to_symbols(const std::string& bytes) {
  std::string s;
  for (unsigned char b : bytes) s += byte_symbol(b);
  return s;
}

namespace {

// The "e" spelled \x65 would otherwise be read as another hex digit of the escape before it.
const char* kCorpus =
    "The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs away into the forest.\n"
    "In the beginning there was the word, and the word was with the reader, and the reader was there.\n"
    "Tokenizers split text into pieces, then merge bytes into tokens: the more frequent a pair, the "
    "earlier it merges. Numbers like 12345 and 2026 are split digit by digit.\n"
    "She said: \"don't stop, we'll see, they're here, I've done it, it's fine, I'm ready, he'd go.\"\n"
    "Caf\xC3\xA9 au lait, cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65, na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 -- "
    "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC, \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
    "\xD0\xBC\xD0\xB8\xD1\x80.\n"
    "    indented code(); return value + other_value * 2; // comment\n"
    "    for (int i = 0; i < n; ++i) { total += values[i]; }\n"
    "!!! ??? ... --- === +++ *** ### @@@ $$$ %%% ^^^ &&& ((( ))) [[[ ]]] {{{ }}}\n";

}  // namespace

ByteLevelFile make_byte_level_file(size_t max_merges) {
  ByteLevelFile f;
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_symbol(uint8_t(b))] = b;
  int32_t next_id = 256;

  // Words with their leading space, as symbol sequences, weighted by count.
  std::map<std::vector<std::string>, int> words;
  {
    std::string text = kCorpus, cur;
    for (char c : text) {
      // The separator starts the next word, and in a run of spaces each one but the last becomes a
      // word of its own.
      if ((c == ' ' || c == '\n') && !cur.empty()) {
        std::vector<std::string> w;
        for (unsigned char b : cur) w.push_back(byte_symbol(b));
        words[w] += 1;
        cur.clear();
      }
      cur.push_back(c);
    }
    if (!cur.empty()) {
      std::vector<std::string> w;
      for (unsigned char b : cur) w.push_back(byte_symbol(b));
      words[w] += 1;
    }
  }

  for (size_t m = 0; m < max_merges; ++m) {
    std::map<std::pair<std::string, std::string>, int> freq;
    for (const auto& [w, count] : words)
      for (size_t i = 0; i + 1 < w.size(); ++i) freq[{w[i], w[i + 1]}] += count;
    const std::pair<std::string, std::string>* best = nullptr;
    int best_count = 0;  // pairs seen once merge too, so a small corpus gives enough merges
    // The map runs in ascending order and the comparison is strict, so the smaller pair wins a
    // tie.
    for (const auto& [pair, count] : freq)
      if (count > best_count) {
        best = &pair;
        best_count = count;
      }
    // Every word is down to one symbol, so there may be fewer merges than max_merges.
    if (best == nullptr) break;
    const auto pair = *best;
    const std::string joined = pair.first + pair.second;
    f.merges.push_back(pair);
    // Different pairs can join to the same string, as "a" + "bc" and "ab" + "c" do. Both stay in
    // the merge list but share one id, so an id need not equal 256 plus the rank.
    if (!vocab.contains(joined)) vocab[joined] = next_id++;
    std::map<std::vector<std::string>, int> merged;
    for (const auto& [w, count] : words) {
      std::vector<std::string> out;
      // Scans left to right without overlap: x x x with the pair (x, x) becomes xx x.
      for (size_t i = 0; i < w.size();) {
        if (i + 1 < w.size() && w[i] == pair.first && w[i + 1] == pair.second) {
          out.push_back(joined);
          i += 2;
        } else {
          out.push_back(w[i++]);
        }
      }
      merged[out] += count;
    }
    words.swap(merged);
  }

  nlohmann::json merges = nlohmann::json::array();
  // A space can separate the halves because no symbol contains one.
  for (size_t i = 0; i < f.merges.size(); ++i) {
    // Both spellings of a merge occur in real files: "a b" and ["a", "b"].
    if (i % 3 == 2) merges.push_back({f.merges[i].first, f.merges[i].second});
    else merges.push_back(f.merges[i].first + " " + f.merges[i].second);
  }

  nlohmann::json added = nlohmann::json::array();
  auto add = [&](const std::string& content, bool special) {
    // With max_merges 0 the four added tokens get ids 256 to 259.
    const int32_t id = next_id++;
    added.push_back({{"id", id}, {"content", content}, {"special", special}, {"normalized", false}});
    return id;
  };
  f.endoftext_id = add("<|endoftext|>", true);
  f.im_start_id = add("<|im_start|>", true);
  f.im_end_id = add("<|im_end|>", true);
  f.tool_id = add("<tool>", false);

  f.doc = {{"version", "1.0"},
           {"added_tokens", added},
           {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return f;
}

}  // namespace fixture
