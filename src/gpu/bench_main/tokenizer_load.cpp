#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench_main/tokenizer.h"
#include "platform/file_io.h"

namespace tolvex {

using json = nlohmann::json;

uint32_t byte_to_unicode[256];
std::unordered_map<uint32_t, uint8_t> unicode_to_byte;

void ensure_byte_tables() {
  // Built once per process; call_once also makes a first use from two threads safe.
  static std::once_flag built;
  std::call_once(built, [] {
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      byte_to_unicode[b] = printable ? b : next++;
      unicode_to_byte[byte_to_unicode[b]] = uint8_t(b);
    }
  });
}

void sort_added_tokens(std::vector<AddedToken>& tokens) {
  std::sort(tokens.begin(), tokens.end(),
            [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
}

namespace {

// A missing member reads as null and null iterates as nothing; asking a value
// that is neither null nor an object for a member is the library's type error.
const json& member(const json& obj, const char* name) {
  static const json kNull;
  if (obj.is_null()) return kNull;
  if (!obj.is_object()) return obj.at(name);  // throws
  auto it = obj.find(name);
  return it == obj.end() ? kNull : *it;
}

void require_kind(const json& v, bool ok, const char* what) {
  if (!v.is_null() && !ok) throw std::runtime_error(std::string(what) + " has the wrong type (" + v.type_name() + ")");
}

// Token ids index id_to_token, so they must be integers in 0 .. INT32_MAX.
int32_t read_id(const json& v, const char* kind, const std::string& name) {
  auto what = [&] { return std::string(kind) + " \"" + name + "\""; };
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(INT32_MAX)) throw std::runtime_error("id " + v.dump() + " out of range for " + what());
    return int32_t(u);
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < 0) throw std::runtime_error("negative id " + v.dump() + " for " + what());
    if (s > INT32_MAX) throw std::runtime_error("id " + v.dump() + " out of range for " + what());
    return int32_t(s);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != std::floor(d) || !(d >= 0 && d <= double(INT32_MAX)))
      throw std::runtime_error("id " + v.dump() + " is not a valid token id for " + what());
    return int32_t(d);
  }
  return v.get<int32_t>();  // the library's type error for anything else
}

// Unused ids allowed beyond twice the number of tokens: real files leave a
// few gaps (reserved or padded ids), never millions.
constexpr uint64_t kIdSlack = 65536;

uint64_t pair_key(int32_t left, int32_t right) { return (uint64_t(uint32_t(left)) << 32) | uint32_t(right); }


// model.vocab: spelling -> id; the highest id so far (-1 for none) goes up.
void read_vocab(Tokenizer& tok, const json& jvocab, int64_t& highest) {
  if (!jvocab.is_object()) return;
  tok.vocab.reserve(jvocab.size());
  for (auto it = jvocab.begin(); it != jvocab.end(); ++it) {
    const int32_t id = read_id(it.value(), "vocabulary entry", it.key());
    tok.vocab[it.key()] = id;
    highest = std::max<int64_t>(highest, id);
  }
}

// added_tokens, in file order.
void read_added(Tokenizer& tok, const json& jadded, int64_t& highest) {
  if (!jadded.is_array()) return;
  for (const json& el : jadded) {
    AddedToken t;
    t.content = member(el, "content").get<std::string>();
    t.id = read_id(member(el, "id"), "added token", t.content);
    const json& sp = member(el, "special");
    t.special = sp.is_null() ? false : sp.get<bool>();
    // An empty text would match everywhere without consuming input.
    if (t.content.empty()) throw std::runtime_error("added token " + std::to_string(t.id) + " has empty content");
    tok.special_by_id[t.id] = t.special;
    tok.added_token_ids[t.content] = t.id;
    highest = std::max<int64_t>(highest, t.id);
    tok.added_tokens.push_back(std::move(t));
  }
}

// id_to_token has a slot for every id up to the highest, so its size
// follows the largest id, not the file: an id far beyond the number of
// tokens in the file (a forged 2^31 - 1 would ask for 64 GB) is refused.
void build_id_table(Tokenizer& tok, size_t vocab_entries, int64_t highest) {
  const uint64_t tokens = uint64_t(vocab_entries) + tok.added_tokens.size();
  if (highest >= 0 && uint64_t(highest) >= 2 * tokens + kIdSlack)
    throw std::runtime_error("token id " + std::to_string(highest) + " is far beyond the " + std::to_string(tokens) +
                             " tokens of the file");
  if (int64_t(tok.id_to_token.size()) < highest + 1) tok.id_to_token.resize(size_t(highest + 1));
  for (const auto& [name, id] : tok.vocab) tok.id_to_token[size_t(id)] = name;
  for (const AddedToken& t : tok.added_tokens) tok.id_to_token[size_t(t.id)] = t.content;
}

// model.merges, "left right" strings or [left, right] pairs, ranked in file
// order.
void read_merges(Tokenizer& tok, const json& jmerges) {
  if (!jmerges.is_array()) return;
  uint32_t rank = 0;
  for (const json& el : jmerges) {
    std::string left, right;
    if (el.is_string()) {
      const std::string& s = el.get_ref<const std::string&>();
      const size_t sp = s.find(' ');
      if (sp == std::string::npos) {
        left = right = s;
      } else {
        left = s.substr(0, sp);
        right = s.substr(sp + 1);
      }
    } else {
      left = el.at(0).get<std::string>();
      right = el.at(1).get<std::string>();
    }
    auto l = tok.vocab.find(left), r = tok.vocab.find(right), m = tok.vocab.find(left + right);
    // A merge whose parts are not all in the vocabulary still uses up its rank.
    if (l != tok.vocab.end() && r != tok.vocab.end() && m != tok.vocab.end())
      tok.merges[pair_key(l->second, r->second)] = (uint64_t(rank) << 32) | uint32_t(m->second);
    ++rank;
  }
}

}  // namespace

bool Tokenizer::load(const std::string& dir, std::string* err) {
  auto fail = [err](const std::string& msg) {
    if (err) *err = msg;
    return false;
  };
  ensure_byte_tables();

  const std::string path = dir + "/tokenizer.json";
  // Only a regular file: a FIFO would hold the load in open, a device could
  // feed it without end.
  os::File in;
  std::string text;
  if (!os::open_read(path, os::ReadMode::buffered, in) || !os::read_all(in, text)) return fail("cannot open " + path);
  in.close();

  json j;
  try {
    j = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(std::string("json parse: ") + e.what());
  }

  try {
    const json& model = member(j, "model");
    const json& jvocab = member(model, "vocab");
    const json& jmerges = member(model, "merges");
    const json& jadded = member(j, "added_tokens");
    require_kind(jvocab, jvocab.is_object(), "model.vocab");
    require_kind(jmerges, jmerges.is_array(), "model.merges");
    require_kind(jadded, jadded.is_array(), "added_tokens");

    int64_t highest = -1;
    read_vocab(*this, jvocab, highest);
    read_added(*this, jadded, highest);
    build_id_table(*this, jvocab.is_object() ? jvocab.size() : 0, highest);
    sort_added_tokens(added_tokens);
    read_merges(*this, jmerges);

    if (auto it = added_token_ids.find("<|im_end|>"); it != added_token_ids.end()) im_end_id = it->second;
    if (auto it = added_token_ids.find("<|endoftext|>"); it != added_token_ids.end()) endoftext_id = it->second;
  } catch (const std::exception& e) {
    return fail(std::string("tokenizer.json content: ") + e.what());
  }
  return true;
}

int32_t Tokenizer::token_to_id(const std::string& text) const {
  auto it = added_token_ids.find(text);
  return it == added_token_ids.end() ? -1 : it->second;
}

bool Tokenizer::is_special(int32_t id) const {
  auto it = special_by_id.find(id);
  return it != special_by_id.end() && it->second;
}

}  // namespace tolvex
