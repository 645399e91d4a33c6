// Speculative rounds of two requests on two slots at once: the device passes
// from one request to the other only between rounds, so each reply equals
// the request's solo run, also when a round's verify is longer than the
// rows a long prefill lends with (TOLVEX_CONC_RMAX) and lending is allowed
// at every layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu_backend.h"
#include "line_client.h"
#include "model/gpu_model.h"
#include "server/rckpt.h"
#include "server/serve.h"
#include "server_fixture.h"
#include "speculative/round_costs.h"

using namespace tolvex;
using namespace tolvex::serve;
using namespace tolvex::testing_server;

namespace {

constexpr int kMaxctx = 512;

std::string gen_line(int64_t id, int max, const std::vector<int32_t>& prompt) {
  std::string s = "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(prompt.size());
  for (int32_t x : prompt) s += " " + std::to_string(x);
  return s + "\n";
}

// A prompt whose tail repeats, so that the n-gram drafter proposes long drafts.
std::vector<int32_t> repeating(int n, int period, int32_t vocab, uint32_t seed) {
  const std::vector<int32_t> phrase = prompt(period, vocab, seed);
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(phrase[size_t(i % period)]);
  return ids;
}

// The model with paged KV for two sequences, its engine and a server.
struct Rig {
  Quiet quiet;
  std::unique_ptr<GpuModel> model;
  std::unique_ptr<GpuEngine> eng;
  os::MapEnv env;  // the server reads it while it runs
  FILE* log = std::tmpfile();
  std::unique_ptr<Server> server;
  std::thread loop;

  Rig() {
    RckptCfg off;
    off.on = false;
    rckpt_configure(off);
    model = make_model(kMaxctx, os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}});
    eng = std::make_unique<GpuEngine>(*model);
  }
  std::vector<int32_t> greedy(const std::vector<int32_t>& p, int n) { return offline_greedy(*eng, p, n); }
  bool start(os::MapEnv server_env) {
    env = std::move(server_env);
    env.set("TOLVEX_KVSNAP", "0");
    ModelFacts f;
    f.model = model.get();
    f.mtp = model->mtp.on;
    server = std::make_unique<Server>(*eng, f, env, log);
    if (server->open("127.0.0.1", 0) != 0) return false;
    loop = std::thread([this] { server->run(); });
    return true;
  }
  ~Rig() {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
    std::fclose(log);
  }
};

}  // namespace

// Two clients at once, each with two greedy requests, for the head's driver
// (verify of 5 rows) and the chain driver (n-gram verifies of up to 65 rows),
// lending limited to 2 rows or left at its default: every reply is the
// offline greedy generation.
TEST(ServeRounds, ConcurrentSpeculativeRequestsEqualSoloRuns) {
  struct Case {
    const char* drafter;
    const char* rmax;  // empty: the default
  };
  const std::vector<Case> cases = {{"mtp", "2"}, {"chain", "2"}, {"mtp", ""}, {"chain", ""}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.drafter) + " rmax=" + (*cs.rmax ? cs.rmax : "default"));
    Rig r;
    ASSERT_TRUE(r.model->mtp.on);
    // Every round drafts (a later request would otherwise start with plain
    // steps, as the first one found that drafting does not pay here).
    r.model->sw.run.spec_costs = false;
    const int32_t V = r.model->vocab();
    constexpr int kClients = 2, kRequests = 2, kMax = 16;
    std::vector<std::vector<int32_t>> prompts, want;
    for (int i = 0; i < kClients * kRequests; ++i) {
      prompts.push_back(i % 2 ? repeating(60, 5 + i, V, uint32_t(40 + i)) : prompt(24 + 3 * i, V, uint32_t(40 + i)));
      want.push_back(r.greedy(prompts.back(), kMax));
    }
    os::MapEnv env{{"TOLVEX_PARALLEL", "2"},
                   {"TOLVEX_DRAFTER", cs.drafter},
                   {"TOLVEX_SPEC_GAMMA", "4"},
                   {"TOLVEX_CONC_PREFILL_QUANTUM_MS", "0"}};
    if (*cs.rmax) env.set("TOLVEX_CONC_RMAX", cs.rmax);
    ASSERT_TRUE(r.start(env));
    std::vector<std::vector<std::vector<std::string>>> got(kClients);
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; ++i)
      ts.emplace_back([&, i] {
        LineClient c(r.server->port(), 120000);
        for (int k = 0; k < kRequests; ++k) {
          const int q = i * kRequests + k;
          c.send(gen_line(q, kMax, prompts[size_t(q)]));
          got[size_t(i)].push_back(c.reply());
        }
      });
    for (std::thread& t : ts) t.join();
    for (int i = 0; i < kClients; ++i)
      for (int k = 0; k < kRequests; ++k) {
        const int q = i * kRequests + k;
        SCOPED_TRACE("request " + std::to_string(q));
        const std::vector<std::string>& rep = got[size_t(i)][size_t(k)];
        EXPECT_EQ(tokens_of(rep, q), want[size_t(q)]);
        EXPECT_EQ(rep.back().rfind("D " + std::to_string(q) + " length ", 0), 0u) << rep.back();
      }
    EXPECT_GT(r.model->seq.spec_stats[0] + r.model->slots[1].spec_stats[0], 0) << "no speculative round ran";
    EXPECT_FALSE(r.model->ws_small_active);
  }
}

// Short greedy requests in the chain mode while the head's drafts do not pay
// on this machine (the record the model keeps says so): a request that would
// end before the next probe is served without the head (no prompt following,
// the n-gram driver) and counts its plain steps towards the probe; the request
// that reaches the probe takes the head and probes at once. Both replies are
// the offline greedy generation.
TEST(ServeRounds, ShortRequestsLeaveTheHeadAsideWhileItsDraftsDoNotPay) {
  Rig r;
  ASSERT_TRUE(r.model->mtp.on);
  auto k = std::make_shared<MachineCosts>();
  k->plain.add(5.0);
  k->plain.add(5.0);
  k->head_kept = true;
  k->head_switch.drafting = false;
  k->head_switch.probe_every = 16;
  k->head_switch.plain_left = 10;
  k->head_switch.last.measured = true;
  r.model->spec.machine_costs = k;
  const int32_t V = r.model->vocab();
  constexpr int kMax = 8;
  const std::vector<int32_t> pa = prompt(30, V, 71), pb = prompt(26, V, 72);
  const std::vector<int32_t> wa = r.greedy(pa, kMax), wb = r.greedy(pb, kMax);
  ASSERT_TRUE(r.start(os::MapEnv{{"TOLVEX_PARALLEL", "1"}, {"TOLVEX_DRAFTER", "chain"}}));
  LineClient c(r.server->port(), 120000);
  c.send(gen_line(1, kMax, pa));
  EXPECT_EQ(tokens_of(c.reply(), 1), wa);
  const std::string log_a = file_text(r.log);
  EXPECT_NE(log_a.find("serve: req 1: the head stands aside (its drafts have not paid; next probe in 3 plain steps)"),
            std::string::npos)
      << log_a;
  ASSERT_EQ(r.model->spec.machine_costs, k);
  EXPECT_EQ(k->head_switch.plain_left, 3);
  c.send(gen_line(2, kMax, pb));
  EXPECT_EQ(tokens_of(c.reply(), 2), wb);
  EXPECT_EQ(file_text(r.log).find("serve: req 2: the head stands aside"), std::string::npos);
  // The probing run kept its verdict: it probed in its first round.
  ASSERT_NE(r.model->spec.machine_costs, nullptr);
  EXPECT_EQ(r.model->spec.machine_costs->head_switch.probes, 1);
  EXPECT_GE(r.model->seq.spec_stats[0], 1) << "the head drafted no round";
}

// The chain drivers' gate (the n-gram drafter's pause and acceptance
// average) belongs to a request by the server's own serial, not by the
// client's GEN id, which clients reuse: a request with the id of the one
// before it on the same slot starts with a fresh gate, so its tokens never
// depend on the request before it.
TEST(ServeRounds, ReusedRequestIdStartsAFreshChainGate) {
  Rig r;
  ASSERT_TRUE(r.model->mtp.on);
  r.model->sw.run.spec_costs = false;  // the chain driver with the head in every request
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(40, V, 81);
  constexpr int kMax = 16;
  const std::vector<int32_t> want = r.greedy(p, kMax);
  ASSERT_TRUE(r.start(os::MapEnv{{"TOLVEX_PARALLEL", "1"}, {"TOLVEX_DRAFTER", "chain"}, {"TOLVEX_SPEC_GAMMA", "4"}}));
  LineClient c(r.server->port(), 120000);
  c.send(gen_line(1, kMax, p));
  EXPECT_EQ(tokens_of(c.reply(), 1), want);
  const int64_t first = r.model->seq.chain.req;
  EXPECT_GE(first, 0) << "the chain driver did not run";
  EXPECT_GT(r.model->seq.spec_stats[0], 0);
  // The gate the first request leaves, its drafter paused for long (as after
  // n-gram rounds that accepted nothing)...
  r.model->seq.chain.ngram_pause = 1000;
  r.model->seq.chain.ngram_ema = 0.0;
  r.model->seq.chain.ngram_rounds = 10;
  c.send(gen_line(1, kMax, p));  // the same id again
  EXPECT_EQ(tokens_of(c.reply(), 1), want);
  // ...is not the second request's: it started afresh.
  const ChainGate& g = r.model->seq.chain;
  EXPECT_NE(g.req, first);
  EXPECT_LT(g.ngram_pause, 1000 - kMax);
  EXPECT_LT(g.ngram_rounds, 10);
}
