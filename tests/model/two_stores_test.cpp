// Two weight stores in one process: what the loading steps record (placement,
// side vectors, the int4 table, the table file) belongs to each store, so a
// second model loaded beside the first changes nothing the first one's
// bindings, captured graphs or PLE reads see, and each model decodes exactly
// as it does alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"
#include "weights/bind.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// Model A: bf16 and the v2 dense formats, i4r experts (side vectors and the
// int4 table), the fp8 n-gram table in the base file (read through the
// store's table file). Model B: q8g32 dense, q4cp experts, the fp8 table in an
// overlay (its model reopens B's table file there). Same shape and rotary
// settings, different seeds.
tools::MiniOptions options_a() {
  tools::MiniOptions o = mini_options();
  o.seed = 101;
  o.v2 = true;
  o.experts = tools::ExpertFormat::I4r;
  o.mtp = false;
  return o;
}

tools::MiniOptions options_b() {
  tools::MiniOptions o = mini_options();
  o.seed = 202;
  o.dense = tools::DenseFormat::Q8g32;
  o.table_overlay = true;
  o.mtp = false;
  return o;
}

constexpr int kSteps = 12;

// Token ids and logits of every step, one vector.
std::vector<float> run(GpuModel& m, const std::vector<int32_t>& ids, size_t from, size_t to) {
  std::vector<float> all, row;
  for (size_t i = from; i < to; ++i) {
    all.push_back(float(m.decode_step(ids[i])));
    m.read_logits(row);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

std::vector<float> alone(const char* name, const tools::MiniOptions& opt, const std::vector<int32_t>& ids,
                         bool graphs) {
  MiniModel mm = open_mini(name, opt);
  GpuModel m(mm.store.get(), 128, opt.hp, os::MapEnv{});
  if (graphs) m.capture_decode_graphs();
  return run(m, ids, 0, ids.size());
}

}  // namespace

TEST(TwoStores, EachKeepsItsOwnWeightsAndDecodesAsAlone) {
  const tools::MiniOptions oa = options_a(), ob = options_b();
  const auto ids = prompt(kSteps, int32_t(oa.hp.vocab), 17);
  std::vector<float> alone_a, alone_b;
  {
    Quiet q;
    alone_a = alone("two-stores-a-alone", oa, ids, false);
    alone_b = alone("two-stores-b-alone", ob, ids, true);
  }

  Quiet q;
  MiniModel a = open_mini("two-stores-a", oa);
  WeightStore& sa = *a.store;
  const auto arena_a = sa.arena_map;
  ASSERT_FALSE(sa.plane_map.empty());
  const auto planes_a = sa.plane_map;
  const float* codebook_a = sa.int4_codebook;
  ASSERT_NE(codebook_a, nullptr);
  const std::string table_a = sa.table_file.path;
  EXPECT_EQ(table_a, a.files.base);

  // Model A is built before B exists and decodes the first half of the
  // prompt. It runs eager steps, which bind its weights by name at every
  // step; B runs captured graphs.
  GpuModel ma(&sa, 128, oa.hp, os::MapEnv{});
  std::vector<float> got_a = run(ma, ids, 0, kSteps / 2);

  MiniModel b = open_mini("two-stores-b", ob);
  WeightStore& sb = *b.store;
  GpuModel mb(&sb, 128, ob.hp, os::MapEnv{});
  mb.capture_decode_graphs();
  ASSERT_TRUE(mb.graphs_ready);

  // A's records are as they were; B has its own.
  EXPECT_TRUE(sa.arena_map == arena_a);
  ASSERT_EQ(sa.plane_map.size(), planes_a.size());
  for (const auto& [name, p] : planes_a) {
    EXPECT_EQ(sa.plane_map.at(name).su, p.su) << name;
    EXPECT_EQ(sa.plane_map.at(name).sv, p.sv) << name;
  }
  EXPECT_EQ(sa.int4_codebook, codebook_a);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(codebook_a[k], float(k - 8));
  EXPECT_TRUE(sb.plane_map.empty());
  EXPECT_EQ(sb.int4_codebook, nullptr);  // B has no v2 or i4r tensor
  EXPECT_EQ(sa.table_file.path, table_a);
  EXPECT_EQ(sb.table_file.path, b.files.overlay);  // B's PLE setup reopened B's own file
  EXPECT_TRUE(ma.ple.disk);  // both models read their rows through their store's file
  EXPECT_TRUE(mb.ple.disk);

  // Same names, separate copies: each store binds its own bytes, and A's
  // copies still hold A's file bytes after B's upload.
  int shared = 0;
  for (const auto& [name, p] : sa.arena_map) {
    auto it = sb.arena_map.find(name);
    if (it != sb.arena_map.end()) {
      ++shared;
      EXPECT_NE(it->second, p) << name;
      EXPECT_EQ(bound_weight(sb, name).data, it->second) << name;
    }
    EXPECT_EQ(bound_weight(sa, name).data, p) << name;
    const TensorInfo& t = sa.tensor(name);
    EXPECT_EQ(std::memcmp(p, t.data, t.nbytes), 0) << name;
  }
  EXPECT_GT(shared, 100);

  // Both models decode side by side, step for step as when each was alone.
  std::vector<float> got_b;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i >= kSteps / 2) {
      const auto step = run(ma, ids, i, i + 1);
      got_a.insert(got_a.end(), step.begin(), step.end());
    }
    const auto step = run(mb, ids, i, i + 1);
    got_b.insert(got_b.end(), step.begin(), step.end());
  }
  EXPECT_TRUE(got_a == alone_a) << "model A beside model B";
  EXPECT_TRUE(got_b == alone_b) << "model B beside model A";
}
