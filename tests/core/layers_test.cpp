// The engine's folders form layers, and an include may only point down (or
// stay in its own folder): platform, core, weights, matmul, model, then the
// subsystems above the model (attention and moe), the engine façade over all
// of them (engine), and its users (speculative, server and vision, cli and
// bench_main). A folder missing here is a new folder that needs its place in
// the order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

const std::map<std::string, int> kRank = {
    {"platform", 0}, {"core", 1},   {"weights", 2}, {"matmul", 3},      {"model", 4},  {"attention", 5},
    {"moe", 5},      {"engine", 6}, {"speculative", 7}, {"server", 8}, {"vision", 8}, {"cli", 9},
    {"bench_main", 9},
};

TEST(Layers, IncludesPointDown) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TOLVEX_SOURCE_DIR) / "src" / "gpu";
  const std::regex include_re(R"re(^\s*#\s*include\s+"([a-z_]+)/)re");
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string folder = fs::relative(e.path(), root).begin()->string();
    const auto me = kRank.find(folder);
    ASSERT_NE(me, kRank.end()) << "folder without a layer: " << folder;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const auto other = kRank.find(m[1].str());
      if (other == kRank.end()) continue;  // a library header
      const bool down = other->second < me->second || other->first == me->first;
      EXPECT_TRUE(down) << e.path().string() << ":" << n << " includes upward: " << line;
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace

namespace {

// The engine façade uses the model and its sublayers, and every subsystem
// that drives a model (drafters, the server, the vision tower, the programs)
// is written against it.
TEST(Layers, EngineFacadeSitsBetweenTheModelAndItsUsers) {
  for (const char* below : {"model", "attention", "moe"}) EXPECT_LT(kRank.at(below), kRank.at("engine")) << below;
  for (const char* above : {"speculative", "server", "vision", "cli", "bench_main"})
    EXPECT_GT(kRank.at(above), kRank.at("engine")) << above;
}

}  // namespace
