// A stop read between the layers of a long prompt piece, or between a
// layer's halves, undoes the piece:
// the sequence is, bit for bit, what the pieces before it left, and a prompt
// continued from there gives the logits of one never stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// The prompt's pieces: two long ones (read between their layers) and a short
// last one.
constexpr int kPiece = kStopPieceRows + 40;
constexpr int kLen = 2 * kPiece + 60;

struct PromptRun {
  std::vector<uint8_t> state;  // after the stop, or after the ids kept
  std::vector<int64_t> history;
  int32_t pos = 0;
  int32_t next = -1;           // the argmax after the whole prompt
  std::vector<float> logits;
};

// Prefills `ids` as a server prompt in kPiece pieces, with a stop raised
// after `layer` layers of piece `piece` (-1: never; -2: before the prompt,
// so that the first piece reads it between the halves of its first layer),
// then the rest of the prompt from where it stopped.
PromptRun run_prompt(GpuModel& m, const std::vector<int32_t>& ids, int piece, int layer, int kept) {
  m.reset_state();
  std::atomic<bool> stop{false};
  m.seq.stop_prefill = &stop;
  m.seq.prog_total = int32_t(ids.size());
  int at = -1, after = 0;
  m.hooks.progress_hook = [&](GpuModel&, int, int done) {
    if (done == 1) ++at;
    if (stop.load()) ++after;
    if (at == piece && done == layer) stop = true;
  };
  PromptRun r;
  if (piece == -2) stop = true;
  if (piece != -1) {
    EXPECT_EQ(m.prefill(ids, 0, true, true), -1);
    EXPECT_EQ(after, 0) << "a layer ran after the stop";
  } else {
    // The ids kept, computed whole.
    m.prefill(std::vector<int32_t>(ids.begin(), ids.begin() + kept), 0, false, true);
  }
  r.state = live_state(m);
  r.history = m.seq.history;
  r.pos = m.seq.pos;
  stop = false;
  m.hooks.progress_hook = nullptr;
  r.next = m.prefill(std::vector<int32_t>(ids.begin() + kept, ids.end()), kept, true, true);
  m.read_logits(r.logits);
  m.seq.stop_prefill = nullptr;
  m.seq.prog_total = 0;
  return r;
}

}  // namespace

TEST(PieceStop, AStopBetweenLayersUndoesThePieceBitForBit) {
  const ModelHparams hp = use_mini_shape();
  MiniModel mm = open_mini("piece-stop", mini_options());
  Quiet q;
  const int L = hp.n_layers;
  const struct {
    const char* what;
    const char* bf16;  // TOLVEX_GR_BF16
    int piece, layer, kept;
  } cases[] = {
      {"before the prompt: inside the first layer of the first piece", "0", -2, 0, 0},
      {"after the first layer of the first piece", "0", 0, 1, 0},
      {"inside the second piece", "0", 1, 2, kPiece},
      {"before the second piece's last layer", "0", 1, L - 1, kPiece},
      {"after the first piece's last layer (the piece kept)", "0", 0, L, kPiece},
      {"inside the second piece, bf16 streams with the deferred write", "1", 1, 2, kPiece},
  };
  // One model for the cases of each stream type; every run starts where a
  // whole prompt left the model (what a reset leaves alone: the streams, the
  // indexer's open group), the first after a whole prompt of its own.
  std::unique_ptr<GpuModel> m;
  std::string env;
  std::vector<int32_t> ids;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    if (!m || env != t.bf16) {
      env = t.bf16;
      m = std::make_unique<GpuModel>(mm.store.get(), 2 * kLen, hp, os::MapEnv{{"TOLVEX_GR_BF16", t.bf16}});
      m->stop_piece = kPiece;
      ids = prompt(kLen, m->vocab(), 77);
      run_prompt(*m, ids, -1, 0, 0);
    }
    const PromptRun want = run_prompt(*m, ids, -1, 0, t.kept);
    const PromptRun got = run_prompt(*m, ids, t.piece, t.layer, t.kept);
    EXPECT_EQ(got.pos, t.kept);
    EXPECT_EQ(got.history, want.history);
    EXPECT_TRUE(got.state == want.state) << "the sequence after the stop is what the ids kept leave";
    EXPECT_EQ(got.next, want.next);
    EXPECT_TRUE(got.logits == want.logits) << "the prompt continued gives the logits of one never stopped";
    EXPECT_EQ(m->piece_bk.owner, 0u) << "the backup is free";
  }
}
