// The benchmark's byte-level BPE tokenizer, loaded from a tokenizer.json.
//
// Encoding cuts out the added tokens on the caller's bytes, brings every
// stretch between them to NFC, splits it into pieces by character class,
// writes each piece in the byte-level alphabet (one symbol per byte) and
// merges the symbols by the ranked merges of the file. Decoding maps the
// symbols back to bytes and repairs ill-formed UTF-8 with U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvex {

struct AddedToken {
  std::string content;  // literal UTF-8 text, never empty
  int32_t id = 0;
  bool special = false;
};

class Tokenizer {
 public:
  Tokenizer() = default;
  ~Tokenizer() = default;

  // Reads dir + "/tokenizer.json". On failure returns false and, when err is
  // given, stores the message there; the tokenizer is then unusable.
  bool load(const std::string& dir, std::string* err);

  std::vector<int32_t> encode(const std::string& text, const std::unordered_set<int32_t>* excluded) const;
  std::string decode(const std::vector<int32_t>& ids, bool skip_special) const;
  std::string decode_bytes(const std::vector<int32_t>& ids, bool skip_special) const;
  int32_t token_to_id(const std::string& text) const;
  bool is_special(int32_t id) const;

  std::unordered_map<std::string, int32_t> vocab;  // byte-level spelling -> id
  std::vector<std::string> id_to_token;            // "" where no token has the id
  // (left id << 32 | right id) -> (rank << 32 | merged id); lower ranks merge first.
  std::unordered_map<uint64_t, uint64_t> merges;
  std::vector<AddedToken> added_tokens;  // longest content first
  std::unordered_map<int32_t, bool> special_by_id;
  std::unordered_map<std::string, int32_t> added_token_ids;
  int32_t im_end_id = -1;
  int32_t endoftext_id = -1;
};

// The byte-level alphabet: bytes 33..126, 161..172 and 174..255 stand for
// themselves; the other 68 bytes map in order to U+0100..U+0143.
extern uint32_t byte_to_unicode[256];
extern std::unordered_map<uint32_t, uint8_t> unicode_to_byte;
void ensure_byte_tables();

// Orders by byte length of content, longest first.
void sort_added_tokens(std::vector<AddedToken>& tokens);

struct TokenSpan {
  int32_t id;
  uint64_t src_begin;  // byte range of the token's text in the input
  uint64_t src_end;
};

enum : uint8_t { kClassLetter = 1, kClassNumber = 2, kClassWhitespace = 4 };

struct ClassChar {
  uint32_t cp;
  uint8_t flags;    // kClass* bits; none set means an "other" character
  uint64_t offset;  // byte offset in the normalised text
};

uint8_t char_class(uint32_t cp);

// Classifies the code points of a normalised (valid UTF-8) text.
std::vector<ClassChar> classify_text(const std::string& normalized);

// Pre-tokenizer: splits classified code points into pieces, each a half-open
// range of indexes into chars, in order.
std::vector<std::pair<size_t, size_t>> split_pieces(const std::vector<ClassChar>& chars);

const AddedToken* match_added_token(const Tokenizer& tok, const std::string& text, size_t pos,
                                    const std::unordered_set<int32_t>* excluded);
std::vector<TokenSpan> encode_pieces(const Tokenizer& tok, const std::string& text,
                                     const std::unordered_set<int32_t>* excluded);

struct BpeResult {
  std::vector<int32_t> ids;
  std::vector<size_t> lengths;  // bytes of the piece each id covers
};
BpeResult bpe_merge(const Tokenizer& tok, const std::string& symbols);

}  // namespace tolvex
