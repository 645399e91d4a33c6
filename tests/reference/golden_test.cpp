// The reference forward against a model written and run by an independent
// implementation (shared/golden): the same logits for every fed position and
// the same greedy continuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ref_model.h"
#include "weights/npy.h"

namespace tolvex {
namespace {

std::string golden_dir() {
  const std::string d = TOLVEX_GOLDEN_DIR;
  return std::filesystem::exists(d + "/model.zrw") ? d : "";
}

std::vector<int32_t> read_ids(const std::string& path) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream in(text);
  std::vector<int32_t> ids;
  for (int32_t v; in >> v;) ids.push_back(v);
  return ids;
}

TEST(GoldenModel, LogitsAndGreedyIdsAgree) {
  const std::string dir = golden_dir();
  if (dir.empty()) GTEST_SKIP() << "no golden model: " TOLVEX_GOLDEN_DIR " holds no model.zrw";

  const ModelHparams hp = hparams_from_file(dir + "/model.shape");
  WeightStore store(dir + "/model.zrw");
  ref::RefModel model(store, hp);
  const std::vector<int32_t> ids = read_ids(dir + "/ids.txt");
  const NpyArray golden = npy_read_f32(dir + "/logits.npy");
  ASSERT_EQ(ids.size(), 80u);
  ASSERT_EQ(golden.shape.size(), 2u);
  const int64_t rows = golden.shape[0], V = golden.shape[1];
  ASSERT_EQ(rows, 79);
  ASSERT_EQ(V, model.vocab());

  // The golden logits are f32 copies of double results: half an f32 ulp is
  // below 5e-7 for |logit| < 8. Both sides compute in double, so anything
  // beyond rounding of that copy is a difference of convention. 1e-5 is twenty
  // times that rounding and 1e-5 / 2.36 ~ 4e-6 of the logit spread, far under
  // the 1e-3 of the spread the model's decision margins allow.
  const double tol = 1e-5;
  double max_diff = 0.0, sum = 0.0, sum2 = 0.0;
  const int prompt = 8;
  for (int64_t p = 0; p < rows; ++p) {
    const ref::Vec logits = model.step(ids[size_t(p)]);
    ASSERT_EQ(int64_t(logits.size()), V);
    double row_diff = 0.0;
    for (int64_t v = 0; v < V; ++v) {
      const double g = golden.data[size_t(p * V + v)];
      row_diff = std::max(row_diff, std::fabs(logits[size_t(v)] - g));
      sum += g;
      sum2 += g * g;
    }
    EXPECT_LE(row_diff, tol) << "position " << p;
    max_diff = std::max(max_diff, row_diff);
    // The prompt is the first 8 ids; from position 7 on the argmax is the next id.
    if (p >= prompt - 1) {
      EXPECT_EQ(ref::argmax(logits), ids[size_t(p + 1)]) << "greedy id after position " << p;
    }
  }
  const double n = double(rows * V), mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  std::printf("golden: max |diff| %.3e over %lld positions, logit std %.4f, max diff / std %.2e\n", max_diff,
              (long long)rows, sd, max_diff / sd);
  RecordProperty("max_abs_diff", std::to_string(max_diff));
  EXPECT_EQ(model.position(), rows);
}

}  // namespace
}  // namespace tolvex
