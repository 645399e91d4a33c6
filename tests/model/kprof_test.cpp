/*
 * Checks the profile line built from timed marks, first as plain text formatting and then through
 * the ring that records marks. The formatter tests pass marks with their own times, so the
 * expected strings can be exact. The ring test uses the real recording call, where times vary, so
 * it checks counts, fixed messages and parts of the line. Its steps depend on their order, because
 * each report empties the ring for the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/capture.h"
#include "model/kprof.h"

using namespace tolvex;

namespace {

// Kind 0 is a flat mark, which ends one segment and starts the next; 1 is a push and 2 a pop,
// whose tag is left empty.
struct Mark {
  const char* tag;
  int kind;
  float t;  // injected clock, ms
};

std::string format(const std::vector<Mark>& marks, bool overflowed = false, int base = 0, int P = 512) {
  std::vector<const char*> tags;
  std::vector<uint8_t> kinds;
  for (const Mark& m : marks) {
    tags.push_back(m.tag);
    kinds.push_back(static_cast<uint8_t>(m.kind));
  }
  // The callback gives the time from mark i to mark j and goes negative when marks run backwards,
  // which the clamping case needs.
  return kprof_format(tags.data(), kinds.data(), static_cast<int>(marks.size()), overflowed, base, P,
                      [&](int i, int j) { return marks[j].t - marks[i].t; });
}

const std::string kNested = "\u542b\u5728\u4e0a\u5217\u5206\u6bb5\u5185";

}  // namespace

TEST(Kprof, ReportArithmetic) {
  struct Case {
    const char* what;
    std::vector<Mark> marks;
    bool overflowed;
    std::string expect;
  } cases[] = {
      {"one flat mark", {{"embed_ple", 0, 1.0f}}, false, "kprof base=0 P=512 segsum=0.0 ms\n"},
      {"segments sorted, same tag summed",
       {{"embed_ple", 0, 0}, {"gdn", 0, 1}, {"moe", 0, 4}, {"gdn", 0, 6}, {"moe", 0, 7}, {"end", 0, 10}},
       false,
       "kprof base=0 P=512 segsum=10.0 ms | moe 5.0 (50.0%) | gdn 4.0 (40.0%) | embed_ple 1.0 (10.0%)\n"},
      {"nested pushes and pops",
       {{"qsa", 0, 0}, {"qsa:proj", 1, 0.5f}, {"", 2, 1.5f}, {"qsa:flash", 1, 2}, {"", 2, 3}, {"hc2", 0, 4},
        {"end", 0, 5}},
       false,
       "kprof base=0 P=512 segsum=5.0 ms | qsa 4.0 (80.0%) | hc2 1.0 (20.0%) | [qsa:proj 1.0 (20.0%, " + kNested +
           ")] | [qsa:flash 1.0 (20.0%, " + kNested + ")]\n"},
      {"push without pop, pop without push",
       {{"", 2, 0}, {"qsa", 0, 0}, {"qsa:idx", 1, 1}, {"end", 0, 2}}, false,
       "kprof base=0 P=512 segsum=2.0 ms | qsa 2.0 (100.0%)\n"},
      {"negative times clamp",
       {{"a", 0, 5}, {"b", 0, 3}, {"c", 0, 4}}, true,
       "kprof base=0 P=512 segsum=1.0 ms (ring overflowed, incomplete) neg_clamp=2.0 ms | b 1.0 (100.0%) | a 0.0 "
       "(0.0%)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.marks, c.overflowed), c.expect) << c.what;
}

TEST(Kprof, SeventeenthPushIsIgnored) {
  std::vector<Mark> marks{{"moe", 0, 0}};
  static const char* names[17] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8",
                                  "p9", "p10", "p11", "p12", "p13", "p14", "p15", "p16"};
  for (int i = 0; i < 17; ++i) marks.push_back({names[i], 1, float(i)});
  // The pop after the 17th push closes the 16th (pushed at t = 15).
  marks.push_back({"", 2, 20});
  // Closes moe at 30 ms; p15 ran from 15 to 20, which is 5 of 30, or 16.7%.
  marks.push_back({"end", 0, 30});
  const std::string line = format(marks, false, 256, 64);
  EXPECT_EQ(line.rfind("kprof base=256 P=64 segsum=30.0 ms | moe 30.0 (100.0%) | [p15 5.0 (16.7%, ", 0), 0u)
      << line;
  EXPECT_EQ(line.find("p16"), std::string::npos);
}

TEST(Kprof, RingLifecycle) {
  KprofRing& ring = *new KprofRing;  // large; kept alive like the process-wide one
  // No mark while a graph is captured.
  g_capturing = true;
  kprof(ring, "hc", kKprofFlat, nullptr);
  g_capturing = false;
  EXPECT_EQ(ring.count, 0);
  // A quiet chunk empties the ring without printing.
  kprof(ring, "embed_ple", kKprofFlat, nullptr);
  kprof(ring, "end", kKprofFlat, nullptr);
  testing::internal::CaptureStderr();
  kprof_report(ring, 0, 8, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ring.count, 0);
  // The 8193rd mark prints the full-ring line once; later ones are dropped.
  testing::internal::CaptureStderr();
  // Of the 8197 marks offered, 8192 are kept; the other five leave the count alone.
  for (int i = 0; i < kKprofRing + 5; ++i) kprof(ring, i == 0 ? "embed_ple" : "moe", kKprofFlat, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kprof: event ring (8192) full, tagging stopped\n");
  EXPECT_EQ(ring.count, kKprofRing);
  testing::internal::CaptureStderr();
  // Measured times differ from run to run, so only the fixed parts of this line are compared.
  kprof_report(ring, 0, 8192, false);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("kprof base=0 P=8192 segsum=", 0), 0u) << line;
  EXPECT_NE(line.find(" (ring overflowed, incomplete)"), std::string::npos);
  EXPECT_NE(line.find(" | moe "), std::string::npos);
  EXPECT_EQ(ring.count, 0);
  EXPECT_FALSE(ring.overflowed);
}
