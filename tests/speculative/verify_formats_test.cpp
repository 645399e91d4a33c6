// Verify passes and prefill pieces against the one-token steps, for every
// mix of weight formats the miniature writer makes: dense bf16 or q8g32, the
// v2 dense formats (ht, q6g64), q4cp or i4r experts, an fp8 or iq4nl n-gram
// table. Inside a speculative round every product of every format takes a
// route whose rows are the one-row product's (the multi-row walk in chunks,
// or the row-by-row product), so each verified row's logits are the step's
// within single roundings; no format's rows go through bf16 activations.
// (q8g32 once stayed at 8 rows and ht / q6g64 at 24 whatever the round held:
// past those counts the library route rounded the activations to bf16, a few
// 1e-4 off, and greedy speculative ids parted from greedy decoding.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "speculative/chain_round.h"
#include "speculative/drafter.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

// One miniature of the table: its name and the writer's options.
struct Format {
  const char* name;
  tools::DenseFormat dense = tools::DenseFormat::Bf16;
  bool v2 = false;
  tools::ExpertFormat experts = tools::ExpertFormat::Q4cp;
  tools::TableFormat table = tools::TableFormat::Fp8;
};

// bf16 dense with q4cp experts and the fp8 table is the writer's default.
const Format kFormats[] = {
    {"bf16_fp8"},
    {"q8g32", tools::DenseFormat::Q8g32},
    {"i4r", tools::DenseFormat::Bf16, false, tools::ExpertFormat::I4r},
    {"iq4nl", tools::DenseFormat::Bf16, false, tools::ExpertFormat::Q4cp, tools::TableFormat::Iq4nl},
    {"v2", tools::DenseFormat::Bf16, true, tools::ExpertFormat::I4r},
};

tools::MiniOptions options_of(const Format& f, uint64_t seed) {
  tools::MiniOptions opt = mini_options();
  opt.seed = seed;
  opt.dense = f.dense;
  opt.v2 = f.v2;
  opt.experts = f.experts;
  opt.table = f.table;
  return opt;
}

std::string format_name(const ::testing::TestParamInfo<Format>& i) { return i.param.name; }
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// Largest absolute difference of two rows of logits.
double max_diff(const float* got, const std::vector<float>& want) {
  double md = 0;
  for (size_t v = 0; v < want.size(); ++v) md = std::max(md, std::fabs(double(got[v]) - want[v]));
  return md;
}

class VerifyFormats : public ::testing::TestWithParam<Format> {};

}  // namespace

// Each verify pass (the head's of 9 rows, per-row snapshots on; the n-gram
// driver's of 9, 17, 25 and 65 rows) gives every row the logits of the
// one-token step that runs the same token, within 1e-5. Prefill pieces up to
// 24 rows (no round) give their last row the step's logits too.
TEST_P(VerifyFormats, RowsAreTheStepsNearlyBitForBit) {
  const Format& f = GetParam();
  MiniModel mm = open_mini(std::string("verify-formats-") + f.name, options_of(f, 65));
  Quiet q;
  const int32_t V = int32_t(mm.store->tensor("lm_head.weight").dims[0]);
  const std::vector<int32_t> prompt = testing_mini::prompt(21, V, 7);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  const int kMost = 65;
  std::vector<int32_t> toks{m.prefill(prompt, 0, true, true)};
  std::vector<std::vector<float>> want(static_cast<size_t>(kMost));
  for (int i = 0; i < kMost; ++i) {
    toks.push_back(m.decode_step(toks.back()));
    m.read_logits(want[size_t(i)]);
  }
  enum class Pass { Head, Ngram, Piece };
  const struct {
    Pass pass;
    int rows;
  } cases[] = {{Pass::Head, 9},  {Pass::Ngram, 9},  {Pass::Ngram, 17}, {Pass::Ngram, 25},
               {Pass::Ngram, 65}, {Pass::Piece, 9}, {Pass::Piece, 17}, {Pass::Piece, 24}};
  for (const auto& c : cases) {
    const int rows = c.rows;
    SCOPED_TRACE(testing::Message() << (c.pass == Pass::Head ? "head's pass of " : c.pass == Pass::Ngram ? "n-gram pass of " : "prefill piece of ")
                                    << rows << " rows");
    m.reset_state();
    m.prefill(prompt, 0, true, true);
    const int32_t base = m.seq.pos;
    const std::vector<int32_t> tokens(toks.begin(), toks.begin() + rows);
    if (c.pass == Pass::Piece) {
      m.prefill(tokens, base, true, true);
      std::vector<float> last;
      m.read_logits(last);
      EXPECT_LE(max_diff(last.data(), want[size_t(rows - 1)]), 1e-5) << "last row";
      continue;
    }
    const std::vector<float> got = round_pass_logits(m, tokens, base, c.pass == Pass::Ngram);
    // The largest difference of the pass, and the first row past the bound.
    double md = 0;
    int first = -1;
    for (int i = 0; i < rows; ++i) {
      const double d = max_diff(got.data() + size_t(i) * size_t(m.vocab()), want[size_t(i)]);
      if (d > 1e-5 && first < 0) first = i;
      md = std::max(md, d);
    }
    EXPECT_LE(md, 1e-5) << "from row " << first;
  }
}

// The greedy drivers (the head's and the chain driver at 8 drafts, the
// n-gram driver with drafts of up to 64), drafting in every round, commit the
// ids of greedy decoding on a prompt that repeats. The CLI and the server run
// these drivers on the same model. (With q8g32 verify rows on the library
// route, the head's and the chain driver parted from greedy decoding at the
// 30th token here.)
TEST_P(VerifyFormats, GreedyDriversEqualGreedyDecoding) {
  const Format& f = GetParam();
  MiniModel mm = open_mini(std::string("drivers-formats-") + f.name, options_of(f, 66));
  Quiet q;
  const int32_t V = int32_t(mm.store->tensor("lm_head.weight").dims[0]);
  const std::vector<int32_t> prompt = repeating_ids(24, 6, V, 1);
  const int n_gen = 32;
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  m.spec.quiet = true;
  m.sw.run.spec_costs = false;
  const std::vector<int32_t> ref = greedy(m, prompt, n_gen);
  const std::vector<int32_t> want(ref.begin() + 1, ref.end());
  const struct {
    const char* name;
    int gamma;
  } drivers[] = {{"spec", 8}, {"chain", 8}, {"ngram", 64}};
  for (const auto& d : drivers) {
    SCOPED_TRACE(d.name);
    const int32_t last = start(m, prompt);
    ASSERT_EQ(last, ref[0]);
    const std::string n = d.name;
    std::vector<int32_t> out = n == "spec"    ? gen_spec(m, last, n_gen, d.gamma)
                               : n == "chain" ? gen_chain(m, last, n_gen, d.gamma)
                                              : gen_ngram(m, last, n_gen, d.gamma);
    ASSERT_GE(out.size(), size_t(n_gen));
    out.resize(size_t(n_gen));
    EXPECT_EQ(out, want);
  }
}

// The head's drivers as the server runs them on a record with the head's
// drafting off: the first run handed the probe, each run stopped before a
// checkpoint id (the first of them the probe's glance's own token), the id
// run by a plain step with the head following, and the next run resumed
// through the request's hand-off. On every format the ids are greedy
// decoding's.
TEST_P(VerifyFormats, ProbedRunsCutAtCheckpointIdsEqualGreedyDecoding) {
  const Format& f = GetParam();
  MiniModel mm = open_mini(std::string("probed-formats-") + f.name, options_of(f, 66));
  Quiet q;
  const int32_t V = int32_t(mm.store->tensor("lm_head.weight").dims[0]);
  const std::vector<int32_t> prompt = repeating_ids(24, 6, V, 1);
  const size_t n_gen = 32;
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  const std::vector<int32_t> ref = greedy(m, prompt, int(n_gen));
  const std::vector<int32_t> want(ref.begin() + 1, ref.end());
  m.sw.run.spec_costs = true;
  const struct {
    const char* name;
    std::vector<int32_t> (*run)(GpuModel& m, int32_t last, int n_gen, const TokenCallback& ok);
  } drivers[] = {
      {"spec", [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) { return gen_spec(m, last, n, 4, ok); }},
      {"chain", [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) { return gen_chain(m, last, n, 4, ok); }},
  };
  for (const auto& d : drivers) {
    SCOPED_TRACE(d.name);
    int32_t cur = start(m, prompt);
    m.spec.machine_costs = head_off_record();
    HeadHandoff handoff;
    handoff.probe = true;
    // Indexes of the ids the runs stop before (the id after each is the plain
    // step's).
    std::vector<size_t> cuts = {0, 5, 17};
    std::vector<int32_t> got;
    int runs = 0;
    while (got.size() < n_gen && runs++ < 8) {
      int32_t pending = -1;
      const TokenCallback ok = [&](int32_t t) {
        if (!cuts.empty() && got.size() == cuts.front()) {
          pending = t;
          return false;
        }
        got.push_back(t);
        return got.size() < n_gen;
      };
      m.seq.head_handoff = &handoff;
      d.run(m, cur, int(n_gen - got.size()), ok);
      ASSERT_EQ(m.seq.head_handoff, nullptr) << "the run took its hand-off";
      if (pending < 0) break;
      cuts.erase(cuts.begin());
      got.push_back(pending);
      m.mtp_ingest(m.seq.d_R, &pending, 1, m.seq.pos - 1);
      cur = m.decode_step(pending);
      if (got.size() < n_gen) got.push_back(cur);
    }
    EXPECT_TRUE(cuts.empty()) << "every run stopped at its checkpoint id";
    EXPECT_FALSE(handoff.probe) << "the probe was taken once";
    EXPECT_TRUE(handoff.resume);
    ASSERT_GE(got.size(), n_gen);
    got.resize(n_gen);
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Minis, VerifyFormats, ::testing::ValuesIn(kFormats), format_name);
