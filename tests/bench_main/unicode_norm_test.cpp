// NFC normalisation: the compiled-in tables, worked examples, and a
// differential check against Python's unicodedata of the same Unicode version.
#include "bench_main/unicode_norm.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include "bench_main/unicode_tables.h"
#include "fixture.h"

using namespace tolvex;

namespace {

// Builds expected strings with append_utf8, so the NormalizeSpan cases depend on that encoder.
// AppendUtf8.Lengths pins it to literal bytes, which keeps an encoder error from cancelling out on
// both sides.
std::string utf8(std::initializer_list<uint32_t> cps) {
  std::string s;
  for (uint32_t cp : cps) append_utf8(cp, s);
  return s;
}

// Both ends of a range are inclusive. {5, 9} followed by {9, 12} fails because 9 >= 9, while {5,
// 9} followed by {10, 12} passes: neighbours may touch. An empty table passes.
template <class T>
bool sorted_disjoint(const T* t, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (t[i].first > t[i].last) return false;
    if (i > 0 && t[i - 1].last >= t[i].first) return false;
  }
  return true;
}

}  // namespace

TEST(UnicodeTables, SortedAndConsistent) {
  // The strict comparison rejects duplicate code points as well as wrong order. Starting at 1
  // keeps i - 1 valid and skips the loop for an empty table.
  for (size_t i = 1; i < kDecompCount; ++i) ASSERT_LT(kDecompIndex[i - 1].cp, kDecompIndex[i].cp);
  size_t parts = 0;
  for (size_t i = 0; i < kDecompCount; ++i) {
    ASSERT_EQ(kDecompIndex[i].first, parts);  // the pool is laid out in index order
    // An entry holds one or two code points, so a longer decomposition has to be reached by
    // expanding the parts again; U+1E69 in NfdDecompose is such a case.
    ASSERT_TRUE(kDecompIndex[i].count == 1 || kDecompIndex[i].count == 2);
    parts += kDecompIndex[i].count;
  }
  // Together with the running check on first, this proves that the entries cover the pool without
  // gaps, overlaps or unused parts at its end.
  EXPECT_EQ(parts, kDecompPartCount);
  for (size_t i = 1; i < kCompositionCount; ++i) {
    const CompEntry &a = kCompositions[i - 1], &b = kCompositions[i];
    // Pairs are ordered by first, then by second. Equality fails too, so a pair of code points
    // cannot have two compositions.
    ASSERT_TRUE(a.first < b.first || (a.first == b.first && a.second < b.second));
  }
  EXPECT_TRUE(sorted_disjoint(kCombiningClasses, kCombiningClassCount));
  for (size_t i = 1; i < kCombiningClassCount; ++i) {  // maximal runs
    // sorted_disjoint accepts ranges that touch, so this adds that touching ranges must differ in
    // class; otherwise they should have been one run.
    if (kCombiningClasses[i - 1].last + 1 == kCombiningClasses[i].first) {
      ASSERT_NE(kCombiningClasses[i - 1].ccc, kCombiningClasses[i].ccc);
    }
  }
  EXPECT_TRUE(sorted_disjoint(kLetterRanges, kLetterRangeCount));
  EXPECT_TRUE(sorted_disjoint(kNumberRanges, kNumberRangeCount));
  EXPECT_TRUE(sorted_disjoint(kWhiteSpaceRanges, kWhiteSpaceRangeCount));
}

TEST(AppendUtf8, Lengths) {
  EXPECT_EQ(utf8({0x41}), "A");
  // The values from here on sit at the edges of the encoded lengths: 0x7FF is the last two-byte
  // code point, 0x800 and 0xFFFF bound the three-byte form, 0x10000 and 0x10FFFF the four-byte
  // form.
  EXPECT_EQ(utf8({0x7FF}), "\xDF\xBF");
  EXPECT_EQ(utf8({0x800}), "\xE0\xA0\x80");
  EXPECT_EQ(utf8({0xFFFF}), "\xEF\xBF\xBF");
  EXPECT_EQ(utf8({0x10000}), "\xF0\x90\x80\x80");
  EXPECT_EQ(utf8({0x10FFFF}), "\xF4\x8F\xBF\xBF");
}

TEST(NormalizeSpan, Examples) {
  // begin and end are byte positions in text, with end excluded. offsets has one entry per byte of
  // the normalised text, not one per code point.
  struct Case {
    const char* name;
    std::string text;
    uint64_t begin, end;
    std::string want;
    std::vector<uint64_t> offsets;  // empty: not checked
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The expected offsets spread a character's source bytes evenly over its output bytes: begin + i
  // * source length / output length, rounded down. Nine bytes of jamo that become one three-byte
  // syllable give 0, 3, 6; three bytes that become two give 0, 1. For malformed input, every
  // rejected byte yields its own U+FFFD, whose three bytes share that byte's offset.
  const std::vector<Case> cases = {
      {"e + acute composes", utf8({0x65, 0x301}), 0, 3, utf8({0xE9}), {0, 1}},
      {"offsets are absolute", "xy" + utf8({0x65, 0x301}) + "z", 2, 5, utf8({0xE9}), {2, 3}},
      {"angstrom sign", utf8({0x212B}), 0, 3, utf8({0xC5}), {0, 1}},
      {"A ring stays", utf8({0xC5}), 0, 2, utf8({0xC5}), {0, 1}},
      {"excluded composition", utf8({0x344}), 0, 2, utf8({0x308, 0x301}), {0, 1, 0, 1}},
      {"reorder then compose", utf8({0x61, 0x301, 0x316}), 0, 5, utf8({0xE1, 0x316}), {0, 1, 3, 4}},
      {"blocked by an equal class", utf8({0x61, 0x316, 0x323}), 0, 5, utf8({0x61, 0x316, 0x323}), {}},
      {"hangul LVT from jamo", utf8({0x1100, 0x1161, 0x11A8}), 0, 9, utf8({0xAC01}), {0, 3, 6}},
      {"hangul syllable round trip", utf8({0xAC01}), 0, 3, utf8({0xAC01}), {0, 1, 2}},
      {"hangul LV + T", utf8({0xAC00, 0x11A8}), 0, 6, utf8({0xAC01}), {0, 2, 4}},
      {"lone continuation byte", "\x80", 0, 1, fffd, {0, 0, 0}},
      {"overlong", "\xC0\x80", 0, 2, fffd + fffd, {0, 0, 0, 1, 1, 1}},
      {"encoded surrogate", "\xED\xA0\x80", 0, 3, fffd + fffd + fffd, {}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 4, fffd + fffd + fffd + fffd, {}},
      {"cut by the span end", "\xE2\x82\xAC", 0, 2, fffd + fffd, {0, 0, 0, 1, 1, 1}},
      {"two-byte lead at span end", "a\xC3\xA9", 0, 2, "a" + fffd, {}},
      {"marks before any starter", utf8({0x301, 0x61}), 0, 3, utf8({0x301, 0x61}), {0, 1, 2}},
      {"E0 needs A0..BF", "\xE0\x9F\x80", 0, 3, fffd + fffd + fffd, {}},
      {"F0 needs 90..BF", "\xF0\x8F\x80\x80" "a", 0, 5, fffd + fffd + fffd + fffd + "a", {}},
      {"valid four-byte", "\xF0\x9F\x98\x80", 0, 4, "\xF0\x9F\x98\x80", {0, 1, 2, 3}},
      {"empty span", "abc", 1, 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormSpan r = normalize_span(c.text, c.begin, c.end);
    EXPECT_EQ(r.text, c.want);
    // This holds for cases without listed offsets too. For the empty span it is the whole offset
    // check, as both sizes must be 0.
    ASSERT_EQ(r.source_offsets.size(), r.text.size());
    if (!c.offsets.empty()) {
      EXPECT_EQ(r.source_offsets, c.offsets);
    }
  }
}

TEST(NfdDecompose, FullDecomposition) {
  std::vector<NormChar> out;
  // U+1E69 maps to U+1E63 U+0307, and U+1E63 maps to U+0073 U+0323, so one table lookup is not
  // enough. The arguments 4 and 7 are the source range, which every resulting part must carry
  // unchanged.
  nfd_decompose(0x1E69, 4, 7, out);  // s with dot below and dot above: two levels deep
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].cp, 0x73u);
  EXPECT_EQ(out[1].cp, 0x323u);
  EXPECT_EQ(out[2].cp, 0x307u);
  for (const NormChar& c : out) {
    EXPECT_EQ(c.src_begin, 4u);
    EXPECT_EQ(c.src_end, 7u);
  }
  out.clear();
  // U+D7A3 is the last Hangul syllable, which decomposes by arithmetic. Its index 11171 is 18 *
  // 588 + 20 * 28 + 27, giving 0x1100 + 18, 0x1161 + 20 and 0x11A7 + 27.
  nfd_decompose(0xD7A3, 0, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].cp, 0x1112u);
  EXPECT_EQ(out[1].cp, 0x1175u);
  EXPECT_EQ(out[2].cp, 0x11C2u);
}

// ---------------------------------------------------------------------------
// Differential check against Python 3.13's unicodedata (Unicode 15.1.0).

namespace {

// Tries the candidates in order and returns the first whose Unicode data is exactly 15.1.0; an
// empty result makes the caller skip. Another data version would report differences that are not
// errors in the tables.
std::string find_reference_python() {
  for (const char* py : {"/root/.pyenv/versions/3.13.0/bin/python3", "python3.13", "python3"}) {
    const std::string cmd = std::string(py) +
                            " -c \"import unicodedata;print(unicodedata.unidata_version)\" 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    // popen starts a shell, so a missing interpreter normally still gives a stream. It is then the
    // failed fgets that rejects the candidate.
    if (!f) continue;
    char buf[64] = {0};
    const bool got = fgets(buf, sizeof buf, f) != nullptr;
    pclose(f);
    if (got && std::string(buf) == "15.1.0\n") return py;
  }
  return std::string();
}

// Writes, for every scalar value whose NFC differs from itself, "cp out..."
// (hex), then "--", then random sequences of a starter and combining marks,
// "in... ; out...".
const char* kPythonScript = R"PY(
import random, sys, unicodedata as ud
out = sys.stdout
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF: continue
    n = ud.normalize('NFC', chr(cp))
    if n != chr(cp):
        out.write('%x %s\n' % (cp, ' '.join('%x' % ord(c) for c in n)))
out.write('--\n')
marks = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF and ud.combining(chr(cp))]
composers = sorted({ord(ud.normalize('NFD', chr(cp))[-1]) for cp in range(0x110000)
                    if not 0xD800 <= cp <= 0xDFFF and len(ud.normalize('NFD', chr(cp))) > 1})
starters = [0x41, 0x61, 0x45, 0x65, 0x4F, 0x6F, 0x55, 0x75, 0x53, 0x73, 0x3B1, 0x3C9, 0x415, 0x438,
            0x1100, 0x1112, 0xAC00, 0xAC01, 0x0915, 0x0B47, 0x0CC6, 0x0D46, 0x1025, 0x1B05, 0x110A5,
            0x11131, 0x1E0A, 0x212B, 0x0344, 0x0F71, 0x00C7, 0x1FBF, 0x30AB, 0x306F]
pool = marks + composers + [0x1161, 0x1175, 0x11A8, 0x11C2, 0x0301, 0x0308, 0x0345, 0x0F72]
rng = random.Random(20261214)
for _ in range(20000):
    seq = [rng.choice(starters + composers)] + [rng.choice(pool) for _ in range(rng.randint(1, 6))]
    if rng.random() < 0.3: seq.insert(rng.randint(0, len(seq)), rng.choice(starters))
    n = ud.normalize('NFC', ''.join(map(chr, seq)))
    out.write('%s ; %s\n' % (' '.join('%x' % c for c in seq), ' '.join('%x' % ord(c) for c in n)))
)PY";

// Stops after consuming ";" or at the end of the line, so a second call on the same stream reads
// the other half. "61 301 ; e1" gives {0x61, 0x301}, then {0xe1}.
std::vector<uint32_t> parse_hex_list(std::istringstream& in) {
  std::vector<uint32_t> v;
  std::string tok;
  while (in >> tok && tok != ";") v.push_back(uint32_t(std::stoul(tok, nullptr, 16)));
  return v;
}

std::string utf8_of(const std::vector<uint32_t>& cps) {
  std::string s;
  for (uint32_t cp : cps) append_utf8(cp, s);
  return s;
}

}  // namespace

TEST(NormalizeSpan, MatchesPythonNfc) {
  const std::string py = find_reference_python();
  if (py.empty()) GTEST_SKIP() << "no Python with unicodedata 15.1.0 here";
  fixture::TempDir dir;
  fixture::write_file(dir.path() / "nfc.py", kPythonScript);
  const std::string out = (dir.path() / "nfc.txt").string();
  // The shell redirects the script's output to a file, and a nonzero exit status ends the test
  // before a partial file is read.
  ASSERT_EQ(std::system((py + " " + (dir.path() / "nfc.py").string() + " > " + out).c_str()), 0);
  std::ifstream in(out);
  std::string line;

  // Holds just the code points that NFC changes; one that is absent is expected to normalise to
  // itself.
  std::unordered_map<uint32_t, std::vector<uint32_t>> changed;
  // Stopping at "--" leaves the stream at the first random sequence, where the second loop
  // continues.
  while (std::getline(in, line) && line != "--") {
    std::istringstream ls(line);
    std::vector<uint32_t> v = parse_hex_list(ls);
    ASSERT_GE(v.size(), 2u);
    changed[v[0]] = std::vector<uint32_t>(v.begin() + 1, v.end());
  }
  ASSERT_GT(changed.size(), 1000u);  // the reference really ran

  // Every scalar value on its own.
  size_t failures = 0;
  // The limit of 10 failures is shared with the sequence loop, so a broken table does not flood
  // the log.
  for (uint32_t cp = 0; cp < 0x110000 && failures < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto it = changed.find(cp);
    const std::string want = it == changed.end() ? utf8_of({cp}) : utf8_of(it->second);
    const std::string text = utf8_of({cp});
    const NormSpan r = normalize_span(text, 0, text.size());
    if (r.text != want) {
      ++failures;
      ADD_FAILURE() << std::hex << "U+" << cp;
    }
  }

  // Random starter and mark sequences.
  size_t sequences = 0;
  while (std::getline(in, line) && failures < 10) {
    std::istringstream ls(line);
    const std::vector<uint32_t> seq = parse_hex_list(ls);
    const std::vector<uint32_t> want = parse_hex_list(ls);
    const std::string text = utf8_of(seq);
    const NormSpan r = normalize_span(text, 0, text.size());
    if (r.text != utf8_of(want)) {
      ++failures;
      ADD_FAILURE() << "sequence: " << line;
    }
    ++sequences;
  }
  // Matches the script's range(20000). It also catches a truncated file, and it fails when the
  // failure limit ended the loop early.
  EXPECT_EQ(sequences, 20000u);
}
