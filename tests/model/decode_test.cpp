// The one-token forward pass end to end: the engine's decode steps against the
// double-precision reference forward on miniature models of several format
// mixes, graph replay against eager steps, reset, paging, the context limit,
// and the model made elsewhere (shared/golden).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"
#include "ref_model.h"
#include "weights/npy.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// Standard deviation of a logits row (the scale the tolerances are stated in).
double spread(const std::vector<double>& v) {
  double m = 0, q = 0;
  for (double x : v) m += x;
  m /= double(v.size());
  for (double x : v) q += (x - m) * (x - m);
  return std::sqrt(q / double(v.size()));
}

// The miniature shape with the selection small enough to go sparse early.
ModelHparams shape_for(double rope_factor) {
  ModelHparams hp = use_mini_shape();
  hp.rope.factor = rope_factor;
  return hp;
}

struct Mix {
  const char* name;
  tools::DenseFormat dense;
  tools::TableFormat table;
  bool table_overlay;
  bool mtp;
  double rope_factor;
  tools::ExpertFormat experts = tools::ExpertFormat::Q4cp;
};

}  // namespace

// Every position of a prompt fed token by token: the logits agree with the
// reference to a small fraction of their spread, and the argmax agrees
// wherever the reference's top two are not within that tolerance. The engine
// reads the same weights (bf16 and 8-bit values are exact in f32) and sums in
// f32 where the reference sums in double; over 4 layers the difference stays
// near 1e-5 of the spread, so 2e-4 is a wide margin that a convention error
// (a wrong scale, tap or key set) exceeds by orders of magnitude.
TEST(Decode, AgreesWithTheReferenceOnEveryFormatMix) {
  const Mix mixes[] = {
      {"bf16-fp8", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, true, 1.0},
      {"q8g32-iq4nl-overlay", tools::DenseFormat::Q8g32, tools::TableFormat::Iq4nl, true, false, 1.0},
      {"bf16-fp8-overlay-yarn", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, true, false, 4.0},
      {"q8g32-iq4nl", tools::DenseFormat::Q8g32, tools::TableFormat::Iq4nl, false, true, 1.0},
      {"bf16-fp8-i4r", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, false, 1.0,
       tools::ExpertFormat::I4r},
  };
  const int steps = 44;  // past the first sparse position (35) of the miniature shape
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    tools::MiniOptions opt = mini_options();
    opt.hp = shape_for(mix.rope_factor);
    opt.dense = mix.dense;
    opt.table = mix.table;
    opt.table_overlay = mix.table_overlay;
    opt.mtp = mix.mtp;
    opt.experts = mix.experts;
    opt.seed = 11;
    MiniModel mm = open_mini(std::string("decode-") + mix.name, opt);
    Quiet q;
    GpuModel m(mm.store.get(), 256, opt.hp, os::MapEnv{});
    ref::RefModel ref(*mm.store, opt.hp);
    const auto ids = prompt(steps, m.vocab(), 5);
    std::vector<float> got;
    double worst = 0;
    for (int p = 0; p < steps; ++p) {
      const int32_t next = m.decode_step(ids[size_t(p)]);
      m.read_logits(got);
      const std::vector<double> want = ref.step(ids[size_t(p)]);
      ASSERT_EQ(got.size(), want.size());
      const double tol = 2e-4 * spread(want);
      double diff = 0;
      for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::abs(double(got[i]) - want[i]));
      worst = std::max(worst, diff / spread(want));
      ASSERT_LE(diff, tol) << "position " << p;
      // The reference's argmax, unless its runner-up is within the tolerance.
      std::vector<double> sorted = want;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
      if (sorted[0] - sorted[1] > 2 * tol) {
        EXPECT_EQ(next, ref::argmax(want)) << "position " << p;
      }
    }
    RecordProperty(std::string("worst_") + mix.name, std::to_string(worst));
  }
}

// Graph replay and eager steps give the same tokens and logits bit for bit,
// leave the same positions, ring slot and history, and a reset followed by the
// same tokens reproduces a fresh model; paged and unpaged KV agree too.
TEST(Decode, GraphsEagerResetAndPagingAgreeBitForBit) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 21;
  MiniModel mm = open_mini("decode-graphs", opt);
  Quiet q;
  const auto ids = prompt(40, int32_t(opt.hp.vocab), 9);
  auto run = [&](GpuModel& m) {
    std::vector<float> all, row;
    for (int32_t t : ids) {
      all.push_back(float(m.decode_step(t)));
      m.read_logits(row);
      all.insert(all.end(), row.begin(), row.end());
    }
    return all;
  };
  GpuModel eager(mm.store.get(), 512, opt.hp, os::MapEnv{});
  const auto e = run(eager);
  GpuModel graphed(mm.store.get(), 512, opt.hp, os::MapEnv{});
  graphed.capture_decode_graphs();
  ASSERT_TRUE(graphed.graphs_ready);
  const auto g = run(graphed);
  EXPECT_TRUE(e == g);
  EXPECT_EQ(eager.seq.pos, graphed.seq.pos);
  EXPECT_EQ(eager.seq.history, graphed.seq.history);
  EXPECT_EQ(*eager.seq.d_pos + 1, *graphed.seq.d_pos);  // the eager step writes the word before it runs
  EXPECT_EQ(*graphed.seq.d_pos, graphed.seq.pos);
  EXPECT_EQ(*graphed.seq.d_ringpos, graphed.seq.pos % 9);
  EXPECT_EQ(eager.seq.ringpos, graphed.seq.pos % 9);

  graphed.reset_state();
  EXPECT_TRUE(run(graphed) == g) << "reset, then the same tokens";

  os::MapEnv paged_env{{"TOLVEX_KV_PAGED", "1"}};
  GpuModel paged(mm.store.get(), 512, opt.hp, paged_env);
  ASSERT_TRUE(paged.kv_paged);
  EXPECT_TRUE(run(paged) == e) << "paged KV";
}

// Greedy generation: after a prompt, each chosen token is fed back; the
// engine chooses what the reference chooses wherever the reference's top two
// are apart by more than the logit tolerance (a near-tie may go either way).
TEST(Decode, GreedyGenerationFollowsTheReference) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 31;
  MiniModel mm = open_mini("decode-greedy", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 256, opt.hp, os::MapEnv{});
  m.capture_decode_graphs();
  ref::RefModel ref(*mm.store, opt.hp);
  const auto ids = prompt(8, m.vocab(), 3);
  int32_t next = 0;
  std::vector<double> want;
  for (int32_t t : ids) {
    next = m.decode_step(t);
    want = ref.step(t);
  }
  int compared = 0;
  for (int step = 0; step < 40; ++step) {
    std::vector<double> sorted = want;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
    const int32_t ref_next = ref::argmax(want);
    if (sorted[0] - sorted[1] > 4e-4 * spread(want)) {
      ASSERT_EQ(next, ref_next) << "generated token " << step;
      ++compared;
    } else {
      next = ref_next;  // a near-tie: continue both on the reference's choice
    }
    want = ref.step(next);
    next = m.decode_step(next);
  }
  EXPECT_GE(compared, 35);
}

// The v2 dense formats (ht, q6g64) have no host decoder, so no reference:
// the model runs, its logits are finite, and graph and eager steps agree.
TEST(Decode, V2DenseFormatsRun) {
  tools::MiniOptions opt = mini_options();
  opt.v2 = true;
  opt.seed = 41;
  MiniModel mm = open_mini("decode-v2", opt);
  Quiet q;
  GpuModel eager(mm.store.get(), 128, opt.hp, os::MapEnv{});
  GpuModel graphed(mm.store.get(), 128, opt.hp, os::MapEnv{});
  graphed.capture_decode_graphs();
  std::vector<float> a, b;
  for (int32_t t : prompt(12, eager.vocab(), 13)) {
    EXPECT_EQ(eager.decode_step(t), graphed.decode_step(t));
    eager.read_logits(a);
    graphed.read_logits(b);
    EXPECT_TRUE(a == b);
    for (float v : a) ASSERT_TRUE(std::isfinite(v));
  }
}

// A step at the end of the context writes nothing and says so.
TEST(Decode, StepPastTheContextIsAnError) {
  tools::MiniOptions opt = mini_options();
  MiniModel mm = open_mini("decode-full", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 4, opt.hp, os::MapEnv{});
  for (int i = 0; i < 4; ++i) m.decode_step(i + 1);
  EXPECT_THROW(m.decode_step(5), std::runtime_error);
  EXPECT_EQ(m.seq.pos, 4);
}

// The model made by a separate program: the prompt and its greedy
// continuation fed token by token reproduce its logits and ids.
TEST(Decode, ModelMadeElsewhere) {
  const std::filesystem::path dir = TOLVEX_GOLDEN_DIR;
  if (!std::filesystem::exists(dir / "model.zrw")) GTEST_SKIP() << "no golden model beside the source tree";
  const ModelHparams hp = hparams_from_file((dir / "model.shape").string());
  auto store = weights_open((dir / "model.zrw").string());
  weights_upload(*store);
  v2_planes_load(*store);
  std::vector<int32_t> ids;
  {
    std::ifstream f(dir / "ids.txt");
    std::string tok;
    while (std::getline(f, tok, ',')) ids.push_back(std::stoi(tok));
  }
  ASSERT_EQ(ids.size(), 80u);
  const NpyArray logits = npy_read_f32((dir / "logits.npy").string());
  ASSERT_EQ(logits.shape.size(), 2u);
  const int64_t V = logits.shape[1];
  Quiet q;
  GpuModel m(store.get(), 128, hp, os::MapEnv{});
  m.capture_decode_graphs();
  std::vector<float> row;
  double worst = 0;
  for (int p = 0; p < 79; ++p) {
    const int32_t next = m.decode_step(ids[size_t(p)]);
    m.read_logits(row);
    ASSERT_EQ(int64_t(row.size()), V);
    const float* want = logits.data.data() + p * V;
    for (int64_t i = 0; i < V; ++i) worst = std::max(worst, std::abs(double(row[size_t(i)]) - double(want[i])));
    if (p >= 7) {
      EXPECT_EQ(next, ids[size_t(p) + 1]) << "position " << p;
    }
  }
  // The README's bound: well under 1e-3 of the logit spread (about 2.36).
  EXPECT_LT(worst, 1e-3);
  RecordProperty("golden_max_abs_diff", std::to_string(worst));
}

// A prompt prefilled in chunks and then decoded against every token fed
// through decode steps. Chunks of more than 8 rows run their products through
// the bf16 GEMM routes (activations rounded to bf16, f32 sums) where decode
// keeps f32 activations, so the logits differ by bf16 rounding carried
// through the layers: about 1% of the logit spread on most rows. A row whose
// router cut (10 of 16 experts) is a near-tie may take another expert under
// that rounding; one row here does (p = 33, 5% of the spread, in every
// chunking that ends a multi-row chunk there, and not when it runs alone).
// The bound is 10% of the spread, well below what a wrong convention gives
// (of the order of the spread). The greedy id must agree unless the decode
// row's top two are closer than twice the difference seen.
TEST(Prefill, ThenDecodeAgreesWithDecodingEveryToken) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 51;
  MiniModel mm = open_mini("prefill-decode", opt);
  Quiet q;
  const int n = 300;  // across the sparse threshold (35) and the first page (256)
  const auto ids = prompt(n, int32_t(opt.hp.vocab), 17);
  // The reference rows: every token through decode steps.
  GpuModel stepped(mm.store.get(), 512, opt.hp, os::MapEnv{});
  std::vector<std::vector<float>> want(size_t(n) + 1);
  std::vector<int32_t> want_next(size_t(n) + 1);
  for (int p = 0; p < n; ++p) {
    want_next[size_t(p) + 1] = stepped.decode_step(ids[size_t(p)]);
    stepped.read_logits(want[size_t(p) + 1]);
  }
  auto spread_of = [](const std::vector<float>& v) {
    std::vector<double> d(v.begin(), v.end());
    return spread(d);
  };
  struct Case {
    const char* what;
    std::vector<int> chunks;  // chunk lengths, in order
  };
  const Case cases[] = {
      {"one chunk", {20}},
      {"7 + 13", {7, 13}},
      {"3 + 3 + 14", {3, 3, 14}},
      {"across the threshold, residues mod 4", {33, 1, 2, 3, 5}},
      {"across the first page", {250, 5, 9, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GpuModel m(mm.store.get(), 512, opt.hp, os::MapEnv{});
    int pos = 0;
    std::vector<float> got;
    for (int len : c.chunks) {
      const std::vector<int32_t> chunk(ids.begin() + pos, ids.begin() + pos + len);
      const int32_t next = m.prefill_chunk(chunk, pos, true, true);
      pos += len;
      m.read_logits(got);
      const std::vector<float>& w = want[size_t(pos)];
      const double tol = 0.1 * spread_of(w);
      double diff = 0;
      for (size_t i = 0; i < w.size(); ++i) diff = std::max(diff, std::abs(double(got[i]) - double(w[i])));
      EXPECT_LE(diff, tol) << "after position " << pos;
      std::vector<float> top = w;
      std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
      if (top[0] - top[1] > 2 * diff) {
        EXPECT_EQ(next, want_next[size_t(pos)]) << "after position " << pos;
      }
      EXPECT_EQ(m.seq.pos, pos);
      EXPECT_EQ(*m.seq.d_pos, pos);
    }
    // Decoding continues where the prompt ended.
    m.read_logits(got);
    EXPECT_EQ(m.seq.history.size(), size_t(pos));
  }
  GpuModel m(mm.store.get(), 16, opt.hp, os::MapEnv{});
  EXPECT_THROW(m.prefill(ids, 0, true, true), std::runtime_error);  // past the context
  EXPECT_EQ(m.prefill({}, 0, true, true), -1);
}

// The driver's chunks: a remainder that fits the largest batch is one chunk,
// the draft head ingests every row but the prompt's last.
TEST(Prefill, ScheduleTable) {
  using V = std::vector<PrefillPiece>;
  struct Case {
    int n, maxbatch, cap;
    V want;
  } cases[] = {
      {20000, 8192, 8192, V{{8192, 8192}, {8192, 8192}, {3616, 3615}}},
      {8200, 8192, 8200, V{{8200, 8199}}},          // n = cap: one chunk beyond maxbatch
      {8201, 8192, 8200, V{{8192, 8192}, {9, 8}}},  // cap + 1
      {1, 8192, 8192, V{{1, 0}}},                   // one token, nothing to ingest
      {0, 8192, 8192, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(prefill_schedule(c.n, c.maxbatch, c.cap), c.want) << c.n;
}

// Two sequences prefilled one after the other with equal chunks each get
// their own n-gram rows: the second equals a fresh model's prefill of it.
TEST(Prefill, AlternateSequencesGetTheirOwnRows) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 61;
  MiniModel mm = open_mini("prefill-alternate", opt);
  Quiet q;
  const auto x = prompt(12, int32_t(opt.hp.vocab), 71), y = prompt(12, int32_t(opt.hp.vocab), 72);
  GpuModel fresh(mm.store.get(), 64, opt.hp, os::MapEnv{});
  const int32_t want = fresh.prefill(y, 0, true, true);
  std::vector<float> want_logits, got;
  fresh.read_logits(want_logits);
  GpuModel m(mm.store.get(), 64, opt.hp, os::MapEnv{});
  m.prefill(x, 0, true, true);
  m.reset_state();
  EXPECT_EQ(m.prefill(y, 0, true, true), want);
  m.read_logits(got);
  EXPECT_TRUE(got == want_logits);
}

// Every format mix the writer makes goes through the batched pass and agrees
// with decoding every token (bounds as above).
TEST(Prefill, EveryFormatMix) {
  struct M {
    const char* name;
    tools::DenseFormat dense;
    tools::TableFormat table;
    bool overlay;
    tools::ExpertFormat experts;
    bool v2;
  } mixes[] = {
      {"q8g32-iq4nl-overlay", tools::DenseFormat::Q8g32, tools::TableFormat::Iq4nl, true, tools::ExpertFormat::Q4cp,
       false},
      {"bf16-i4r", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, tools::ExpertFormat::I4r, false},
      {"v2", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, tools::ExpertFormat::Q4cp, true},
  };
  for (const M& mix : mixes) {
    SCOPED_TRACE(mix.name);
    tools::MiniOptions opt = mini_options();
    opt.dense = mix.dense;
    opt.table = mix.table;
    opt.table_overlay = mix.overlay;
    opt.experts = mix.experts;
    opt.v2 = mix.v2;
    opt.seed = 81;
    MiniModel mm = open_mini(std::string("prefill-") + mix.name, opt);
    Quiet q;
    const auto ids = prompt(40, int32_t(opt.hp.vocab), 91);
    GpuModel stepped(mm.store.get(), 64, opt.hp, os::MapEnv{});
    int32_t want_next = 0;
    for (int32_t t : ids) want_next = stepped.decode_step(t);
    std::vector<float> want, got;
    stepped.read_logits(want);
    for (const std::vector<int>& chunks : {std::vector<int>{40}, std::vector<int>{37, 3}}) {
      GpuModel m(mm.store.get(), 64, opt.hp, os::MapEnv{});
      int pos = 0;
      int32_t next = 0;
      for (int len : chunks) {
        next = m.prefill_chunk(std::vector<int32_t>(ids.begin() + pos, ids.begin() + pos + len), pos, true, true);
        pos += len;
      }
      m.read_logits(got);
      std::vector<double> wd(want.begin(), want.end());
      double diff = 0;
      for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::abs(double(got[i]) - double(want[i])));
      EXPECT_LE(diff, 0.1 * spread(wd)) << chunks.size() << " chunks";
      std::sort(wd.begin(), wd.end(), std::greater<double>());
      if (wd[0] - wd[1] > 2 * diff) {
        EXPECT_EQ(next, want_next);
      }
    }
  }
}
