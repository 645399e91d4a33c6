// The line protocol as pure functions: line splitting, command words, the
// unrecognised-line count, the GEN grammar with its edge lines, the reply
// formats, and the slot choice.
#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/gen_mode.h"
#include "server/protocol.h"
#include "server/serve.h"
#include "server/slots.h"

using namespace tolvex;
using namespace tolvex::serve;

// pop_line reports through its return value whether a newline was there, so the empty line cut
// from "\nX" (true) stays distinct from a buffer with no complete line yet (false). The partial
// text "PIN" must remain in the buffer for the next read to extend.
TEST(Protocol, PopLine) {
  struct Case {
    std::string buf;
    bool found;
    std::string line, rest;
  };
  const Case cases[] = {
      {"PING\nINFO\n", true, "PING", "INFO\n"},
      {"PING\r\n", true, "PING\r", ""},  // the '\r' stays in the line
      {"\nX", true, "", "X"},
      {"PIN", false, "", "PIN"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buf);
    // The sentinel text shows that a failed call leaves the output argument alone as well as the
    // buffer.
    std::string buf = c.buf, line = "untouched";
    EXPECT_EQ(pop_line(buf, line), c.found);
    EXPECT_EQ(line, c.found ? c.line : std::string("untouched"));
    EXPECT_EQ(buf, c.rest);
  }
}

// The command is the first word, after leading spaces and up to a space or '\r'. Accepting
// "PING\r" matters because pop_line leaves the '\r' in place. Only a line of no characters is
// empty: blanks, a tab or a lone '\r' are unknown and so are matched with the unrecognised lines.
// Case counts, and a longer word such as PINGX does not match by its beginning.
TEST(Protocol, Classify) {
  struct Case {
    const char* line;
    Cmd cmd;
  };
  const Case cases[] = {
      {"PING", Cmd::ping},       {"PING\r", Cmd::ping},   {"  PING  extra", Cmd::ping}, {"", Cmd::empty},
      {"   ", Cmd::unknown},     {"\r", Cmd::unknown},    {"\t", Cmd::unknown},         {"ping", Cmd::unknown},
      {"PINGX", Cmd::unknown},   {"X 5", Cmd::x},         {"INFO", Cmd::info},          {"SNAP", Cmd::snap},
      {"MEM", Cmd::mem},         {"KVSYNC", Cmd::kvsync}, {"GEN 1 2 0 1 5", Cmd::gen},  {"GENX", Cmd::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.line), c.cmd) << '"' << c.line << '"';
}

// One log line comes at the fourth unrecognised line and the close at the 64th. The loop runs on
// to 70 because the close holds for each count from 64 up, while the log holds for 4 alone.
TEST(Protocol, UnrecognisedCount) {
  for (int n = 1; n <= 70; ++n) {
    const Unrecognised want = n >= 64 ? Unrecognised::log_and_close : n == 4 ? Unrecognised::log : Unrecognised::quiet;
    EXPECT_EQ(unrecognised_action(n), want) << n;
  }
}

// The fields after GEN are the id, max_tokens, a counted list of stop ids, a counted list of
// prompt ids, then options. So "GEN 7 4 2 0 1 2 5 6" has the two stop ids 0 and 1 and the two
// prompt ids 5 and 6, and a wrong count shifts the reading of what follows.
TEST(Protocol, GenGrammar) {
  GenLimits lim;
  lim.maxctx = 4096;
  lim.vocab = 248320;
  lim.default_mode = 4;
  struct Case {
    const char* line;
    bool bad;
    int32_t mode;              // checked when not bad
    size_t declared;           // the count the error line reports
    // Null leaves the reason unchecked; a row names it only where a particular constant is
    // expected.
    const char* reason = nullptr;
  };
  // Options may come in either order, as LOGPROBS before SAMPLE shows, so what one needs from
  // another can be judged only after the whole line is read. LOGPROBS and BIAS with entries are
  // refused without SAMPLE, yet BIAS 0 and PENALTY 0 0 pass because they ask for nothing. An
  // unknown word is ignored, but a bare number outside the accepted modes, such as -1 or 5, is
  // refused.
  const Case cases[] = {
      {"GEN 7 16 0 3 1 2 3", false, 4, 3},
      {"GEN 7 16 0 3 1 2 3\r", false, 4, 3},
      {"GEN 7 0 0 1 5", true, 0, 0},                               // max_tokens below 1
      {"GEN 7 4 65 1 5", true, 0, 0},                              // more than 64 stop ids
      {"GEN 7 4 1 9 0", true, 0, 0},                               // no prompt
      {"GEN 7 4 0 3 1 2", true, 0, 3},                             // fewer prompt ids than declared
      {"GEN 1 1 0 2000000000", true, 0, 2000000000, kPromptOverMaxctx},  // refused before storage
      {"GEN 7 4 0 1 5 LOGPROBS", true, 0, 1},
      {"GEN 7 4 0 1 5 LOGPROBS SAMPLE 0.8 40 0.95 0.05 123", false, 4, 1},
      {"GEN 7 4 0 1 5 SAMPLE 0 40 0.95 0.05 123", true, 0, 1},
      {"GEN 7 4 0 1 5 SAMPLE 0.8 -1 0.95 0.05 123", true, 0, 1},
      {"GEN 7 4 0 1 5 SAMPLE 0.8 40 0.95 0.05", true, 0, 1},
      {"GEN 7 4 0 1 5 BIAS 1 248320 1.5 SAMPLE 1 0 0 0 1", true, 0, 1},
      {"GEN 7 4 0 1 5 BIAS 1 248319 1.5 SAMPLE 1 0 0 0 1", false, 4, 1},
      {"GEN 7 4 0 1 5 BIAS 1 248319 1.5", true, 0, 1},             // BIAS needs SAMPLE
      {"GEN 7 4 0 1 5 BIAS 0", false, 4, 1},
      {"GEN 7 4 0 1 5 PENALTY 0 0", false, 4, 1},
      {"GEN 7 4 0 1 5 PENALTY 0.5 0", true, 0, 1},
      {"GEN 7 4 0 1 5 VIMG 0", true, 0, 1, kBadVimgCount},
      {"GEN 7 4 0 1 5 VIMG 257", true, 0, 1, kBadVimgCount},
      {"GEN 7 4 0 1 5 -1", true, 0, 1},
      {"GEN 7 4 0 1 5 2", false, 2, 1},
      {"GEN 7 4 0 1 5 5", true, 0, 1},
      {"GEN 7 4 0 1 5 0 NGRAM", false, 3, 1},                      // the last of NGRAM and a digit wins
      {"GEN 7 4 0 1 5 NGRAM 0", false, 0, 1},
      {"GEN 7 4 0 1 5 whatever", false, 4, 1},
      {"GEN 7 4 0 1 5 SNAP -1", true, 0, 1},
      {"GEN 7 4 0 1 5 SNAPS 65", true, 0, 1},
      {"GEN 7 4 0 1 5 CKPT 2 5", true, 0, 1},
      {"GEN 7 4 0 1 5 MROPE 0", true, 0, 1},
      {"GEN 7 4 2 0 1 2 5 6", false, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const GenReq r = parse_gen(c.line, lim);
    EXPECT_EQ(r.bad, c.bad);
    // A refused line promises no mode, so the zeros in those rows are only filler.
    if (!c.bad) {
      EXPECT_EQ(r.mode, c.mode);
    }
    // The id must be read even from a refused line, because error_line puts it in the reply the
    // client matches to its request. One row uses id 1, the others 7.
    EXPECT_EQ(r.id, std::string(c.line).find("GEN 1 ") == 0 ? 1 : 7);
    EXPECT_EQ(r.declared_prompt, c.declared);
    if (c.reason) {
      EXPECT_STREQ(r.bad_reason, c.reason);
    }
    // Nothing is stored for a count that could never fit.
    EXPECT_LE(r.prompt.size(), size_t(lim.maxctx));
  }
  // The BIAS bound follows the loaded vocabulary.
  lim.vocab = 64;
  // Valid ids run from 0 to vocab - 1, so with 64 entries the id 64 is refused and 63 passes. The
  // same edge was tried above at 248320 and 248319, which rules out a fixed bound.
  EXPECT_TRUE(parse_gen("GEN 7 4 0 1 5 BIAS 1 64 1.5 SAMPLE 1 0 0 0 1", lim).bad);
  EXPECT_FALSE(parse_gen("GEN 7 4 0 1 5 BIAS 1 63 1.5 SAMPLE 1 0 0 0 1", lim).bad);
  // Options and their values.
  const GenReq r = parse_gen("GEN 9 3 1 42 2 10 11 SAMPLE 0.5 7 0.9 0.1 99 SNAPS 2 5 6 SNAPS 1 7 CKPT 1 3", lim);
  ASSERT_FALSE(r.bad);
  EXPECT_EQ(r.stop, std::vector<int32_t>{42});
  EXPECT_EQ(r.prompt, (std::vector<int32_t>{10, 11}));
  EXPECT_TRUE(r.sample);
  EXPECT_FLOAT_EQ(r.temp, 0.5f);
  EXPECT_EQ(r.top_k, 7);
  EXPECT_EQ(r.seed, 99u);
  // A repeated SNAPS adds to the list instead of replacing it: 5 and 6 come from the first, 7 from
  // the second.
  EXPECT_EQ(r.snaps, (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(r.ckpt, std::vector<int32_t>{3});
}

// A default of 3 is not carried over to a sampled request, which gets -1 instead; only a mode
// written in the line keeps 3. The difference shows in choose_route: sampling with mode 3 ends in
// plain decoding, while -1 can still take the spec_sample route. A default of 4 does carry over,
// as the LOGPROBS SAMPLE row of the grammar table shows.
TEST(Protocol, DefaultModeWithSampling) {
  GenLimits lim;
  lim.maxctx = 64;
  lim.default_mode = 3;
  EXPECT_EQ(parse_gen("GEN 1 2 0 1 5 SAMPLE 1 0 0 0 1", lim).mode, -1);
  EXPECT_EQ(parse_gen("GEN 1 2 0 1 5 NGRAM SAMPLE 1 0 0 0 1", lim).mode, 3);
  EXPECT_EQ(parse_gen("GEN 1 2 0 1 5", lim).mode, 3);
}

// An unset variable means mode 4, but an empty one is unrecognised text and gives -1, so the two
// must not be merged. The match is exact: the trailing space in "ngram " is enough to miss.
TEST(Protocol, DrafterText) {
  struct Case {
    const char* text;
    int mode;
  };
  const Case cases[] = {{nullptr, 4}, {"serial", 0}, {"0", 0},     {"ngram", 3}, {"ngram-mod", 3}, {"3", 3},
                        {"chain", 4}, {"4", 4},      {"mtp", -1}, {"", -1},     {"ngram ", -1}};
  for (const Case& c : cases) EXPECT_EQ(drafter_from_text(c.text), c.mode) << (c.text ? c.text : "(unset)");
}

TEST(Protocol, ReplyLines) {
  GenReq r;
  r.id = -3;
  r.prompt = {1, 2};
  EXPECT_EQ(error_line(r), "D -3 error 2 0 0 0\n");
  r.prompt.clear();
  // With no prompt stored, the error line falls back on the declared count, so a request refused
  // before storage still reports the size the client sent.
  r.declared_prompt = 2000000000;
  EXPECT_EQ(error_line(r), "D -3 error 2000000000 0 0 0\n");
  EXPECT_EQ(cancel_line(12), "D 12 cancel 0 0 0.0 0.0\n");
  EXPECT_EQ(token_line(5, 17, false, 0.5f), "T 5 17\n");
  EXPECT_EQ(token_line(5, 17, true, -0.25f), "T 5 17 -0.250000\n");
  // With a single token generated, the second decimal figure prints as 0.0 although 99.0 was
  // passed. With four tokens the next line prints the value given, 2.26 rounded to 2.3. The last
  // argument lands in the fourth of the five closing fields, where the long form prints the reused
  // count.
  EXPECT_EQ(done_line_short(5, true, 3, 1, 12.34, 99.0, 0), "D 5 done 3 1 12.3 0.0 0 0 0 0 0\n");
  EXPECT_EQ(done_line_short(5, false, 3, 4, 1.0, 2.26, 2), "D 5 length 3 4 1.0 2.3 0 0 0 2 0\n");
  InfoFields f;
  f.mtp = false;
  f.maxctx = 64;
  f.default_mode = 4;
  f.slots = 1;
  f.kv_tokens = 64;
  EXPECT_EQ(info_line(f), "I 0 0 64 8 4 0 0 0 0 1 64 1 1 64\n");
  MemStats m;
  m.device = 1;
  m.hip_total = 8;
  EXPECT_EQ(mem_line(m), "M 1 1 0 0 0 0 0 0 8 0 0 0\n");
  EXPECT_EQ(kvsync_off_line(), "K 0 0 0 0\n");
  Progress p;
  EXPECT_EQ(snap_line(p), "P 0 0 0 0.0 0 0 0.0 0.0 -1.0\n");  // no acceptance to report yet
}

// The acceptance is accepted drafts over proposed ones, never outside
// 0..100 (-1 when nothing was proposed); the long final line's rounds and
// tokens are the drafting rounds' alone, so a client's (tokens - rounds) /
// proposed is that acceptance however many plain steps the driver took.
TEST(Protocol, AcceptanceCountsDraftsOnly) {
  // 9 of 8 would be 112.5 and is cut to 100, and a negative count is raised to 0. Nothing proposed
  // gives -1, which keeps "no data" apart from a real 0 percent and avoids a division by zero.
  EXPECT_DOUBLE_EQ(accept_percent(6, 8), 75.0);
  EXPECT_DOUBLE_EQ(accept_percent(0, 8), 0.0);
  EXPECT_DOUBLE_EQ(accept_percent(9, 8), 100.0);
  EXPECT_DOUBLE_EQ(accept_percent(-1, 8), 0.0);
  EXPECT_DOUBLE_EQ(accept_percent(0, 0), -1.0);
  DriverStats st;
  st.kind = 1;
  st.rounds = 3;    // one probe and two rounds that drafted 4 each
  st.accepted = 5;
  // Each round commits one token besides its accepted drafts, so 3 rounds and 5 accepted make 8.
  // The closing fields print as kind, rounds, committed, reused, proposed; neither accepted nor
  // plain appears among them.
  st.committed = 8;
  st.proposed = 12;
  st.plain = 40;    // tokens of plain steps
  st.reused = 7;
  EXPECT_EQ(done_line_long(9, false, 20, 49, 3.0, 100.0, st), "D 9 length 20 49 3.0 100.0 1 3 8 7 12\n");
  // The tokens field is what the rounds committed, not rounds + accepted: the
  // last round cut by the token limit after 2 of its 4 accepted drafts.
  st.committed = 5;
  // A full round of 4 accepted drafts commits 5 tokens, so cutting it to 2 loses 3 and committed
  // falls from 8 to 5. The plain count rises by the same 3, which keeps both sums at 48 (40 + 8
  // and 43 + 5) under the unchanged total of 49.
  st.plain = 43;
  EXPECT_EQ(done_line_long(9, false, 20, 49, 3.0, 100.0, st), "D 9 length 20 49 3.0 100.0 1 3 5 7 12\n");
}

// The result is the index of the first id outside 0 to vocab - 1, not the id itself, and -1 when
// all are valid. For {0, 64, 1} with 64 entries it is 1.
TEST(Protocol, PromptIdsAndContext) {
  EXPECT_EQ(first_bad_prompt_id({0, 5, 63}, 64), -1);
  EXPECT_EQ(first_bad_prompt_id({0, 64, 1}, 64), 1);
  EXPECT_EQ(first_bad_prompt_id({-1}, 64), 0);
  GenReq r;
  r.prompt.assign(10, 1);
  // Prompt and max_tokens may fill the context exactly: 10 + 54 = 64 passes and 10 + 55 = 65 does
  // not.
  r.max_tokens = 54;
  EXPECT_FALSE(exceeds_maxctx(r, 64));
  r.max_tokens = 55;
  EXPECT_TRUE(exceeds_maxctx(r, 64));
  // 10 + INT32_MAX does not fit in 32 bits; a sum that wrapped to a negative number would slip
  // under the limit.
  r.max_tokens = INT32_MAX;
  EXPECT_TRUE(exceeds_maxctx(r, 64));
}

TEST(Protocol, StartUpSettings) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case reserve[] = {{nullptr, true, 4096},  {"0", true, 0},      {"2147483647", true, 2147483647},
                          {"2147483648", false, 0}, {"-1", false, 0}, {"12x", false, 0},
                          {"", false, 0},           {" 5", false, 0},  {"99999999999999999999999", false, 0}};
  for (const Case& c : reserve) {
    // Starting from -7, a success that forgot to store its value would be caught. On failure the
    // output is not examined.
    int32_t v = -7;
    EXPECT_EQ(parse_kv_reserve(c.text, v), c.ok) << (c.text ? c.text : "(unset)");
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Unlike the reserve, which refuses malformed text, the slot count has no failure result:
  // unreadable text or 0 becomes 1, and 100 is cut to 8.
  const std::pair<const char*, int> parallel[] = {{nullptr, 1}, {"0", 1}, {"1", 1}, {"3", 3}, {"100", 8}, {"x", 1}};
  for (const auto& [text, n] : parallel) EXPECT_EQ(parallel_slots(text), n) << (text ? text : "(unset)");
}

// The choice goes in steps over the slots that are not busy: the longest live sequence that is a
// proper prefix of the prompt, then an empty slot, then the least recently used one without an
// owner, then the least recently used of the owned ones.
TEST(Slots, Choose) {
  auto slot = [](std::vector<int32_t> live, bool busy = false, uint64_t lru = 0, uint64_t owner = 0) {
    ServeSlot s;
    s.live = std::move(live);
    s.busy = busy;
    s.lru_stamp = lru;
    s.owner = owner;
    return s;
  };
  const std::vector<int32_t> prompt{1, 2, 3, 4};
  struct Case {
    const char* what;
    std::vector<ServeSlot> slots;
    int want;
  };
  // The whole live sequence must match, not just its start: {1, 9} shares one token with the
  // prompt but loses to {1}. Among the unowned, stamps decide only after owners are set aside, so
  // the slot stamped 1 with owner 4 is passed over and stamp 3 beats 5.
  const Case cases[] = {
      {"all busy", {slot({}, true), slot({1}, true)}, -1},
      {"longest prefix wins over an empty slot", {slot({}), slot({1}), slot({1, 2, 3})}, 2},
      {"equal prefixes: lowest index", {slot({1, 2}), slot({1, 2})}, 0},
      {"the whole prompt is no proper prefix", {slot({1, 2, 3, 4}, false, 5), slot({})}, 1},
      {"a busy prefix slot is skipped", {slot({1, 2, 3}, true), slot({9}, false, 3)}, 1},
      {"empty before reuse", {slot({9}, false, 1), slot({})}, 1},
      {"least recently used unowned", {slot({9}, false, 1, 4), slot({8}, false, 5), slot({7}, false, 3)}, 2},
      {"least recently used when all owned", {slot({9}, false, 4, 1), slot({8}, false, 2, 2)}, 1},
      {"a mismatching longer live", {slot({1, 9}), slot({1}, false, 9)}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(slot_choose(c.slots, prompt), c.want) << c.what;
}

// Whom a dry pool takes pages from, for slot `me`.
TEST(Slots, PoolDryVictim) {
  // busy, aborted, admit_seq, lru_stamp
  auto slot = [](bool busy, bool aborted, uint64_t admit, uint64_t lru) {
    ServeSlot s;
    s.busy = busy;
    s.aborted = aborted;
    s.admit_seq = admit;
    s.lru_stamp = lru;
    // Every slot gets a non-empty live sequence, so the page counts alone decide whether it has
    // anything to give.
    s.live = {1};
    return s;
  };
  using K = VictimKind;
  struct Case {
    const char* what;
    std::vector<ServeSlot> slots;
    // Pages held, indexed like slots.
    std::vector<int32_t> pages;
    int me;
    K kind;
    int want;
  };
  // Idle slots give way first, by lowest stamp and then lowest index: stamps 7, 3, 3 pick slot 2.
  // Failing that, the running request with the highest admit_seq above the asker's is taken, so 3,
  // 7, 5 against 1 also pick slot 2. Since an earlier request is never chosen, two requests cannot
  // keep aborting each other.
  const Case cases[] = {
      {"idle slot with pages", {slot(true, false, 1, 0), slot(false, false, 0, 4)}, {3, 2}, 0, K::idle, 1},
      {"least recently used idle slot",
       {slot(true, false, 1, 0), slot(false, false, 0, 7), slot(false, false, 0, 3), slot(false, false, 0, 3)},
       {1, 2, 2, 2}, 0, K::idle, 2},
      {"idle slot without pages is no victim; a later request is",
       {slot(true, false, 1, 0), slot(false, false, 0, 1), slot(true, false, 2, 0)}, {2, 0, 1}, 0, K::later, 2},
      {"idle before later", {slot(true, false, 1, 0), slot(true, false, 5, 0), slot(false, false, 0, 9)},
       {2, 4, 1}, 0, K::idle, 2},
      {"the latest admitted of the later ones",
       {slot(true, false, 1, 0), slot(true, false, 3, 0), slot(true, false, 7, 0), slot(true, false, 5, 0)},
       {1, 1, 1, 1}, 0, K::later, 2},
      {"an earlier request is never aborted", {slot(true, false, 1, 0), slot(true, false, 2, 0)}, {3, 3}, 1,
       K::none, -1},
      {"an aborted request is no victim again", {slot(true, false, 1, 0), slot(true, true, 2, 0)}, {3, 3}, 0,
       K::none, -1},
      {"a later request without pages is no victim", {slot(true, false, 1, 0), slot(true, false, 2, 0)}, {3, 0}, 0,
       K::none, -1},
      {"my own idle-looking pages are not taken", {slot(false, false, 1, 0)}, {3}, 0, K::none, -1},
  };
  for (const Case& c : cases) {
    const PoolDryVictim v = pool_dry_victim(c.slots, c.pages, c.me);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.slot, c.want) << c.what;
  }
}

// The pages a request needs and those the running requests leave it.
TEST(Slots, PageBudget) {
  auto slot = [](bool busy, bool aborted, int32_t reserved, std::vector<int32_t> live = {}) {
    ServeSlot s;
    s.busy = busy;
    s.aborted = aborted;
    s.reserved_pages = reserved;
    s.live = std::move(live);
    return s;
  };
  // At 256 tokens a page, this prompt alone takes two pages. Adding 500 tokens makes 800 and four
  // pages, adding 10 makes 310 and still two, and a context of 512 caps the need at exactly two.
  std::vector<int32_t> prompt(300, 1);
  struct Case {
    const char* what;
    std::vector<ServeSlot> slots;
    std::vector<int32_t> pages;
    int32_t max_tokens, reserve, maxctx, pool;
    // need_pages comes from the token count alone; needed is raised to what the slot already holds
    // when its live prefix is reused, as in the last case: 2 against 5 held.
    int32_t need_pages, needed;
    // The pool less what the other running requests claim, each counted at the larger of its held
    // and reserved pages. In the fifth case that is 10 - max(1, 3) - max(4, 1) = 3.
    int64_t available;
  };
  const Case cases[] = {
      {"prompt plus reserve", {slot(false, false, 0), slot(false, false, 0)}, {0, 0}, 500, 4096, 4096, 10, 4, 4, 10},
      {"reserve bounded by max_tokens", {slot(false, false, 0)}, {0}, 10, 4096, 4096, 10, 2, 2, 10},
      {"reserve 0", {slot(false, false, 0)}, {0}, 10, 0, 4096, 10, 2, 2, 10},
      {"bounded by the context", {slot(false, false, 0)}, {0}, 5000, 4096, 512, 10, 2, 2, 10},
      {"others: the larger of held and reserved pages",
       {slot(false, false, 0), slot(true, false, 3), slot(true, false, 1)}, {0, 1, 4}, 1, 4096, 4096, 10, 2, 2,
       3},
      {"aborted and idle slots do not count", {slot(false, false, 0), slot(true, true, 3), slot(false, false, 0)},
       {0, 5, 5}, 1, 4096, 4096, 10, 2, 2, 10},
      {"a reused live prefix needs at least its pages", {slot(false, false, 0, std::vector<int32_t>(299, 1))}, {5},
       1, 4096, 4096, 10, 2, 5, 10},
  };
  for (const Case& c : cases) {
    const PageBudget b = page_budget(c.slots, c.pages, 0, prompt, c.max_tokens, c.reserve, c.maxctx, c.pool);
    EXPECT_EQ(b.need_pages, c.need_pages) << c.what;
    EXPECT_EQ(b.needed, c.needed) << c.what;
    EXPECT_EQ(b.available, c.available) << c.what;
  }
}

TEST(Slots, TurnLockServesInOrder) {
  TurnLock lock;
  std::vector<int> order;
  std::mutex mu;
  // Without this, the first thread could run through before the second started, and the order
  // would prove nothing about queueing.
  lock.take();  // held while the others line up
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      lock.take();
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      lock.pass();
    });
    // Each waiter draws its ticket before the next one starts.
    for (int k = 0; k < 5000 && lock.waiting() < uint64_t(i + 1); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above is bounded at about five seconds, so a ticket that is never drawn shows up
    // here as a failure. The holder is not counted: with the lock held by the main thread, i + 1
    // threads give i + 1 waiting.
    EXPECT_EQ(lock.waiting(), uint64_t(i + 1));
  }
  EXPECT_TRUE(lock.others_waiting());
  // One pass is enough to drain the queue, because each thread passes the turn on after recording
  // its number.
  lock.pass();
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock.others_waiting());
}

// Running out of descriptors or memory leaves the connection pending, so accepting again at once
// would fail again and spin. Errors that concern a single connection or an interrupted call need
// no pause.
TEST(Protocol, AcceptBackoff) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_GT(accept_backoff_ms(e), 0) << e;
  for (int e : {ECONNABORTED, EINTR, EPROTO, 0}) EXPECT_EQ(accept_backoff_ms(e), 0) << e;
}

// A result of 0 means an adaptive length, so a fixed one is held within 1 to 8 and the text "0"
// becomes 1. A gamma that is given beats the adapt setting. Without one, sampling adapts unless
// told not to and then uses 3, while greedy decoding uses 4 unless its own setting turns adapting
// on.
TEST(GenModes, DraftGamma) {
  struct Case {
    bool sample;
    const char *gamma, *adapt, *adapt_greedy;
    int want;
  };
  const Case cases[] = {
      {false, "0", nullptr, nullptr, 1},  {false, "20", nullptr, nullptr, 8}, {true, "5", "0", nullptr, 5},
      {true, nullptr, nullptr, nullptr, 0}, {false, nullptr, nullptr, nullptr, 4}, {true, nullptr, "0", nullptr, 3},
      {true, nullptr, "1", nullptr, 0},   {false, nullptr, nullptr, "1", 0},   {false, nullptr, nullptr, "0", 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(draft_gamma(c.sample, c.gamma, c.adapt, c.adapt_greedy), c.want)
        << c.sample << " " << (c.gamma ? c.gamma : "-") << " " << (c.adapt ? c.adapt : "-") << " "
        << (c.adapt_greedy ? c.adapt_greedy : "-");
}

TEST(GenModes, RouteTable) {
  using R = GenRoute;
  struct Case {
    int mode;
    bool sample, usable, loaded, nospec, nospec_sample;
    R route;
    bool chain_mtp;
  };
  // Only mode 1 fails outright, and only with no MTP loaded; loaded but unusable, it falls back to
  // plain. Mode 4 keeps drafting without MTP: greedy requests drop to ngram, sampled ones stay on
  // chain_sample with chain_mtp false. There nospec merely removes MTP from the chain, whereas
  // nospec_sample sends a sampled request to plain.
  const Case cases[] = {
      {0, false, true, true, false, false, R::plain, false},
      {0, true, true, true, false, false, R::plain, false},
      {1, false, false, false, false, false, R::error, false},
      {1, true, false, false, false, false, R::error, false},
      {1, false, true, true, false, false, R::spec, false},
      {2, false, true, true, false, false, R::spec, false},
      {-1, false, true, true, false, false, R::spec, false},
      {-1, true, true, true, false, false, R::spec_sample, false},
      {2, true, true, true, false, true, R::plain, false},
      {2, false, true, true, true, false, R::plain, false},
      {2, false, false, true, false, false, R::plain, false},  // a continued prefix whose head is not level
      {-1, false, false, false, false, false, R::plain, false},
      {1, false, false, true, false, false, R::plain, false},
      {3, false, true, true, false, false, R::ngram, false},
      {3, true, true, true, false, false, R::plain, false},
      {4, false, true, true, false, false, R::chain, true},
      {4, false, false, true, false, false, R::ngram, false},
      {4, false, true, true, true, false, R::ngram, false},
      {4, true, true, true, false, false, R::chain_sample, true},
      {4, true, true, true, true, false, R::chain_sample, false},
      {4, true, false, false, false, false, R::chain_sample, false},
      {4, true, true, true, false, true, R::plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " sample " << c.sample << " usable " << c.usable
                                      << " nospec " << c.nospec << "/" << c.nospec_sample);
    RouteInput in;
    in.mode = c.mode;
    in.sample = c.sample;
    in.mtp_usable = c.usable;
    in.mtp_loaded = c.loaded;
    in.nospec = c.nospec;
    in.nospec_sample = c.nospec_sample;
    const RouteChoice got = choose_route(in);
    EXPECT_EQ(got.route, c.route);
    EXPECT_EQ(got.chain_mtp, c.chain_mtp);
  }
  // Plain decoding is the fallback of many rows above, so it has to be available.
  EXPECT_TRUE(route_available(R::plain));
}
