// The expert-use report and the top-id dump: which calls count, what a line
// holds, and that nothing is read back while capturing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "moe/moe_batched.h"

using tolvex::kTopkSlots;

namespace {

std::vector<int> rows_of(const std::vector<std::vector<int>>& rows) {
  std::vector<int> ids(rows.size() * kTopkSlots, 999);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t j = 0; j < rows[r].size(); ++j) ids[r * kTopkSlots + j] = rows[r][j];
  return ids;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(MoeStats, UnionCountsDistinctExpertsOfSmallBatches) {
  tolvex::MoeStats s;
  s.union_on = true;
  s.register_exit = false;
  EXPECT_EQ(tolvex::moe_union_report(s), "");  // nothing counted, no report
  // Two rows sharing experts 1 and 2 (K = 3 here): 4 distinct of 6 slots.
  auto ids = rows_of({{1, 2, 3}, {2, 1, 4}});
  tolvex::moe_stats_record(s, nullptr, ids.data(), 0, 2, 3, 16, false);
  EXPECT_EQ(s.layers, 1);
  EXPECT_EQ(s.union_sum, 4);
  EXPECT_EQ(s.slot_sum, 6);
  // P = 9 is past the small-batch limit: not counted.
  auto nine = rows_of(std::vector<std::vector<int>>(9, {5, 6, 7}));
  tolvex::moe_stats_record(s, nullptr, nine.data(), 0, 9, 3, 16, false);
  EXPECT_EQ(s.layers, 1);
  // P = 8, all rows alike: 3 distinct of 24.
  auto eight = rows_of(std::vector<std::vector<int>>(8, {5, 6, 7}));
  tolvex::moe_stats_record(s, nullptr, eight.data(), 0, 8, 3, 16, false);
  // Capturing: nothing read, nothing counted.
  tolvex::moe_stats_record(s, nullptr, eight.data(), 0, 8, 3, 16, true);
  EXPECT_EQ(s.layers, 2);
  EXPECT_EQ(s.union_sum, 7);
  EXPECT_EQ(s.slot_sum, 30);
  EXPECT_EQ(tolvex::moe_union_report(s), "moe-union: layers=2 avg_union=3.50 avg_slots=15.00 union/slots=0.233\n");
}

TEST(MoeStats, DumpWritesBatchesOfTwoToThirtyTwoRows) {
  const std::string path = ::testing::TempDir() + "moe_topids_dump.txt";
  os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", path}};
  tolvex::MoeStats s;
  s.register_exit = false;
  tolvex::moe_stats_open(s, env);
  ASSERT_NE(s.dump, nullptr);
  EXPECT_FALSE(s.union_on);
  s.prefill_base = 128;
  for (int P : {1, 2, 32, 33}) {
    std::vector<std::vector<int>> rows;
    for (int r = 0; r < P; ++r) rows.push_back({r % 16, (r + 1) % 16});
    auto ids = rows_of(rows);
    tolvex::moe_stats_record(s, nullptr, ids.data(), 5, P, 2, 16, false);
    tolvex::moe_stats_record(s, nullptr, ids.data(), 6, P, 2, 16, true);  // capturing: skipped
  }
  std::fclose(s.dump);
  const std::string text = read_file(path);
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "L 5 B 128 P 2 0 1 1 2");
  EXPECT_EQ(lines[1].substr(0, 15), "L 5 B 128 P 32 ");
  EXPECT_EQ(s.layers, 0);  // the union switch is off
}

TEST(MoeStats, OpeningFailsQuietly) {
  os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", "/nonexistent-dir/x/y.txt"}, {"TOLVEX_MOE_UNION_LOG", ""}};
  tolvex::MoeStats s;
  tolvex::moe_stats_open(s, env);
  EXPECT_EQ(s.dump, nullptr);
  EXPECT_TRUE(s.union_on);  // set, even empty
}
