/*
 * Turns token ids back into text in two stages. decode_bytes joins the raw bytes of all ids, and
 * decode then checks that whole string as UTF-8, so a character split across several tokens is
 * whole again before any repair.
 */
#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"

namespace tolvex {

std::string Tokenizer::decode_bytes(const std::vector<int32_t>& ids, bool skip_special) const {
  ensure_byte_tables();
  std::string out;
  for (const int32_t id : ids) {
    if (id < 0 || size_t(id) >= id_to_token.size()) continue;
    const std::string& text = id_to_token[size_t(id)];
    // Being in the map marks an added token, special or not; the mapped flag only decides whether
    // skip_special drops it.
    if (auto it = special_by_id.find(id); it != special_by_id.end()) {
      if (!(skip_special && it->second)) out += text;  // added tokens are literal text
      continue;
    }
    // Vocabulary tokens are spelled in the byte-level alphabet: one character per byte.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t p = 0; p < n;) {
      const unsigned char b = s[p];
      size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // A truncated last character is cut to the bytes left, so the loop below stays inside the
      // token.
      if (len > n - p) len = n - p;
      uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[p + k] & 0x3Fu);
      // C4 A0 decodes to U+0120, which stands for byte 0x20; a code point outside the alphabet
      // adds nothing.
      if (auto u = unicode_to_byte.find(cp); u != unicode_to_byte.end()) out.push_back(char(u->second));
      p += len;
    }
  }
  return out;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids, bool skip_special) const {
  const std::string raw = decode_bytes(ids, skip_special);
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  std::string out;
  out.reserve(n);
  auto replacement = [&out] { out += "\xEF\xBF\xBD"; };
  // One U+FFFD per maximal ill-formed subpart.
  for (size_t p = 0; p < n;) {
    const unsigned char c = s[p];
    if (c < 0x80) {
      out.push_back(char(c));
      ++p;
      continue;
    }
    size_t need;  // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed ranges exclude overlong forms (E0, F0), surrogates (ED) and values above
      // U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      replacement();
      ++p;
      continue;
    }
    if (p + 1 >= n || s[p + 1] < lo || s[p + 1] > hi) {
      replacement();
      // Only the lead is consumed, since the next byte may start a character: C3 41 gives U+FFFD,
      // then 'A'.
      ++p;
      continue;
    }
    size_t k = 2;  // bytes accepted so far
    while (k <= need && p + k < n && s[p + k] >= 0x80 && s[p + k] <= 0xBF) ++k;
    if (k <= need) {
      replacement();
      // E2 82 41 stops with k = 2: one U+FFFD replaces both bytes and 'A' is read next.
      p += k;
      continue;
    }
    uint32_t cp = need == 1 ? (c & 0x1Fu) : need == 2 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t i = 1; i <= need; ++i) cp = (cp << 6) | (s[p + i] & 0x3Fu);
    append_utf8(cp, out);
    p += need + 1;
  }
  return out;
}

}  // namespace tolvex
