// The server with several sequence slots over the miniature model, talked to
// through 127.0.0.1: greedy replies equal the offline greedy generation on
// the same model, a prompt that extends the previous one resumes from it,
// clients at once on several slots (with long prompts lending the device)
// get the replies of solo runs, a dry pool drops an idle slot, and the
// n-gram mode gives the greedy ids.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu_backend.h"
#include "line_client.h"
#include "model/gpu_model.h"
#include "server/rckpt.h"
#include "server/serve.h"
#include "server_fixture.h"
#include "../speculative/spec_fixture.h"
#include "../vision/vision_fixture.h"
#include "vision/stage.h"

using namespace tolvex;
using namespace tolvex::serve;
using namespace tolvex::testing_server;

namespace {

constexpr int kMaxctx = 512;
// How long a client waits for a reply line before the test fails: a missing
// reply fails the test instead of hanging it, and a machine loaded far past
// its cores may take minutes over a turn.
constexpr int kReplyMs = 300000;

// Paged KV with a pool for several sequences.
os::MapEnv model_env(int64_t pool_tokens) {
  return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", std::to_string(pool_tokens)}};
}

std::string gen_line(int64_t id, int max, const std::vector<int32_t>& prompt, const std::string& tail = "") {
  std::string s = "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(prompt.size());
  for (int32_t x : prompt) s += " " + std::to_string(x);
  return s + tail + "\n";
}

// One model, its engine adapter and a server on a port of the system's choice.
struct Rig {
  Quiet quiet;
  std::unique_ptr<GpuModel> model;
  std::unique_ptr<GpuEngine> eng;
  os::MapEnv env;
  FILE* log = std::tmpfile();
  std::unique_ptr<Server> server;
  std::thread loop;

  Rig(int64_t pool_tokens, bool graphs, const os::MapEnv& extra = {}, const std::vector<std::string>& names = {},
      bool agreeing_head = false, int maxctx = kMaxctx) {
    // In-memory checkpoints off unless a test turns them on.
    RckptCfg off;
    off.on = false;
    rckpt_configure(off);
    os::MapEnv me = model_env(pool_tokens);
    for (const std::string& k : names) me.set(k, extra.find(k.c_str()) ? extra.find(k.c_str()) : "");
    model = make_model(maxctx, me, agreeing_head);
    if (graphs) model->capture_decode_graphs();
    eng = std::make_unique<GpuEngine>(*model);
  }
  // The offline greedy generation on this model: n tokens after the prompt,
  // prefilled whole or, with a cut, as its first `cut` ids and then the rest.
  //
  // A prompt resumed at a cut (a segment ending there, or a snapshot taken
  // there) is the latter computation, and equals it bit for bit; it is not
  // the whole-prompt run. The rows after the cut go through other products
  // (a short rest through the multi-row GEMV with f32 activations, where a
  // long piece rounds them to bf16 for the GEMM), so the logits differ by
  // that rounding carried through the layers, and on this miniature model
  // the greedy ids of some prompts flip on it (the indexer's top-8 groups
  // and the top-10 of 16 experts have near ties).
  std::vector<int32_t> greedy(const std::vector<int32_t>& p, int n, int cut = 0) {
    return offline_greedy(*eng, p, n, cut);
  }
  bool start(os::MapEnv server_env, bool head = false, const std::function<void(Server&)>& tune = {}) {
    env = std::move(server_env);
    // The snapshot store only where a test gives it a folder.
    if (!env.find("TOLVEX_KVSNAP_DIR")) env.set("TOLVEX_KVSNAP", "0");
    ModelFacts f;
    f.model = model.get();
    f.mtp = head && model->mtp.on;
    server = std::make_unique<Server>(*eng, f, env, log);
    if (tune) tune(*server);
    if (server->open("127.0.0.1", 0) != 0) return false;
    loop = std::thread([this] { server->run(); });
    return true;
  }
  // Ends the server (its writer finishes the queued files); the model stays.
  void stop() {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
  }
  ~Rig() {
    stop();
    std::fclose(log);
  }
  std::string log_text() { return tolvex::testing_server::file_text(log); }
  // The log once it holds `text` (the server's lines are written by a thread
  // of its own), or as it is after 60 s.
  std::string log_with(const std::string& text) {
    std::string s = log_text();
    for (int i = 0; i < 2400 && s.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      s = log_text();
    }
    return s;
  }
  int port() const { return server->port(); }
};

// In-memory checkpoints on, saved at once (the server empties the store when
// it goes): up to 8 of them, of 16 tokens or more.
void checkpoints_on() {
  RckptCfg cfg;
  cfg.max = 8;
  cfg.min = 16;
  cfg.sync = true;
  rckpt_configure(cfg);
}

}  // namespace

// Greedy GEN replies (the default mode: n-gram drafts without a draft head,
// here never completing a verify round, so the short final line; then the
// plain loop) are the offline greedy generation; the next prompt of
// the connection that extends the sequence the slot holds resumes from it
// and gives the ids of a fresh run.
TEST(ServeSlots, GreedyExactAndPrefixReuse) {
  Rig r(4 * kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p1 = prompt(40, V, 3);
  const std::vector<int32_t> g1 = r.greedy(p1, 6);
  std::vector<int32_t> p2 = p1;
  p2.insert(p2.end(), g1.begin(), g1.begin() + 5);  // the delivered ids the slot ran
  p2.push_back(7);
  p2.push_back(1);
  const std::vector<int32_t> g2 = r.greedy(p2, 5);
  const std::vector<int32_t> g3 = r.greedy(p1, 3);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}}));
  EXPECT_NE(r.log_text().find("(maxctx 512, 2 slots)"), std::string::npos) << r.log_text();

  LineClient c(r.port(), kReplyMs);
  c.send("INFO\n");
  EXPECT_EQ(c.line(), "I 0 0 512 8 4 0 0 0 0 2 512 1 1 " + std::to_string(r.model->pool_pages * 256));
  c.send(gen_line(1, 6, p1));
  std::vector<std::string> rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 1), g1);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 1 length 40 6 [0-9.]+ [0-9.]+ 0 0 0 0 0"))) << rep.back();
  c.send(gen_line(2, 5, p2));
  rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 2), g2);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 47 5 [0-9.]+ [0-9.]+ 0 0 0 45 0"))) << rep.back();
  // The first prompt again: the held sequence is longer, so no reuse; the
  // other slot is empty and takes it.
  c.send(gen_line(3, 3, p1, " 0"));
  rep = c.reply();
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 3 length 40 3 [0-9.]+ [0-9.]+ 0 0 0 0 0"))) << rep.back();
  EXPECT_EQ(tokens_of(rep, 3), g3);
  EXPECT_NE(r.log_text().find("req 3 -> slot 1 (0 live tokens)"), std::string::npos) << r.log_text();
}

// Clients at once on three slots, with decode graphs per slot, long prompts
// that lend the device at every layer to the waiting requests, and shared
// prompt prefixes with checkpoints on: every reply is that of a solo run.
TEST(ServeSlots, ClientsAtOnceGetSoloReplies) {
  Rig r(6 * kMaxctx, true);
  // In-memory checkpoints on: prompts that share a prefix may resume from
  // another request's checkpoint, whichever order the requests run in.
  checkpoints_on();
  const int32_t V = r.model->vocab();
  constexpr int kClients = 5, kRequests = 2;
  std::vector<std::vector<int32_t>> prompts;
  std::vector<std::vector<int32_t>> want;
  for (int i = 0; i < kClients * kRequests; ++i) {
    const int len = i % 3 == 0 ? 120 : 5 + 7 * i;
    prompts.push_back(prompt(len, V, uint32_t(100 + i)));
    if (i % 3 == 2) {  // the first 100 ids of request i - 2's prompt, then its own
      std::vector<int32_t> p(prompts[size_t(i - 2)].begin(), prompts[size_t(i - 2)].begin() + 100);
      p.insert(p.end(), prompts.back().begin(), prompts.back().end());
      prompts.back() = p;
    }
    want.push_back(r.greedy(prompts.back(), 6 + i % 4));
  }
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "3"},
                       {"TOLVEX_CONC_RMAX", "8"},
                       {"TOLVEX_CONC_PREFILL_QUANTUM_MS", "0"},
                       {"TOLVEX_KVSNAP_MIN", "16"}}));
  std::vector<std::vector<std::vector<std::string>>> got(kClients);
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i)
    ts.emplace_back([&, i] {
      LineClient c(r.port(), kReplyMs);
      for (int k = 0; k < kRequests; ++k) {
        const int q = i * kRequests + k;
        // Plain loop and n-gram driver alternate.
        // The long prompts save a checkpoint at 100, which the prompts
        // sharing their first 100 ids may resume from.
        c.send(gen_line(q, 6 + q % 4, prompts[size_t(q)], std::string(q % 2 ? " 0" : "") + (q % 3 == 0 ? " SNAP 100" : "")));
        got[size_t(i)].push_back(c.reply());
      }
    });
  for (std::thread& t : ts) t.join();
  for (int i = 0; i < kClients; ++i)
    for (int k = 0; k < kRequests; ++k) {
      const int q = i * kRequests + k;
      SCOPED_TRACE("request " + std::to_string(q));
      ASSERT_EQ(got[size_t(i)].size(), size_t(kRequests));
      const std::vector<std::string>& rep = got[size_t(i)][size_t(k)];
      EXPECT_EQ(tokens_of(rep, q), want[size_t(q)]);
      EXPECT_EQ(rep.back().rfind("D " + std::to_string(q) + " length ", 0), 0u) << rep.back();
    }
  const std::string log = r.log_text();
  for (int s = 0; s < 3; ++s)
    EXPECT_NE(log.find("-> slot " + std::to_string(s)), std::string::npos) << "slot " << s << " never used";
  EXPECT_GE(r.model->conc_lends, 1) << "no long prefill lent the device";
  EXPECT_FALSE(r.model->ws_small_active);
}

// A pool of one sequence's pages on two slots: the second prompt needs the
// pages the idle first slot holds, which are dropped; its reply is exact.
// Then the n-gram mode gives the greedy ids and its long final line.
TEST(ServeSlots, PoolDryDropsIdleSlotAndNgramMode) {
  Rig r(kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> a = prompt(300, V, 21), b = prompt(290, V, 22);
  std::vector<int32_t> rep_prompt;
  for (int i = 0; i < 12; ++i)
    for (int32_t x : {5, 9, 2, 7}) rep_prompt.push_back(x % V);
  const std::vector<int32_t> ga = r.greedy(a, 4), gb = r.greedy(b, 4), gr = r.greedy(rep_prompt, 12);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}, {"TOLVEX_KV_RESERVE_DECODE", "0"}}));
  LineClient c(r.port(), kReplyMs);
  c.send(gen_line(1, 4, a));
  EXPECT_EQ(tokens_of(c.reply(), 1), ga);
  c.send(gen_line(2, 4, b));
  EXPECT_EQ(tokens_of(c.reply(), 2), gb);
  const std::string log = r.log_text();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[kvpage\] pool dry: dropped idle slot 0 \(303 tokens, 2 pages\))")))
      << log;

  c.send(gen_line(3, 12, rep_prompt, " NGRAM"));
  const std::vector<std::string> rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 3), gr);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 3 length 48 12 [0-9.]+ [0-9.]+ (0 0 0 0 0|3 [1-9][0-9]* [0-9]+ 0 [0-9]+)")))
      << rep.back();
}

// A pool of two pages on two slots. Two requests of one page each are
// admitted together; when the earlier one needs its second page, the later
// one is aborted for it (its reply ends with the error line) and the earlier
// one's reply is exact; an earlier request is never aborted for a later one. Then a request that cannot fit beside a running one
// is refused at admission.
TEST(ServeSlots, LaterRequestAbortedAndAdmissionRefused) {
  Rig r(kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> a = prompt(220, V, 31), b = prompt(220, V, 32), big = prompt(300, V, 33);
  const std::vector<int32_t> ga = r.greedy(a, 60);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}, {"TOLVEX_KV_RESERVE_DECODE", "0"}}));
  {
    LineClient ca(r.port(), kReplyMs), cb(r.port(), kReplyMs);
    ca.send(gen_line(1, 60, a, " 0"));
    ASSERT_EQ(ca.line().rfind("T 1 ", 0), 0u);
    cb.send(gen_line(2, 60, b, " 0"));
    std::vector<std::string> rb = cb.reply();
    std::vector<std::string> ra = ca.reply();
    ra.insert(ra.begin(), "T 1 " + std::to_string(ga[0]));
    EXPECT_EQ(tokens_of(ra, 1), ga);
    EXPECT_EQ(rb.back(), "D 2 error 220 0 0 0");
    EXPECT_LT(tokens_of(rb, 2).size(), size_t(60));
    // Normally the earlier request crosses its page first and the later one
    // is aborted for it; on a loaded machine the later one may instead find
    // the pool taken when it needs a page, and fails itself, or (the earlier
    // one's prefill slower still) find no room at admission.
    const std::string log = r.log_text();
    const bool aborted =
        log.find("[kvpage] pool dry: aborting the later request on slot 1 (1 pages) for slot 0") != std::string::npos &&
        log.find("serve: req 2 failed: aborted: KV pool needed by an earlier request") != std::string::npos;
    const bool exhausted =
        log.find("serve: req 2 failed: KV pool exhausted: concurrent contexts exceed the shared pool") !=
        std::string::npos;
    const bool refused = log.find("serve: req 2 failed: KV pool cannot fit it alongside the running request(s)") !=
                         std::string::npos;
    EXPECT_TRUE(aborted || exhausted || refused) << log;
  }
  LineClient ca(r.port(), kReplyMs), cb(r.port(), kReplyMs);
  ca.send(gen_line(3, 40, big, " 0"));
  ASSERT_EQ(ca.line().rfind("T 3 ", 0), 0u);
  cb.send(gen_line(4, 5, a, " 0"));
  EXPECT_EQ(cb.reply().back(), "D 4 error 220 0 0 0");
  EXPECT_EQ(ca.reply().back().rfind("D 3 length 300 40 ", 0), 0u);
  const std::string log = r.log_text();
  EXPECT_NE(log.find("req 4 rejected at admission: needs 1 pages (220 prompt tokens + 0 reserved decode), only 0 of 2 "
                     "pool pages available to it"),
            std::string::npos)
      << log;
  // The server answers on.
  cb.send(gen_line(5, 3, a, " 0"));
  EXPECT_EQ(tokens_of(cb.reply(), 5), std::vector<int32_t>(ga.begin(), ga.begin() + 3));
}

// In-memory checkpoints on the request path: a cut point and the end of the
// prompt are saved; a prompt on another slot that extends the cut resumes
// from it (its reply is exact); a checkpoint id in the plain loop saves the
// sequence up to and including it.
TEST(ServeSlots, CheckpointsAtCutsAndDecodeIds) {
  Rig r(4 * kMaxctx, false);
  checkpoints_on();
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(60, V, 41);
  std::vector<int32_t> q(p.begin(), p.begin() + 30);
  for (int32_t x : prompt(10, V, 42)) q.push_back(x);
  const std::vector<int32_t> gp = r.greedy(p, 4), gq = r.greedy(q, 3);
  const std::vector<int32_t> c = prompt(20, V, 43);
  const std::vector<int32_t> gc = r.greedy(c, 5);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}, {"TOLVEX_KVSNAP_MIN", "16"}}));
  LineClient a(r.port(), kReplyMs), b(r.port(), kReplyMs);
  a.send(gen_line(1, 4, p, " 0 SNAP 30 SNAP2 30 SNAPS 2 5 60"));
  EXPECT_EQ(tokens_of(a.reply(), 1), gp);
  ASSERT_EQ(rckpt_count(), 2u);  // the cut at 30 (once) and the whole prompt; 5 and 60 are out of range
  EXPECT_EQ(rckpt_entry(0).ids.size(), 30u);
  EXPECT_EQ(rckpt_entry(1).ids.size(), 60u);

  b.send(gen_line(2, 3, q, " 0"));
  std::vector<std::string> rep = b.reply();
  EXPECT_EQ(tokens_of(rep, 2), gq);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 40 3 [0-9.]+ [0-9.]+ 0 0 0 30 0"))) << rep.back();
  EXPECT_NE(r.log_text().find("rckpt: restored 30 tokens"), std::string::npos) << r.log_text();

  b.send(gen_line(3, 5, c, " 0 CKPT 1 " + std::to_string(gc[2])));
  EXPECT_EQ(tokens_of(b.reply(), 3), gc);
  EXPECT_NE(r.log_text().find("ckpt: saved 23 tokens (after token " + std::to_string(gc[2]) + ", req 3)"),
            std::string::npos)
      << r.log_text();
}

// Images through the vision tower: a GEN with MROPE and one VIMG frame gives
// the ids of the offline generation over the same staged image; a frame
// count that differs from the grid count is refused and the server answers on.
TEST(ServeSlots, ImagesThroughTheVisionTower) {
  tools::MiniOptions opt = testing_mini::mini_options();
  opt.hp.image_token = 1000;
  opt.hp.video_token = 1001;
  opt.seed = 91;
  testing_mini::MiniModel mm = testing_mini::open_mini("server-vision-" + std::to_string(::getpid()), opt);
  testing_mini::remove_at_exit(mm.files);
  Quiet quiet;
  GpuModel m(mm.store.get(), kMaxctx, opt.hp, model_env(2 * kMaxctx));
  load_vision(m, vtest::tiny_files().zrw);
  GpuEngine eng(m);
  std::vector<int32_t> p = prompt(5, 900, 51);
  p.insert(p.end(), 4, 1000);
  for (int32_t x : prompt(3, 900, 52)) p.push_back(x);
  const std::vector<float> patches = tools::mini_patches(16, 8);
  // Offline: positions, staged rows, prefill and greedy steps.
  ASSERT_TRUE(eng.build_mrope_positions(p, {{1, 4, 4}}));
  ASSERT_TRUE(stage_vision(m, p, {{1, 4, 4}}, {patches}, 0, os::MapEnv{}));
  std::vector<int32_t> want;
  int32_t t = eng.prefill(p.data(), int32_t(p.size()), 0, true, true);
  for (int i = 0; i < 5; ++i) {
    want.push_back(t);
    if (i < 4) t = eng.decode_step(t);
  }
  eng.reset_state();

  os::MapEnv env{{"TOLVEX_PARALLEL", "2"}};
  ModelFacts f;
  f.model = &m;
  f.vision = true;
  f.image_token = 1000;
  f.video_token = 1001;
  f.stage_images = [](GpuModel& mm2, const std::vector<int32_t>& pr, const std::vector<MropeTriple>& g,
                      const std::vector<std::vector<float>>& pt, int first) {
    return stage_vision(mm2, pr, g, pt, first, os::MapEnv{});
  };
  // The server's image identity is the staging's.
  EXPECT_EQ(image_hash({patches}, SIZE_MAX), vision_patch_hash({patches}));
  EXPECT_EQ(image_hash({patches}, 0), 0u);
  FILE* log = std::tmpfile();
  {
    Server server(eng, f, env, log);
    ASSERT_EQ(server.open("127.0.0.1", 0), 0);
    std::thread loop([&] { server.run(); });
    {
      LineClient c(server.port(), kReplyMs);
      std::string frame = image_frame(16);
      std::memcpy(frame.data() + 16, patches.data(), patches.size() * 4);
      c.send(gen_line(1, 5, p, " 0 MROPE 1 1 4 4 VIMG 1") + frame);
      EXPECT_EQ(tokens_of(c.reply(), 1), want);
      c.send(gen_line(2, 5, p, " 0 MROPE 2 1 4 4 1 4 4 VIMG 1") + frame);
      EXPECT_EQ(c.reply().back(), "D 2 error 12 0 0 0");
      c.send(gen_line(3, 5, p, " 0"));
      EXPECT_EQ(c.reply().back(), "D 3 error 12 0 0 0");  // placeholders without MROPE/VIMG
      c.send("PING\n");
      EXPECT_EQ(c.line(), "PONG");
    }
    server.stop();
    loop.join();
  }
  std::fclose(log);
}

// With the draft head loaded, the default mode runs the chain driver (n-gram
// drafts first, rounds drafted by the head otherwise) and TOLVEX_DRAFTER=mtp
// the head's driver: both reply with the offline greedy ids, also for a
// prompt that extends the previous one (the head stays level with the live
// sequence between requests). Every round drafts (TOLVEX_SPEC_COSTS=0): the
// switch would turn the miniature's random head off in the first request,
// and the second's probe would only glance.
TEST(ServeSlots, DraftHeadModesGiveGreedyIds) {
  const os::MapEnv costs_off{{"TOLVEX_SPEC_COSTS", "0"}};
  for (const char* drafter : {"chain", "mtp"}) {
    SCOPED_TRACE(drafter);
    Rig r(2 * kMaxctx, false, costs_off, {"TOLVEX_SPEC_COSTS"});
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    const std::vector<int32_t> a = prompt(40, V, 31);
    std::vector<int32_t> ab = a;
    const std::vector<int32_t> ga = r.greedy(a, 10);
    ab.insert(ab.end(), ga.begin(), ga.end());
    for (int32_t x : prompt(7, V, 32)) ab.push_back(x);
    const std::vector<int32_t> gab = r.greedy(ab, 10);
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}, {"TOLVEX_DRAFTER", drafter}}, true));
    LineClient c(r.port(), kReplyMs);
    c.send(gen_line(1, 10, a));
    EXPECT_EQ(tokens_of(c.reply(), 1), ga);
    c.send(gen_line(2, 10, ab));
    EXPECT_EQ(tokens_of(c.reply(), 2), gab);
    EXPECT_GT(r.model->seq.spec_stats[0] + r.model->slots[1].spec_stats[0], 0) << "no speculative round ran";
    // The request's end reports the drafts' acceptance under the driver's
    // name (logged right after the final line is sent).
    const std::regex line(std::string(R"(req 2 \| draft acceptance = [0-9.]+ \([0-9]+ accepted / [0-9]+ proposed\), mean len = [0-9.]+, drafter )") + drafter);
    std::string log = r.log_text();
    for (int i = 0; i < 200 && !std::regex_search(log, line); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      log = r.log_text();
    }
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
}

// While the head's drafts do not pay (a record kept from earlier requests
// says so), the request that takes the probe glances: the head drafts one
// token next to a plain step, and no round follows for a head that guesses
// nothing; the reply is the greedy ids. A request that ends before the next
// probe stands aside. The switch decides from fixed costs (those of the
// record), so no load moves a verdict.
TEST(ServeSlots, ProbeOfAHeadThatDoesNotPayGlances) {
  Rig r(2 * kMaxctx, false);
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(40, V, 61);
  const std::vector<int32_t> g = r.greedy(p, 20);
  r.model->spec.machine_costs = testing_spec::head_off_record();
  testing_spec::decide_from_fixed_costs(*r.model);
  ASSERT_TRUE(r.start({}, true));
  LineClient c(r.port(), kReplyMs);
  c.send(gen_line(1, 20, p));
  EXPECT_EQ(tokens_of(c.reply(), 1), g);
  EXPECT_EQ(r.model->seq.spec_stats[0], 0) << "drafting rounds";
  EXPECT_EQ(r.model->seq.spec_stats[5], 19) << "plain steps";
  const DraftSwitch& s = r.model->spec.machine_costs->head_switch;
  EXPECT_FALSE(s.drafting);
  EXPECT_EQ(s.probes, 2) << "at once and 16 plain steps later";
  const int32_t left = s.plain_left;
  c.send(gen_line(2, 5, p));
  EXPECT_EQ(tokens_of(c.reply(), 2), std::vector<int32_t>(g.begin(), g.begin() + 5));
  const std::string log = r.log_text();
  EXPECT_NE(log.find("req 2: the head stands aside"), std::string::npos) << log;
  EXPECT_EQ(r.model->spec.machine_costs->head_switch.plain_left, left - 4);
}

// A request the head stands aside for counts the decode steps it served
// towards the probe: all but the first of its tokens when it runs to its
// limit, and the step that gave the stop id too when one ends it early (not
// its limit). Cases in a table; the replies are the greedy ids.
TEST(ServeSlots, StandAsidesCountTheStepsTheyServed) {
  Rig r(2 * kMaxctx, false);
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  constexpr int kMax = 20;
  const std::vector<int32_t> p = prompt(40, V, 65);
  const std::vector<int32_t> g = r.greedy(p, kMax);
  // The first reply index whose id comes there first, past the fourth.
  size_t at = 4;
  while (at < g.size() && std::find(g.begin(), g.begin() + long(at), g[at]) != g.begin() + long(at)) ++at;
  ASSERT_LT(at, g.size());
  r.model->spec.machine_costs = testing_spec::head_off_record();
  r.model->spec.machine_costs->head_switch.probe_every = 256;
  r.model->spec.machine_costs->head_switch.plain_left = 200;
  testing_spec::decide_from_fixed_costs(*r.model);
  ASSERT_TRUE(r.start({}, true));
  LineClient c(r.port(), kReplyMs);
  const struct {
    const char* what;
    int32_t stop;  // -1: none
    std::vector<int32_t> reply;
    int steps;
  } cases[] = {
      {"to its limit", -1, g, kMax - 1},
      {"ended by a stop id", g[at], std::vector<int32_t>(g.begin(), g.begin() + long(at)), int(at)},
  };
  int64_t id = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const int32_t left = r.model->spec.machine_costs->head_switch.plain_left;
    std::string line = "GEN " + std::to_string(++id) + " " + std::to_string(kMax);
    line += t.stop < 0 ? " 0" : " 1 " + std::to_string(t.stop);
    line += " " + std::to_string(p.size());
    for (int32_t x : p) line += " " + std::to_string(x);
    c.send(line + "\n");
    EXPECT_EQ(tokens_of(c.reply(), id), t.reply);
    const std::string aside = "serve: req " + std::to_string(id) + ": the head stands aside";
    EXPECT_NE(r.log_with(aside).find(aside), std::string::npos);
    const MachineCosts& k = *r.model->spec.machine_costs;
    EXPECT_EQ(k.head_switch.plain_left, left - t.steps);
    EXPECT_EQ(k.aside_reserved, 0);
  }
}

namespace {

// The ids of a request's greedy generation at the given indices (past the
// first, the prefill's), as a CKPT option: the drivers stop before each
// occurrence and run again after it.
std::string ckpt_option(const std::vector<int32_t>& g, std::initializer_list<size_t> at) {
  std::string s = " CKPT " + std::to_string(at.size());
  for (size_t i : at) s += " " + std::to_string(g[i]);
  return s;
}

}  // namespace

// A request probes the head once where its drafts do not pay (a kept record
// says so): checkpoint ids stop its driver many times, and each run after one
// goes on with the request's switch instead of probing again (the first
// checkpoint id is the probe's own glance token). The probes counted on the
// kept switch are those of the same request without checkpoint ids, whose one
// run probes at once and then at its growing intervals. The n-gram drafter
// finds nothing to draft (it needs 64 ids that repeat), so every step is the
// head's switch's, which decides from fixed costs; the replies are the
// greedy ids.
TEST(ServeSlots, ARequestsProbeIsTakenOnceAcrossCheckpointIds) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(2 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  checkpoints_on();
  const int32_t V = r.model->vocab();
  constexpr int kMax = 100;
  const std::vector<int32_t> p = prompt(40, V, 63);
  const std::vector<int32_t> g = r.greedy(p, kMax);
  testing_spec::decide_from_fixed_costs(*r.model);
  ASSERT_TRUE(r.start({}, true));
  LineClient c(r.port(), kReplyMs);
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"no checkpoint ids", ""},
      {"checkpoint ids", ckpt_option(g, {1, 12, 27, 45, 60, 77, 90})},
  };
  int32_t probes[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    r.model->spec.machine_costs = testing_spec::head_off_record();
    const int64_t id = i + 1;
    c.send(gen_line(id, kMax, p, cases[i].tail));
    EXPECT_EQ(tokens_of(c.reply(), id), g);
    const DraftSwitch& s = r.model->spec.machine_costs->head_switch;
    EXPECT_FALSE(s.drafting);
    EXPECT_FALSE(r.model->spec.machine_costs->probe_pending);
    probes[i] = s.probes;
  }
  const std::string log = r.log_with("req 2 | decode eval");
  size_t stops = 0;
  for (size_t at = log.find("(after token "); at != std::string::npos; at = log.find("(after token ", at + 1))
    ++stops;
  EXPECT_GE(stops, 7u) << "the driver stopped before each checkpoint id, saved after it\n" << log;
  EXPECT_EQ(probes[0], 3) << "at once, then 16 and 32 plain steps later";
  EXPECT_EQ(probes[1], probes[0]);
}

// Requests begun while another holds the head's probe stand aside until it
// ends, short and long ones alike (the log says why), and the tokens they
// serve count towards the next probe: once the probing request has ended,
// the record's plain steps to the next probe are those it left alone, less
// theirs. Three slots, so that the others begin while the probing request
// runs; the switch decides from fixed costs; the replies are the greedy ids.
TEST(ServeSlots, RequestsBegunWhileAProbeIsHeldStandAside) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(6 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  constexpr int kProbing = 60;
  const std::vector<int32_t> pa = prompt(40, V, 64);
  const std::vector<int32_t> ga = r.greedy(pa, kProbing);
  struct Other {
    int max;
    std::vector<int32_t> p, g;
  };
  const struct {
    const char* what;
    std::vector<int> max;  // the requests begun meanwhile
  } cases[] = {
      {"short requests", {6, 10}},
      {"a request longer than a run's own wait", {kFirstProbeWithin + 11}},
  };
  std::vector<std::vector<Other>> others_of;
  uint32_t seed = 70;
  for (const auto& t : cases) {
    std::vector<Other> others;
    for (int n : t.max) {
      Other o{n, prompt(20, V, seed++), {}};
      o.g = r.greedy(o.p, n);
      others.push_back(o);
    }
    others_of.push_back(others);
  }
  testing_spec::decide_from_fixed_costs(*r.model);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "3"}}, true));
  // The probing request alone: the plain steps to its next probe and its probes.
  r.model->spec.machine_costs = testing_spec::head_off_record();
  int64_t id = 1;
  {
    LineClient c(r.port(), kReplyMs);
    c.send(gen_line(id, kProbing, pa));
    EXPECT_EQ(tokens_of(c.reply(), id), ga);
  }
  const int32_t alone_left = r.model->spec.machine_costs->head_switch.plain_left;
  const int32_t alone_probes = r.model->spec.machine_costs->head_switch.probes;
  ASSERT_GT(alone_left, 20);
  for (size_t c = 0; c < others_of.size(); ++c) {
    SCOPED_TRACE(cases[c].what);
    r.model->spec.machine_costs = testing_spec::head_off_record();
    const std::vector<Other>& others = others_of[c];
    int aside = 0;
    for (const Other& o : others) aside += o.max - 1;
    LineClient ca(r.port(), kReplyMs);
    const int64_t probing = ++id;
    ca.send(gen_line(probing, kProbing, pa));
    const std::string first = ca.line();
    ASSERT_EQ(first, "T " + std::to_string(probing) + " " + std::to_string(ga[0]));
    std::vector<std::thread> ts;
    std::vector<std::vector<int32_t>> got(others.size());
    const int64_t first_other = id + 1;
    for (size_t i = 0; i < others.size(); ++i) {
      ++id;
      ts.emplace_back([&, i, oid = id] {
        LineClient c(r.port(), kReplyMs);
        c.send(gen_line(oid, others[i].max, others[i].p));
        got[i] = tokens_of(c.reply(), oid);
      });
    }
    for (std::thread& th : ts) th.join();
    std::vector<std::string> rep = ca.reply();
    rep.insert(rep.begin(), first);
    EXPECT_EQ(tokens_of(rep, probing), ga);
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(got[i], others[i].g) << "request " << first_other + int64_t(i);
    for (int64_t o = first_other; o <= id; ++o) {
      const std::string aside = "serve: req " + std::to_string(o) +
                                ": the head stands aside (its drafts have not paid; a probe's verdict is pending)";
      const std::string log = r.log_with(aside);
      EXPECT_NE(log.find(aside), std::string::npos) << log;
    }
    const MachineCosts& k = *r.model->spec.machine_costs;
    EXPECT_FALSE(k.probe_pending);
    EXPECT_FALSE(k.head_switch.drafting);
    EXPECT_EQ(k.head_switch.probes, alone_probes) << "the probing request's alone";
    EXPECT_EQ(k.head_switch.plain_left, std::max(alone_left - aside, 0));
  }
}

namespace {

// A conversation over a connection of its own: each turn's prompt is the one
// before it, its whole reply and three new ids, so the slot's sequence (the
// prompt and the reply's ids the model ran) is a prefix the next turn
// continues. Turn t is request id + t, with `tail` after its prompt (" 0":
// mode 0).
struct Talk {
  LineClient c;
  std::vector<int32_t> p;  // the next turn's prompt
  int64_t id;
  uint32_t seed;  // of the ids each turn adds
  std::string tail;
  std::vector<std::vector<int32_t>> got;  // each turn's reply ids
  std::vector<std::string> finals;        // and its final line
  Talk(int port, std::vector<int32_t> first, int64_t id_, uint32_t seed_, std::string tail_ = "")
      : c(port, kReplyMs), p(std::move(first)), id(id_), seed(seed_), tail(std::move(tail_)) {}
  void send(int max) { c.send(gen_line(id + int64_t(got.size()), max, p, tail)); }
  // The reply to the turn sent last (its lines read so far in `head`).
  void take(int32_t vocab, std::vector<std::string> head = {}) {
    const int64_t rid = id + int64_t(got.size());
    const std::vector<std::string> rest = c.reply();
    head.insert(head.end(), rest.begin(), rest.end());
    got.push_back(tokens_of(head, rid));
    finals.push_back(head.back());
    p.insert(p.end(), got.back().begin(), got.back().end());
    for (int32_t x : prompt(3, vocab, seed + uint32_t(got.size()))) p.push_back(x);
  }
  void turn(int max, int32_t vocab) {
    send(max);
    take(vocab);
  }
};

// The drafting rounds a final line reports (0 in the short form).
int rounds_of(const std::string& final_line) {
  std::istringstream in(final_line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f.size() == 12 ? std::stoi(f[7]) : -1;
}

// The route lines of the log in order: for each request whose greedy chain
// run met the head's switch, 'a' when it stood aside before a probe was
// taken, 'p' when it stood aside while one was pending, 'P' when it took the
// probe; with the request's id.
std::vector<std::pair<char, int64_t>> route_lines(const std::string& log) {
  std::vector<std::pair<char, int64_t>> out;
  const std::regex line(R"(serve: req ([0-9]+): the head (stands aside \(its drafts have not paid; (next|a probe)|takes the probe))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const std::smatch& m = *it;
    const char kind = m[3].matched ? (m[3].str() == "next" ? 'a' : 'p') : 'P';
    out.push_back({kind, std::stoll(m[1].str())});
  }
  return out;
}

}  // namespace

// Chat traffic with the head's drafts not paying (the miniature's random
// head, a kept record whose probing interval has reached 256 plain steps):
// every turn of a conversation that the head stands aside for counts towards
// the probe, continued or not, so a probe comes within 256 plain tokens of
// serving; the turn that takes it is a continued one, whose head, behind the
// conversation, catches up first. One slot with conversations one after the
// other, and two slots with two at once. The switch decides from fixed costs
// (no load moves the probe); the replies are those of mode 0.
TEST(ServeSlots, ConversationsCountTowardsTheProbe) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  const struct {
    const char* what;
    int slots, conversations, turns;
  } cases[] = {
      {"one slot, four conversations in turn", 1, 4, 7},
      {"two slots, two conversations at once", 2, 2, 14},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(2 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.probe_every = 256;
    record->head_switch.plain_left = 256;
    r.model->spec.machine_costs = record;
    testing_spec::decide_from_fixed_costs(*r.model);
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", std::to_string(t.slots)}}, true));
    const auto first = [&](int i) { return prompt(30, V, 100 + uint32_t(i)); };
    const auto seed = [](int i) { return 200 + 50 * uint32_t(i); };
    // Mode 0 first: the reference replies (mode 0 leaves the switch alone).
    std::vector<std::vector<std::vector<int32_t>>> ref(size_t(t.conversations)), got(ref.size());
    for (int i = 0; i < t.conversations; ++i) {
      Talk c(r.port(), first(i), 10000 + 100 * i, seed(i), " 0");
      for (int n = 0; n < t.turns; ++n) c.turn(12, V);
      ref[size_t(i)] = c.got;
    }
    const auto converse = [&](int i) {
      Talk c(r.port(), first(i), 100 * (i + 1), seed(i));
      for (int n = 0; n < t.turns; ++n) c.turn(12, V);
      got[size_t(i)] = c.got;
    };
    if (t.slots == 1) {
      for (int i = 0; i < t.conversations; ++i) converse(i);
    } else {
      std::vector<std::thread> ts;
      for (int i = 0; i < t.conversations; ++i) ts.emplace_back(converse, i);
      for (std::thread& th : ts) th.join();
    }
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(got[i], ref[i]) << "conversation " << i;
    std::string log;
    for (int i = 0; i < t.conversations; ++i)
      log = r.log_with("req " + std::to_string(100 * (i + 1) + t.turns - 1) + " | decode eval");
    const std::vector<std::pair<char, int64_t>> routes = route_lines(log);
    EXPECT_EQ(routes.size(), size_t(t.conversations * t.turns)) << "every turn met the switch\n" << log;
    int served = 0;
    int64_t probing = -1;
    for (const auto& [kind, id] : routes) {
      if (kind == 'P') {
        probing = id;
        break;
      }
      EXPECT_EQ(kind, 'a') << "req " << id;
      served += 11;
    }
    ASSERT_GE(probing, 0) << "no probe in " << served << " plain tokens of serving\n" << log;
    EXPECT_LE(served, 256);
    EXPECT_GT(probing % 100, 0) << "the probing turn continues its conversation";
    const std::string caught = "serve: req " + std::to_string(probing) + ": the head catches up on the conversation";
    EXPECT_NE(log.find(caught), std::string::npos) << log;
    int probes = 0;
    for (const auto& route : routes) probes += route.first == 'P';
    EXPECT_EQ(probes, 1) << "the next probe lies 256 plain tokens on";
    const MachineCosts& k = *r.model->spec.machine_costs;
    EXPECT_FALSE(k.head_switch.drafting);
    EXPECT_FALSE(k.probe_pending);
    EXPECT_EQ(k.aside_reserved, 0);
  }
}

// Chat traffic with a head that agrees with the model (every draft it makes
// is accepted) and a kept record whose drafting is off: the conversations'
// first turns stand aside (the probe lies far on), so the head is behind
// each conversation. Once the probe is due, the next turn takes it, the head
// catches up on the conversation and drafts, and the probe turns drafting on;
// the turns after it draft, also those of a conversation whose turn began
// while the probe was pending (two slots) and stood aside then. The switch
// decides from fixed costs; the replies are those of mode 0.
TEST(ServeSlots, ConversationsDraftAgainOnceAProbeTurnsDraftingOn) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  const struct {
    const char* what;
    int slots;
  } cases[] = {
      {"one slot, one conversation", 1},
      {"two slots, the second conversation begun while the probe is pending", 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(2 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, true);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.probe_every = 256;
    record->head_switch.plain_left = 200;
    r.model->spec.machine_costs = record;
    testing_spec::decide_from_fixed_costs(*r.model);
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", std::to_string(t.slots)}}, true));
    // A: the conversation that takes the probe at its second turn (40
    // tokens, so that B's second turn begins while it runs); B: the other.
    const int n = t.slots;
    const int max_of[3] = {12, 40, 12};  // A's turns; B's are all of 12
    std::vector<std::vector<std::vector<int32_t>>> ref;
    for (int i = 0; i < n; ++i) {  // mode 0 first: the reference replies
      Talk c(r.port(), prompt(30, V, 300 + uint32_t(i)), 10000 + 100 * i, 400 + 50 * uint32_t(i), " 0");
      for (int turn = 0; turn < 3; ++turn) c.turn(i == 0 ? max_of[turn] : 12, V);
      ref.push_back(c.got);
    }
    std::vector<std::unique_ptr<Talk>> talks;
    for (int i = 0; i < n; ++i)
      talks.push_back(std::make_unique<Talk>(r.port(), prompt(30, V, 300 + uint32_t(i)), 100 * (i + 1),
                                             400 + 50 * uint32_t(i)));
    // First turns: the head stands aside.
    for (auto& k : talks) k->turn(12, V);
    // The probe falls due: A's second turn takes it; B's begins meanwhile.
    r.model->spec.machine_costs->head_switch.plain_left = 0;
    Talk& ta = *talks[0];
    ta.send(max_of[1]);
    const std::string first = ta.c.line();
    if (n == 2) talks[1]->turn(12, V);
    ta.take(V, {first});
    EXPECT_TRUE(r.model->spec.machine_costs->head_switch.drafting) << "the probe turned drafting on";
    // Third turns: every conversation drafts.
    for (auto& k : talks) k->turn(12, V);
    for (size_t i = 0; i < talks.size(); ++i) EXPECT_EQ(talks[i]->got, ref[i]) << "conversation " << i;
    const std::string log = r.log_with("req " + std::to_string(100 * talks.size() + 2) + " | decode eval");
    // A: stood aside, took the probe (catching up), drafted from then on.
    EXPECT_EQ(rounds_of(ta.finals[0]), 0) << ta.finals[0];
    EXPECT_GT(rounds_of(ta.finals[1]), 0) << "the probing turn drafted: " << ta.finals[1];
    EXPECT_GT(rounds_of(ta.finals[2]), 0) << "the turn after the probe drafted: " << ta.finals[2];
    EXPECT_NE(log.find("serve: req 101: the head takes the probe"), std::string::npos) << log;
    EXPECT_NE(log.find("serve: req 101: the head catches up on the conversation"), std::string::npos) << log;
    if (talks.size() == 2) {
      const Talk& tb = *talks[1];
      EXPECT_NE(log.find("serve: req 201: the head stands aside (its drafts have not paid; a probe's verdict is "
                         "pending)"),
                std::string::npos)
          << log;
      EXPECT_EQ(rounds_of(tb.finals[1]), 0) << tb.finals[1];
      EXPECT_GT(rounds_of(tb.finals[2]), 0) << "the turn after the probe drafted: " << tb.finals[2];
      EXPECT_NE(log.find("serve: req 202: the head catches up on the conversation"), std::string::npos) << log;
    }
    const MachineCosts& k = *r.model->spec.machine_costs;
    EXPECT_TRUE(k.head_switch.drafting);
    EXPECT_FALSE(k.probe_pending);
    EXPECT_EQ(k.aside_reserved, 0);
  }
}

namespace {

// The prompt rows each request computed, by request id, from the log's
// summary lines after `from`.
std::map<int64_t, int64_t> prompt_rows(const std::string& log, size_t from = 0) {
  std::map<int64_t, int64_t> out;
  const std::regex line(R"(req ([0-9]+) \| prompt eval = [0-9.]+ ms / ([0-9]+) tokens)");
  for (std::sregex_iterator it(log.begin() + std::min(from, log.size()), log.end(), line), end; it != end; ++it)
    out[std::stoll((*it)[1].str())] = std::stoll((*it)[2].str());
  return out;
}

}  // namespace

// Chat traffic through the head's switch: conversation A's turns stand aside
// (keeping the head's rows), take the probe, draft, and with a limit of 1
// cannot draft, while another client's fresh requests (B) come between its
// turns; on two slots, and on one, where B's requests take the slot and A
// resumes from its in-memory checkpoint. Every reply equals mode 0's for the
// same traffic, and every request computes as many prompt rows as in mode 0:
// the switch never computes a conversation again. The head catches up on
// exactly the rows of the turns it stood aside for, and only where they are
// kept (or their checkpoint carried them) and the catch-up is affordable. The
// switch decides from fixed costs.
TEST(ServeSlots, ConversationsAreNeverComputedAgain) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  const struct {
    const char* what;
    int slots;
    bool agreeing;
    float head_piece;                // a catch-up's piece in plain steps (its rows cost nothing)
    std::vector<int> a_max;          // A's turns' limits (B's are all 3)
    std::vector<std::string> lines;  // log lines that must be there
  } cases[] = {
      {"two slots: A's second turn takes the probe and catches up", 2, false, 0.0f, {12, 12, 12},
       {"serve: req 100: the head stands aside (its drafts have not paid; next probe in",
        "serve: req 101: the head takes the probe", "serve: req 101: the head catches up on the conversation (its "}},
      {"two slots: the catch-up costs more than the budget holds, A's turn scores the head instead", 2, false,
       1000.0f, {12, 12, 12},
       {"serve: req 101: the head takes the probe on 29 of its 40 kept rows (", "guesses were the model's tokens; "
        "drafting stays off;"}},
      // A's sequence leaves the slot for B's: A's next turn resumes from the
      // checkpoint after its prompt, which carries the head's kept rows.
      {"one slot: A resumes from a checkpoint that kept the head's rows", 1, false, 0.0f, {12, 12, 12},
       {"serve: req 101: the head takes the probe",
        "serve: req 101: the head catches up on the conversation (its 29 kept rows ingested; nothing computed "
        "again)"}},
      {"two slots, a head that agrees: drafting turns on; a limit of 1 keeps the rows for the next turn", 2, true,
       0.0f, {12, 12, 1, 12},
       {"serve: req 101: the head catches up on the conversation (its ",
        "serve: req 102: the head stands aside (the turn's limit leaves no drafting round)",
        "serve: req 103: the head catches up on the conversation (its "}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, t.agreeing);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    FixedRoundCosts f = testing_spec::test_round_costs();
    f.head_piece = t.head_piece;
    testing_spec::decide_from_fixed_costs(*r.model, f);
    checkpoints_on();
    struct Served {
      std::vector<std::vector<int32_t>> a, b;
      std::map<int64_t, int64_t> rows;
      std::vector<std::string> a_finals;
    };
    // The traffic: A's turn n, then B's request n (20 fresh ids, a limit of 3).
    auto serve = [&](const std::string& tail) {
      Served out;
      const size_t from = r.log_text().size();
      EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", std::to_string(t.slots)}}, true));
      Talk a(r.port(), prompt(30, V, 500), 100, 600, tail);
      LineClient b(r.port(), kReplyMs);
      for (size_t n = 0; n < t.a_max.size(); ++n) {
        a.turn(t.a_max[n], V);
        const int64_t bid = 200 + int64_t(n);
        b.send(gen_line(bid, 3, prompt(20, V, 700 + uint32_t(n)), tail));
        out.b.push_back(tokens_of(b.reply(), bid));
      }
      out.a = a.got;
      out.a_finals = a.finals;
      r.log_with("req " + std::to_string(200 + t.a_max.size() - 1) + " | decode eval");
      r.stop();
      out.rows = prompt_rows(r.log_text(), from);
      return out;
    };
    const Served plain = serve(" 0");
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.probe_every = 256;
    record->head_switch.plain_left = 15;  // due during A's second turn: 11 of A's and 2 of B's first go first
    r.model->spec.machine_costs = record;
    const size_t from = r.log_text().size();
    const Served got = serve("");
    const std::string log = r.log_text().substr(from);
    EXPECT_EQ(got.a, plain.a);
    EXPECT_EQ(got.b, plain.b);
    EXPECT_EQ(got.rows, plain.rows) << "the prompt rows each request computed\n" << log;
    EXPECT_EQ(got.rows.size(), 2 * t.a_max.size());
    for (const std::string& l : t.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    // Each catch-up takes exactly the rows of the turns of A the head stood
    // aside for since it was last level: the positions those turns computed
    // (their prompt rows and a decode step for each token after the first),
    // less the last position of a sequence that started aside, whose row
    // waits for the next turn's first id.
    std::map<int64_t, int64_t> sent;
    const std::regex decoded(R"(req ([0-9]+) \| decode eval = [0-9.]+ ms / ([0-9]+) tokens)");
    for (std::sregex_iterator it(log.begin(), log.end(), decoded), end; it != end; ++it)
      sent[std::stoll((*it)[1].str())] = std::stoll((*it)[2].str());
    const std::regex caught(R"(serve: req (10[0-9]): the head catches up on the conversation \(its ([0-9]+) kept rows)");
    // (With one slot, A's turns resume from checkpoints: their rows are the
    // checkpoint's, a line above says how many.)
    for (std::sregex_iterator it(log.begin(), log.end(), caught), end; t.slots > 1 && it != end; ++it) {
      const int64_t id = std::stoll((*it)[1].str());
      int64_t aside_rows = 0;
      int64_t e = id - 1;
      for (; e >= 100; --e) {
        const std::string took = "serve: req " + std::to_string(e) + ": the head ";
        const size_t at = log.find(took);
        ASSERT_NE(at, std::string::npos);
        if (log.compare(at + took.size(), 11, "stands asid") != 0) break;
        aside_rows += got.rows.at(e) + std::max<int64_t>(sent[e] - 1, 0);
      }
      if (e < 100) aside_rows -= 1;
      EXPECT_EQ(std::stoll((*it)[2].str()), aside_rows) << "req " << id << "\n" << log;
    }
    if (t.agreeing) {
      EXPECT_TRUE(r.model->spec.machine_costs->head_switch.drafting);
      EXPECT_GT(rounds_of(got.a_finals[1]), 0) << got.a_finals[1];
      EXPECT_GT(rounds_of(got.a_finals[3]), 0) << got.a_finals[3];
    }
    const MachineCosts& k = *r.model->spec.machine_costs;
    EXPECT_FALSE(k.probe_pending);
    EXPECT_EQ(k.aside_reserved, 0);
  }
}

// A turn the head stands aside for that stops at its CKPT ids (the n-gram
// driver run again after each, the id between them a plain step) keeps the
// head's row of every position it computes: the next turn takes the probe
// and catches the head up on exactly those positions, and replies and prompt
// rows are mode 0's. The switch decides from fixed costs.
TEST(ServeSlots, AStandAsideStoppedAtCheckpointIdsKeepsEveryRow) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  FixedRoundCosts f = testing_spec::test_round_costs();
  f.head_row = 0.0f;
  testing_spec::decide_from_fixed_costs(*r.model, f);
  checkpoints_on();
  // The first turn's reply, to place its CKPT ids.
  std::vector<int32_t> first;
  {
    EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}}, true));
    Talk a(r.port(), prompt(30, V, 910), 100, 920, " 0");
    a.turn(24, V);
    first = a.got[0];
    r.stop();
  }
  const std::string ckpt = ckpt_option(first, {4, 11});
  auto serve = [&](const std::string& mode, std::vector<std::vector<int32_t>>& got) {
    const size_t from = r.log_text().size();
    EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}}, true));
    Talk a(r.port(), prompt(30, V, 910), 100, 920, ckpt + mode);
    a.turn(24, V);
    a.tail = mode;
    a.turn(12, V);
    got = a.got;
    r.log_with("req 101 | decode eval");
    r.stop();
    return r.log_text().substr(from);
  };
  std::vector<std::vector<int32_t>> plain, got;
  const std::string plain_log = serve(" 0", plain);
  std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
  record->head_switch.probe_every = 256;
  record->head_switch.plain_left = 30;  // beyond the first turn, due in the second
  r.model->spec.machine_costs = record;
  const std::string log = serve("", got);
  EXPECT_EQ(got, plain);
  EXPECT_EQ(prompt_rows(log), prompt_rows(plain_log)) << log;
  EXPECT_NE(log.find("serve: req 100: the head stands aside (its drafts have not paid; next probe in"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(after token " + std::to_string(first[4]) + ", req 100)"), std::string::npos) << log;
  EXPECT_NE(log.find("(after token " + std::to_string(first[11]) + ", req 100)"), std::string::npos) << log;
  EXPECT_NE(log.find("serve: req 101: the head takes the probe"), std::string::npos) << log;
  // The fresh first turn's positions but its last: its 30 prompt rows and a
  // step for each of its 23 tokens after the first.
  EXPECT_NE(log.find("serve: req 101: the head catches up on the conversation (its " + std::to_string(30 + 23 - 1) +
                     " kept rows"),
            std::string::npos)
      << log;
}

// The checkpoints a log says were saved at CKPT ids (size, id, request) and
// the sizes of the checkpoints restored, in order.
std::vector<std::string> ckpt_lines(const std::string& log) {
  std::vector<std::string> out;
  const std::regex line(
      R"((ckpt: saved [0-9]+ tokens \((before|after) token [0-9]+, req [0-9]+\))|(rckpt: restored [0-9]+ tokens))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.push_back((*it)[0].str());
  return out;
}

// A conversation with CKPT ids on one slot, another client's requests taking
// the slot between its turns, so that each turn resumes from the
// conversation's checkpoints: whatever runs its turns in the default mode (a
// driver that stops before each CKPT id: the n-gram driver of a stand-aside,
// the chain driver drafting with the head) saves each checkpoint where mode
// 0's plain loop does, after the id, so the turns resume from the same
// positions and every reply equals mode 0's. The switch decides from fixed
// costs.
TEST(ServeSlots, ACheckpointAtACkptIdSitsWhereMode0PutsIt) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  const struct {
    const char* what;
    bool drafting;  // the head's switch: drafting on (the chain driver with the head), else standing aside
  } cases[] = {
      {"standing aside: the n-gram driver", false},
      {"drafting: the chain driver with the head", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    FixedRoundCosts f = testing_spec::test_round_costs();
    f.head_row = 0.0f;
    testing_spec::decide_from_fixed_costs(*r.model, f);
    checkpoints_on();
    // The first turn's reply, to place the CKPT ids.
    std::vector<int32_t> first;
    {
      EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
      Talk a(r.port(), prompt(30, V, 930), 100, 940, " 0");
      a.turn(24, V);
      first = a.got[0];
      r.stop();
    }
    const std::string ckpt = ckpt_option(first, {3, 9, 16});
    struct Served {
      std::vector<std::vector<int32_t>> a, b;
      std::string log;
    };
    auto serve = [&](const std::string& mode) {
      Served out;
      const size_t from = r.log_text().size();
      EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
      Talk a(r.port(), prompt(30, V, 930), 100, 940, ckpt + mode);
      LineClient b(r.port(), kReplyMs);
      for (int n = 0; n < 3; ++n) {
        a.turn(24, V);
        b.send(gen_line(200 + n, 3, prompt(20, V, 950 + uint32_t(n)), " 0"));
        out.b.push_back(tokens_of(b.reply(), 200 + n));
      }
      out.a = a.got;
      r.log_with("req 202 | decode eval");
      r.stop();
      out.log = r.log_text().substr(from);
      return out;
    };
    const Served plain = serve(" 0");
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.drafting = t.drafting;
    record->head_switch.probe_every = 1 << 20;
    record->head_switch.plain_left = 1 << 20;
    r.model->spec.machine_costs = record;
    const Served got = serve("");
    EXPECT_EQ(got.a, plain.a);
    EXPECT_EQ(got.b, plain.b);
    const std::vector<std::string> saved = ckpt_lines(plain.log);
    EXPECT_EQ(ckpt_lines(got.log), saved) << got.log;
    auto count = [&](char first) {
      return std::count_if(saved.begin(), saved.end(), [&](const std::string& l) { return l[0] == first; });
    };
    EXPECT_GE(count('c'), 3) << "checkpoints saved at CKPT ids\n" << plain.log;
    EXPECT_GE(count('r'), 2) << "turns resumed from checkpoints\n" << plain.log;
    EXPECT_EQ(prompt_rows(got.log), prompt_rows(plain.log)) << got.log;
    // The first turn's route: the head drafts (its later turns may stand
    // aside once the run found its drafts do not pay), or stands aside.
    EXPECT_EQ(got.log.find("serve: req 100: the head stands aside") == std::string::npos, t.drafting) << got.log;
  }
}

// A sampled conversation whose turns stop at CKPT ids: each stop ends the
// driver's run, a plain step draws the id's successor and a new run goes on
// from the switch the run before it left (kept by the history it ended on)
// instead of learning it again: with a head whose drafts do not pay, the
// turns draft no more rounds than without the ids (the first turn's until
// its rounds are judged, then a probe's at most), and with a head that
// agrees, every turn drafts. The tokens are a function of the conversation,
// its seeds and its ids alone: a fresh server gives the same. One slot,
// another client's request between the turns, so each turn resumes from the
// conversation's checkpoint; the switch decides from fixed costs.
TEST(ServeSlots, SampledTurnsStoppedAtCheckpointIds) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  const char* tail = " SAMPLE 0.7 40 0.95 0 7";
  for (const bool agreeing : {false, true}) {
    SCOPED_TRACE(agreeing ? "a head that agrees" : "a head whose drafts do not pay");
    Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, agreeing);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    testing_spec::decide_from_fixed_costs(*r.model);
    checkpoints_on();
    struct Served {
      std::vector<std::vector<int32_t>> got;
      std::vector<int> rounds;
      std::string log;
    };
    auto serve = [&](const std::string& ckpt) {
      Served out;
      const size_t from = r.log_text().size();
      EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
      Talk a(r.port(), prompt(30, V, 960), 100, 970, std::string(tail) + ckpt);
      LineClient b(r.port(), kReplyMs);
      for (int n = 0; n < 3; ++n) {
        a.turn(24, V);
        b.send(gen_line(200 + n, 3, prompt(20, V, 980 + uint32_t(n)), " 0"));
        tokens_of(b.reply(), 200 + n);
      }
      out.log = r.log_with("req 202 | decode eval").substr(from);
      r.stop();
      out.got = a.got;
      for (const std::string& f : a.finals) out.rounds.push_back(rounds_of(f));
      return out;
    };
    const Served plain = serve("");
    ASSERT_EQ(plain.got.size(), 3u);
    const std::string ckpt = ckpt_option(plain.got[0], {3, 7, 12});
    const Served got = serve(ckpt);
    EXPECT_EQ(serve(ckpt).got, got.got) << "on a fresh server";
    // The first id comes where it came without the ids (the tokens before
    // it are the same); the ones after it may not, as the draws after a stop
    // are a plain step's.
    EXPECT_NE(got.log.find("ckpt: saved 34 tokens (after token " + std::to_string(plain.got[0][3]) + ", req 100)"),
              std::string::npos)
        << got.log;
    const std::vector<std::string> lines = ckpt_lines(got.log);
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 'r'; }), 2)
        << "turns resumed from checkpoints\n" << got.log;
    int with = 0, without = 0;
    for (size_t n = 0; n < 3; ++n) {
      with += got.rounds[n];
      without += plain.rounds[n];
      if (agreeing) {
        EXPECT_GT(got.rounds[n], 0) << "turn " << n;
      }
    }
    if (!agreeing) {
      EXPECT_LE(with, without + 1) << "each run after a stop goes on from the switch";
    }
  }
}

// A long request served without the head (it began while another held the
// probe, so its whole limit is reserved towards the next one) beside short
// turns on the other slot: its reservation brings the probe due once, the
// probe taken then ends the reservation, and the turns after it stand aside
// until 256 more plain tokens have been served: one probe per 256 plain
// tokens of serving, not one a turn. The switch decides from fixed costs.
TEST(ServeSlots, ALongStandAsideBringsTheProbeDueOnce) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  testing_spec::decide_from_fixed_costs(*r.model);
  std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
  record->head_switch.probe_every = 256;
  record->head_switch.plain_left = 0;
  r.model->spec.machine_costs = record;
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}}, true));
  constexpr int kLong = 400;
  // C takes the probe; L begins while C holds it.
  Talk c(r.port(), prompt(30, V, 800), 100, 900);
  c.send(40);
  const std::string c_first = c.c.line();
  LineClient l(r.port(), kReplyMs);
  l.send(gen_line(1, kLong, prompt(30, V, 801)));
  const std::string l_first = l.line();
  ASSERT_EQ(l_first.rfind("T 1 ", 0), 0u) << l_first;
  c.take(V, {c_first});
  // Short turns of C's conversation while L goes on.
  std::atomic<bool> l_done{false};
  std::vector<std::string> l_reply;
  std::thread lt([&] {
    l_reply = l.reply();
    l_done = true;
  });
  int turns = 0;
  while (!l_done && turns < 60) {
    c.turn(12, V);
    ++turns;
  }
  lt.join();
  l_reply.insert(l_reply.begin(), l_first);
  EXPECT_EQ(tokens_of(l_reply, 1).size(), size_t(kLong));
  const std::string log = r.log_with("req " + std::to_string(100 + turns) + " | decode eval");
  ASSERT_NE(log.find("serve: req 100: the head takes the probe"), std::string::npos) << log;
  ASSERT_NE(log.find("serve: req 1: the head stands aside (its drafts have not paid; a probe's verdict is pending)"),
            std::string::npos)
      << log;
  // The short turns that began before L ended, and their probes.
  const size_t l_end = log.find("req 1 | decode eval");
  ASSERT_NE(l_end, std::string::npos);
  int during = 0, probes = 0;
  for (const auto& [kind, id] : route_lines(log)) {
    if (id <= 100) continue;
    const size_t at = log.find("serve: req " + std::to_string(id) + ": the head");
    if (at < l_end) ++during;
    probes += kind == 'P';
  }
  if (during == 0) GTEST_SKIP() << "no short turn began while the long request ran (a machine too loaded to interleave them)";
  // Plain tokens served after C's probe: L's and the short turns'.
  const int plain = (kLong - 1) + 11 * turns;
  EXPECT_LE(probes, 1 + plain / 256 + 1) << turns << " short turns, " << during << " of them beside L\n" << log;
  const MachineCosts& k = *r.model->spec.machine_costs;
  EXPECT_FALSE(k.probe_pending);
  EXPECT_EQ(k.aside_reserved, 0);
}

// A cancel while a prompt is prefilled stops the prefill between its pieces
// (16 rows here): the slot keeps the rows computed, and the prompt sent again
// continues from them with the ids of that computation.
TEST(ServeSlots, ACancelStopsThePromptBetweenItsPieces) {
  Rig r(2 * kMaxctx, false, os::MapEnv{{"TOLVEX_PREFILL_CHUNK", "16"}}, {"TOLVEX_PREFILL_CHUNK"});
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(200, V, 1234);
  const std::vector<int32_t> want = r.greedy(p, 6, 16);
  ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}));
  LineClient c(r.port(), kReplyMs);
  // The cancel goes out while the first piece runs; that piece completes.
  bool sent = false;
  auto progress = r.model->hooks.progress_hook;
  r.model->hooks.progress_hook = [&](GpuModel& m, int P, int layers) {
    if (!sent) {
      sent = true;
      c.send("X 7\n");
      for (int i = 0; i < 6000 && !(m.seq.stop_prefill && m.seq.stop_prefill->load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (progress) progress(m, P, layers);
  };
  c.send(gen_line(7, 6, p));
  const std::vector<std::string> rep = c.reply();
  EXPECT_TRUE(tokens_of(rep, 7).empty());
  EXPECT_EQ(rep.back().rfind("D 7", 0), 0u) << rep.back();
  const std::string log = r.log_with("prompt processing stopped");
  EXPECT_NE(log.find("serve: req 7: prompt processing stopped after 16 of 200 tokens (cancelled)"), std::string::npos)
      << log;
  r.model->hooks.progress_hook = progress;
  c.send(gen_line(8, 6, p));
  EXPECT_EQ(tokens_of(c.reply(), 8), want);
  const std::string after = r.log_with("req 8 | decode eval");
  EXPECT_NE(after.find("req 8 | prompt eval = "), std::string::npos);
  EXPECT_EQ(prompt_rows(after)[8], 200 - 16) << after;
}

// At the default piece size (no TOLVEX_PREFILL_CHUNK) a prompt the server
// runs reads a cancel or a client gone between the layers of its long pieces
// as well as between its pieces: a stop raised inside a piece undoes that
// piece (the sequence is what the pieces before it left) and waits for no
// further layer; one raised after a piece's last layer keeps the piece. The
// slot keeps exactly the ids computed, with the draft head level with them
// (drafting, or standing aside with its rows kept), and the same prompt sent
// again computes only the rest and gives the ids of the computation that was
// never stopped, on another connection here. The summary counts the ids
// computed. The test sets the piece (kPiece rows: a prompt of three pieces,
// the last one short) where the miniature's default piece would hold the
// whole prompt.
TEST(ServeSlots, AStopDuringALongPromptComesWithinOneLayer) {
  constexpr int kCtx = 3 * kStopPieceRows;
  constexpr int kPiece = kStopPieceRows + 88;
  constexpr int kLen = 2 * kPiece + 100;
  const struct {
    const char* what;
    bool gone;          // the client goes away instead of cancelling
    const char* mode;   // the requests' mode word
    int piece;          // the piece the stop is raised in (0: the first)
    int layer;          // after how many of its layers
    int kept;           // the ids the slot keeps
    int64_t behind;     // the head's rows behind the sequence after the stop (-2: no head)
  } cases[] = {
      {"a cancel after the first layer of the first piece, mode 0", false, " 0", 0, 1, 0, -2},
      {"a client gone inside the second piece, the head drafting (mode 1)", true, " 1", 1, 2, kPiece, 0},
      {"a cancel inside the second piece, the head standing aside and keeping its rows", false, "", 1, 1, kPiece,
       kPiece - 1},
      {"a cancel after the first piece's last layer, the head drafting", false, " 1", 0, -1, kPiece, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(2 * kCtx, false, {}, {}, false, kCtx);
    ASSERT_EQ(r.model->maxbatch, kCtx) << "one piece the whole context outside the server";
    ASSERT_EQ(r.model->stop_piece, std::min(kCtx, kStopPieceRows * r.model->hp.n_layers));
    r.model->stop_piece = kPiece;
    const int layers = r.model->hp.n_layers;
    const int32_t V = r.model->vocab();
    const std::vector<int32_t> p = prompt(kLen, V, 4321);
    testing_spec::decide_from_fixed_costs(*r.model);
    r.model->spec.machine_costs = testing_spec::head_off_record();
    r.model->spec.machine_costs->head_switch.plain_left = 1000;  // no probe: the default mode stands aside
    // Two slots, so that the slot's ids serve another connection's request
    // (one slot carries no prefix across connections).
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}}, t.behind != -2));
    // The computation never stopped, on a sequence of its own.
    std::vector<int32_t> want;
    {
      LineClient w(r.port(), kReplyMs);
      w.send(gen_line(5, 6, p, t.mode));
      want = tokens_of(w.reply(), 5);
      ASSERT_EQ(want.size(), 6u);
    }
    auto c = std::make_unique<LineClient>(r.port(), kReplyMs);
    bool raised = false;
    int piece = -1, layers_after = 0;
    const int at = t.layer < 0 ? layers : t.layer;
    auto progress = r.model->hooks.progress_hook;
    r.model->hooks.progress_hook = [&](GpuModel& m, int P, int done) {
      if (m.seq.prog_req == 7) {
        if (done == 1) ++piece;
        if (raised) ++layers_after;
        if (!raised && piece == t.piece && done == at) {
          raised = true;
          if (t.gone)
            c->close();
          else
            c->send("X 7\n");
          for (int i = 0; i < 6000 && !(m.seq.stop_prefill && m.seq.stop_prefill->load()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (progress) progress(m, P, done);
    };
    c->send(gen_line(7, 6, p, t.mode));
    if (!t.gone) {
      const std::vector<std::string> rep = c->reply();
      EXPECT_TRUE(tokens_of(rep, 7).empty());
    }
    const std::string log = r.log_with("req 7 | decode eval");
    r.model->hooks.progress_hook = progress;
    EXPECT_TRUE(raised);
    EXPECT_EQ(layers_after, 0) << "no layer ran after the stop";
    EXPECT_NE(log.find("serve: req 7: prompt processing stopped after " + std::to_string(t.kept) + " of " +
                       std::to_string(kLen) + " tokens (cancelled)"),
              std::string::npos)
        << log;
    EXPECT_EQ(prompt_rows(log)[7], t.kept) << log;
    EXPECT_EQ(r.model->seq.pos, t.kept);
    EXPECT_EQ(r.model->seq.history.size(), size_t(t.kept));
    if (t.behind != -2) {
      EXPECT_EQ(r.model->mtp_rows_behind(), t.behind);
    }
    LineClient again(r.port(), kReplyMs);
    again.send(gen_line(8, 6, p, t.mode));
    EXPECT_EQ(tokens_of(again.reply(), 8), want);
    const std::string after = r.log_with("req 8 | decode eval");
    EXPECT_EQ(prompt_rows(after)[8], kLen - t.kept) << after;
    EXPECT_EQ(after.find("rows of the conversation it missed are not kept"), std::string::npos) << after;
  }
}

// The sequence record whose history begins with `prefix`: the live one or a
// slot's sleeping one (null when none).
const SeqState* seq_with(const GpuModel& m, const std::vector<int32_t>& prefix) {
  auto holds = [&](const SeqState& q) {
    return q.history.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), q.history.begin());
  };
  if (holds(m.seq)) return &m.seq;
  for (const SlotState& q : m.slots)
    if (holds(q)) return &q;
  return nullptr;
}

// A conversation's turn that catches the head up on more rows than a prefill
// piece holds runs the catch-up in pieces of kStopPieceRows and offers the
// turn to the others between them: another client's prompt of three pieces,
// waiting for the turn when the catch-up begins, runs its pieces between the
// catch-up's (the conversation's record, seen from inside that prompt's
// second piece, has its head part way). A cancel raised there stops the
// catch-up before its next piece: the rows left stay kept, and none of the
// turn's prompt is computed. The switch decides from fixed costs that make
// the catch-up free, so the probe catches up; lending is off, so the turn
// passes only between pieces.
TEST(ServeSlots, ACatchUpGivesTheTurnBetweenItsPiecesAndStopsOnACancel) {
  constexpr int kCtx = 4 * kStopPieceRows;
  constexpr int kFirst = 2 * kStopPieceRows + 76;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "a cancel during the catch-up" : "the catch-up runs to its end");
    const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
    Rig r(2 * kCtx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, false, kCtx);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    FixedRoundCosts f = testing_spec::test_round_costs();
    f.head_row = 0.0f;
    testing_spec::decide_from_fixed_costs(*r.model, f);
    r.model->spec.machine_costs = testing_spec::head_off_record();
    r.model->spec.machine_costs->head_switch.probe_every = 1 << 20;
    r.model->spec.machine_costs->head_switch.plain_left = 10;  // the first turn stands aside, the second probes
    // B's prompt in pieces of the catch-up's size (the miniature's default
    // piece would hold it whole).
    r.model->stop_piece = kStopPieceRows;
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "2"}, {"TOLVEX_CONC_PREFILL", "0"}}, true));
    Talk a(r.port(), prompt(kFirst, V, 2024), 100, 2025);
    a.turn(4, V);
    const std::vector<int32_t> first(a.p.begin(), a.p.begin() + kFirst);
    const int64_t kept = kFirst + 3 - 1;  // the first turn's positions but the last
    // B's prompt: at its first piece the conversation's turn is sent and
    // waits for the turn; at its later pieces the conversation's record is
    // looked at, and the cancel raised.
    const std::vector<int32_t> pb = prompt(kCtx - 2 * kStopPieceRows + 300, V, 77);
    std::vector<int32_t> heads;  // the conversation head's position at B's pieces after the first
    int pieces = 0;
    bool cancelled = false;
    auto progress = r.model->hooks.progress_hook;
    r.model->hooks.progress_hook = [&](GpuModel& m, int P, int layers) {
      if (m.seq.prog_req == 7 && layers == 1 && pieces++ == 0) {
        a.send(12);
        for (int i = 0; i < 6000 && !(m.hooks.waiting_hook && m.hooks.waiting_hook(m)); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (m.seq.prog_req == 7 && layers == 1) {
        const SeqState* q = seq_with(m, first);
        heads.push_back(q ? q->mpos : -1);
        if (cancel && !cancelled && q && q->mpos > 0) {
          cancelled = true;
          a.c.send("X " + std::to_string(a.id + 1) + "\n");
        }
      }
      if (progress) progress(m, P, layers);
    };
    LineClient b(r.port(), kReplyMs);
    b.send(gen_line(7, 2, pb, " 0"));
    EXPECT_EQ(tokens_of(b.reply(), 7).size(), 2u);
    const std::vector<std::string> rep = a.c.reply();
    const std::string log = r.log_with("req " + std::to_string(a.id + 1) + " | decode eval");
    r.model->hooks.progress_hook = progress;
    EXPECT_NE(log.find("serve: req 101: the head catches up on the conversation (its " + std::to_string(kept) +
                       " kept rows"),
              std::string::npos)
        << log;
    ASSERT_FALSE(heads.empty()) << log;
    EXPECT_EQ(heads.front(), kStopPieceRows) << "B's second piece ran after the catch-up's first\n" << log;
    const SeqState* q = seq_with(*r.model, first);
    ASSERT_NE(q, nullptr);
    if (!cancel) {
      EXPECT_EQ(tokens_of(rep, 101).size(), 12u);
      continue;
    }
    EXPECT_TRUE(tokens_of(rep, 101).empty());
    EXPECT_NE(log.find("serve: req 101: prompt processing stopped after " + std::to_string(kFirst + 3) + " of "),
              std::string::npos)
        << log;
    // The cancel came while the catch-up gave the turn after its first
    // piece: it stops there, the rest kept.
    EXPECT_EQ(q->mpos, kStopPieceRows);
    EXPECT_EQ(q->kept_n, kept - kStopPieceRows);
    EXPECT_EQ(q->kept_gap, 0);
    EXPECT_EQ(q->pos, kFirst + 3);
  }
}

// The final line's tokens are what the drafting rounds committed: with the
// first token (the prefill's, sent before any driver runs) and the plain
// steps of the request's log line, the token lines sent. Every round drafts
// (TOLVEX_SPEC_COSTS=0), and requests end inside a round: cut by max_tokens,
// and by a stop id, for each driver the head's drafts take part in. (The
// n-gram driver's counts are the drivers' own test's: on this miniature its
// drafts of the prompt are not what the model continues with.)
TEST(ServeSlots, FinalLineTokensAreTheRoundsCommitted) {
  const os::MapEnv costs_off{{"TOLVEX_SPEC_COSTS", "0"}};
  for (const char* drafter : {"mtp", "chain"}) {
    SCOPED_TRACE(drafter);
    Rig r(2 * kMaxctx, false, costs_off, {"TOLVEX_SPEC_COSTS"});
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    const std::vector<int32_t> p = prompt(40, V, 51);
    const std::vector<int32_t> g = r.greedy(p, 30);
    ASSERT_TRUE(r.start({{"TOLVEX_DRAFTER", drafter}}, true));
    LineClient c(r.port(), kReplyMs);
    struct Case {
      const char* what;
      int max;
      int stop_at;  // the greedy id at this index is the stop id (-1: none)
    } cases[] = {{"max_tokens 13", 13, -1}, {"max_tokens 22", 22, -1}, {"a stop id", 30, 17}};
    int64_t id = 0;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      ++id;
      std::string line = gen_line(id, k.max, p);
      int stop = -1;
      if (k.stop_at >= 0) {
        stop = g[size_t(k.stop_at)];
        line.replace(line.find(" 0 " + std::to_string(p.size()) + " "), 3, " 1 " + std::to_string(stop) + " ");
      }
      c.send(line);
      const std::vector<std::string> reply = c.reply();
      const std::vector<int32_t> got = tokens_of(reply, id);
      const size_t want = k.stop_at >= 0 ? size_t(std::find(g.begin(), g.end(), stop) - g.begin()) : size_t(k.max);
      EXPECT_EQ(got, std::vector<int32_t>(g.begin(), g.begin() + int64_t(want)));
      // D id status prompt sent prompt_ms decode_ms kind rounds tokens reused proposed
      std::istringstream d(reply.back());
      std::string D, status;
      long long rid = 0;
      int prompt_n = 0, sent = 0, kind = 0, rounds = 0, tokens = 0, reused = 0, proposed = 0;
      double pms = 0, dms = 0;
      d >> D >> rid >> status >> prompt_n >> sent >> pms >> dms >> kind >> rounds >> tokens >> reused >> proposed;
      ASSERT_EQ(D, "D") << reply.back();
      EXPECT_EQ(status, k.stop_at >= 0 ? "done" : "length");
      EXPECT_EQ(size_t(sent), got.size());
      ASSERT_GT(rounds, 0) << reply.back();
      const std::regex summary("req " + std::to_string(id) + R"( \| draft acceptance = .* plain steps = ([0-9]+))");
      std::smatch mt;
      std::string log = r.log_text();
      for (int i = 0; i < 200 && !std::regex_search(log, mt, summary); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        log = r.log_text();
      }
      ASSERT_TRUE(std::regex_search(log, mt, summary)) << log;
      const int plain = std::stoi(mt[1].str());
      EXPECT_EQ(1 + tokens + plain, sent) << reply.back() << " | plain steps " << plain;
    }
  }
}

// Prompt progress: lines from inside the prefill while a request's prompt is
// processed (here one per layer: the interval is 0), counting finished
// chunks and the current chunk's share of its layers, never past the total;
// SNAP reports the request idle afterwards.
TEST(ServeSlots, PromptProgressLines) {
  Rig r(kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(150, V, 41);
  const std::vector<int32_t> g = r.greedy(p, 2);
  ASSERT_TRUE(r.start({{"TOLVEX_DRAFTER", "serial"}}, false, [](Server& s) { s.tuning.progress_interval_ms = 0; }));
  LineClient c(r.port(), kReplyMs);
  c.send(gen_line(7, 2, p));
  EXPECT_EQ(tokens_of(c.reply(), 7), g);
  const std::regex line(R"(req 7 \| prompt processing \| n_tokens = ([0-9]+)/150 \([0-9]+%\) \| t = [0-9.]+ s \| [0-9]+ tok/s \(avg [0-9]+\))");
  const std::string log = r.log_text();
  int lines = 0;
  long last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const long done = std::stol((*it)[1]);
    EXPECT_GE(done, last) << "progress never goes back";
    EXPECT_LE(done, 150);
    last = done;
    ++lines;
  }
  EXPECT_GE(lines, r.model->hp.n_layers) << log;
  EXPECT_EQ(last, 150) << "the last layer of the last chunk reports the whole prompt";
  c.send("SNAP\n");
  EXPECT_EQ(c.line().rfind("P ", 0), 0u);
  EXPECT_EQ(log.find("cutprof:"), std::string::npos) << "phase timing only with TOLVEX_PROF";
}

// TOLVEX_PROF: each request's phases are timed in order.
TEST(ServeSlots, PhaseTimingLines) {
  Rig r(kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(60, V, 42);
  const std::vector<int32_t> g = r.greedy(p, 2);
  ASSERT_TRUE(r.start({{"TOLVEX_DRAFTER", "serial"}, {"TOLVEX_PROF", "1"}}));
  LineClient c(r.port(), kReplyMs);
  c.send(gen_line(8, 2, p));
  EXPECT_EQ(tokens_of(c.reply(), 8), g);
  const std::string log = r.log_text();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(cutprof: pre-cuts +[0-9.]+ ms\n(.*\n)*cutprof: last-prefill +[0-9.]+ ms\n)")))
      << log;
}

namespace {

size_t count_prefix(const std::vector<std::string>& names, const std::string& pre) {
  return size_t(std::count_if(names.begin(), names.end(), [&](const std::string& x) { return x.rfind(pre, 0) == 0; }));
}

// The phase-timing lines of a log, each from its "cutprof:" on, in order.
// Other lines (the once-a-second prompt-processing line among them) fall
// between them whenever a phase takes long enough, so an order of phases
// is checked on these alone.
std::string cutprof_lines(const std::string& log) {
  std::string out;
  for (size_t a = 0, b; a < log.size(); a = b + 1) {
    b = log.find('\n', a);
    if (b == std::string::npos) b = log.size();
    const size_t at = log.find("cutprof:", a);
    if (at < b) out += log.substr(at, b - at) + "\n";
  }
  return out;
}

}  // namespace

// The on-disk store: a prompt with a cut (its phases timed with TOLVEX_PROF,
// the capture among them) leaves a checkpoint at the cut and
// one of the whole sequence at the request's end, sharing their one full
// page file; KVSYNC reports them once written. A new server over the same
// folder indexes them at start-up and a prompt sharing the cut's prefix
// resumes from disk with the ids of a fresh run.
TEST(ServeSnapshots, StoredOnDiskAndRestoredAfterARestart) {
  TempDir dir("serve-kvsnap");
  Rig r(2 * kMaxctx, false);
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(300, V, 51);
  std::vector<int32_t> q(p.begin(), p.begin() + 280);
  for (int32_t x : prompt(12, V, 52)) q.push_back(x);
  // Both prompts run as their first 280 ids and then the rest: the first
  // through the segment that ends at the cut, the second through the restore.
  const std::vector<int32_t> gp = r.greedy(p, 3, 280), gq = r.greedy(q, 3, 280);
  const os::MapEnv env{{"TOLVEX_KVSNAP_DIR", dir.path}, {"TOLVEX_KVSNAP_MIN", "16"}, {"TOLVEX_PROF", "1"}};
  // A progress line at every layer, as a slow machine prints them between
  // the phases: the order below must hold whatever the interval.
  ASSERT_TRUE(r.start(env, false, [](Server& s) { s.tuning.progress_interval_ms = 0; }));
  {
    LineClient a(r.port(), kReplyMs);
    a.send(gen_line(1, 3, p, " 0 SNAP 280"));
    EXPECT_EQ(tokens_of(a.reply(), 1), gp);
    // The segment's phases in order, the capture among them.
    const std::string log = r.log_text();
    EXPECT_TRUE(std::regex_search(
        cutprof_lines(log), std::regex(R"(cutprof: pre-cuts .*\ncutprof: seg-prefill .*\ncutprof: rckpt-save .*\ncutprof: kvsnap-cap .*\n)"
                        R"(cutprof: mtp\+yield .*\ncutprof: last-prefill .*\n)")))
        << log;
    a.send("KVSYNC\n");
    const std::string k = a.line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(k, m, std::regex("K 2 1 0 ([0-9]+)"))) << k << r.quiet.take();
    EXPECT_EQ(std::stoull(m[1]), dir.bytes());
  }
  const std::vector<std::string> names = dir.names();
  EXPECT_EQ(count_prefix(names, "k_280_"), 1u);
  EXPECT_EQ(count_prefix(names, "k_302_"), 1u);  // the prompt and the two tokens that were run
  EXPECT_EQ(count_prefix(names, "c_"), 1u);
  EXPECT_EQ(count_prefix(names, "tmp_"), 0u);
  r.stop();

  r.quiet.take();
  ASSERT_TRUE(r.start(env));
  EXPECT_NE(r.quiet.take().find("kvsnap: index 2 checkpoints, 1 pages, 0 mtp sections"), std::string::npos);
  LineClient b(r.port(), kReplyMs);
  b.send(gen_line(2, 3, q, " 0"));
  const std::vector<std::string> rep = b.reply();
  EXPECT_EQ(tokens_of(rep, 2), gq);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 292 3 [0-9.]+ [0-9.]+ 0 0 0 280 0"))) << rep.back();
  EXPECT_NE(r.quiet.take().find("kvsnap: restored 280 tokens"), std::string::npos);
}

// Where the layers can take a cut inside a chunk, the last cut is saved from
// the pass: no segment ends there ("seg-prefill" absent, "cut-save" timed),
// nothing is missed, and the snapshot it leaves resumes a later prompt.
TEST(ServeSnapshots, LastCutTakenInThePass) {
  TempDir dir("serve-inpass");
  const os::MapEnv layers{{"TOLVEX_GR_BF16", ""}, {"TOLVEX_GDN_FUSED", ""}, {"TOLVEX_GEMM_RB", ""},
                          {"TOLVEX_IPROJ_SGEMM", ""}};
  Rig r(2 * kMaxctx, false, layers, {"TOLVEX_GR_BF16", "TOLVEX_GDN_FUSED", "TOLVEX_GEMM_RB", "TOLVEX_IPROJ_SGEMM"});
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(300, V, 61);
  std::vector<int32_t> q(p.begin(), p.begin() + 270);
  for (int32_t x : prompt(9, V, 62)) q.push_back(x);
  const std::vector<int32_t> gp = r.greedy(p, 2), gq = r.greedy(q, 2);
  ASSERT_TRUE(r.start({{"TOLVEX_KVSNAP_DIR", dir.path}, {"TOLVEX_KVSNAP_MIN", "16"}, {"TOLVEX_PROF", "1"}}));
  LineClient a(r.port(), kReplyMs);
  a.send(gen_line(1, 2, p, " 0 SNAP 270"));
  EXPECT_EQ(tokens_of(a.reply(), 1), gp);
  a.send("KVSYNC\n");
  EXPECT_TRUE(std::regex_match(a.line(), std::regex("K 2 1 0 [0-9]+")));
  const std::string log = r.log_text();
  EXPECT_NE(log.find("cutprof: cut-save"), std::string::npos) << log;
  EXPECT_EQ(log.find("cutprof: seg-prefill"), std::string::npos) << log;
  EXPECT_EQ(log.find("missed"), std::string::npos) << log;
  EXPECT_FALSE(r.model->cut_armed);
  EXPECT_EQ(count_prefix(dir.names(), "k_270_"), 1u);

  // A new connection on the one slot starts from the store.
  LineClient b(r.port(), kReplyMs);
  b.send(gen_line(2, 2, q, " 0"));
  const std::vector<std::string> rep = b.reply();
  EXPECT_EQ(tokens_of(rep, 2), gq);
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 279 2 [0-9.]+ [0-9.]+ 0 0 0 270 0"))) << rep.back();
}

// With the draft head drafting, the captures hold its layer: the page's
// MTP-section file is stored beside the page file, and a prompt resuming
// from disk keeps drafting with the head (its state came back with the
// prefix) and gives the greedy ids.
TEST(ServeSnapshots, DraftHeadStateTravelsWithTheSnapshot) {
  TempDir dir("serve-kvsnap-mtp");
  Rig r(2 * kMaxctx, false);
  ASSERT_TRUE(r.model->mtp.on);
  // Every round drafts: the second request must draft with the head it got
  // back from the store, whatever the first one found about drafting's cost.
  r.model->sw.run.spec_costs = false;
  const int32_t V = r.model->vocab();
  const std::vector<int32_t> p = prompt(300, V, 71);
  std::vector<int32_t> q(p.begin(), p.begin() + 280);
  for (int32_t x : prompt(12, V, 72)) q.push_back(x);
  // As in the test above: both prompts run as their first 280 ids, then the rest.
  const std::vector<int32_t> gp = r.greedy(p, 6, 280), gq = r.greedy(q, 6, 280);
  ASSERT_TRUE(r.start({{"TOLVEX_KVSNAP_DIR", dir.path}, {"TOLVEX_KVSNAP_MIN", "16"}, {"TOLVEX_DRAFTER", "mtp"}},
                      true));
  LineClient a(r.port(), kReplyMs);
  a.send(gen_line(1, 6, p, " 1 SNAP 280"));
  EXPECT_EQ(tokens_of(a.reply(), 1), gp);
  a.send("KVSYNC\n");
  const std::string k = a.line();
  EXPECT_TRUE(std::regex_match(k, std::regex("K 2 1 1 [0-9]+"))) << k;
  EXPECT_EQ(count_prefix(dir.names(), "m_"), 1u);

  LineClient b(r.port(), kReplyMs);
  b.send(gen_line(2, 6, q, " 1"));
  const std::vector<std::string> rep = b.reply();
  EXPECT_EQ(tokens_of(rep, 2), gq);
  // The long final line: the head's driver ran (kind 1) after 280 reused tokens.
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 292 6 [0-9.]+ [0-9.]+ 1 [0-9]+ [0-9]+ 280 [0-9]+")))
      << rep.back();
}


// The head's rows are part of a conversation's state: whatever a turn does
// to it (a turn in mode 0 or NGRAM, a sampled turn, a turn too short to
// draft, a pasted text with a short answer, another client taking the slot
// after a turn that stood aside, the conversation then resuming from an
// in-memory checkpoint or the snapshot store), the conversation's next
// turn brings the head level and drafts, and so does every turn after it.
// A head that agrees with the model (every draft accepted), a record whose
// drafting is on, and a cost table the test sets: a catch-up costs half a
// plain step a piece and a hundredth a row. The sampled turn samples from
// the top id alone, so its reply is the greedy one whatever drafts it.
TEST(ServeSlots, AConversationDraftsAgainAfterEveryDisruption) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  enum class Evict { none, checkpoint, snapshot };
  const struct {
    const char* what;
    int max;           // the disrupting turn's limit
    const char* tail;  // its words
    int paste;         // ids pasted into its prompt
    Evict evict;       // another client's request takes A's only slot after it
    const char* line;  // a log line of A's next turn (req 102)
    float row = 0.01f;  // a catch-up's row in plain steps
  } cases[] = {
      {"a turn in mode 0", 12, " 0", 0, Evict::none, "serve: req 102: the head catches up on the conversation (its "},
      {"an NGRAM turn", 12, " NGRAM", 0, Evict::none, "serve: req 102: the head catches up on the conversation (its "},
      {"a sampled turn in mode 0", 12, " 0 SAMPLE 0.7 1 1 0 7", 0, Evict::none,
       "serve: req 102: the head catches up on the conversation (its "},
      {"a 1-token turn", 1, "", 0, Evict::none, "serve: req 102: the head catches up on the conversation (its "},
      {"a pasted text with a 2-token answer", 2, "", 300, Evict::none,
       "serve: req 102: the head catches up on the conversation (its "},
      {"a turn in mode 0, then another client takes the slot (a checkpoint)", 12, " 0", 0, Evict::checkpoint,
       "serve: req 102: the head catches up on the conversation (its "},
      {"a turn in mode 0, then another client takes the slot (the snapshot store)", 12, " 0", 0, Evict::snapshot,
       "of them from their tokens alone; nothing computed again)"},
      // The checkpoint carries the conversation's turns too: a catch-up of
      // its 3 kept rows (11 plain steps) that one turn's drafting would not
      // win back (11 tokens at 2/3 of a step each) pays over the turns to
      // come (23 tokens).
      {"a checkpoint, a catch-up dearer than one turn's drafting wins", 12, " 0", 0, Evict::checkpoint,
       "serve: req 102: the head catches up on the conversation (its 3 kept rows", 3.5f},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    TempDir dir("serve-disrupt");
    Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, true);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    testing_spec::decide_from_fixed_costs(*r.model, testing_spec::test_round_costs(0.5f, t.row));
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.drafting = true;
    record->head_switch.last.score = 3.0;
    r.model->spec.machine_costs = record;
    os::MapEnv env{{"TOLVEX_PARALLEL", "1"}};
    if (t.evict == Evict::checkpoint) checkpoints_on();
    if (t.evict == Evict::snapshot) {
      env.set("TOLVEX_KVSNAP_DIR", dir.path);
      env.set("TOLVEX_KVSNAP_MIN", "16");
    }
    ASSERT_TRUE(r.start(env, true));
    Talk a(r.port(), prompt(30, V, 610), 100, 620);
    a.turn(12, V);
    for (int32_t x : prompt(t.paste, V, 630)) a.p.push_back(x);
    a.tail = t.tail;
    a.turn(t.max, V);
    a.tail = "";
    if (t.evict != Evict::none) {
      LineClient b(r.port(), kReplyMs);
      // The store writes a turn's snapshot after its reply: wait for it, or
      // the conversation would resume from the turn before.
      if (t.evict == Evict::snapshot) {
        b.send("KVSYNC\n");
        EXPECT_TRUE(std::regex_match(b.line(), std::regex("K [0-9]+ [0-9]+ [0-9]+ [0-9]+")));
      }
      b.send(gen_line(900, 3, prompt(40, V, 640)));
      EXPECT_EQ(tokens_of(b.reply(), 900).size(), 3u);
    }
    for (int n = 0; n < 4; ++n) a.turn(12, V);
    const std::string log = r.log_with("req 105 | decode eval");
    r.stop();
    EXPECT_GT(rounds_of(a.finals[0]), 0) << "the first turn drafted: " << a.finals[0];
    for (size_t n = 2; n < a.finals.size(); ++n)
      EXPECT_GT(rounds_of(a.finals[n]), 0) << "turn " << n << " after the disruption drafted: " << a.finals[n] << "\n"
                                           << log;
    EXPECT_NE(log.find(t.line), std::string::npos) << log;
    EXPECT_EQ(r.model->mtp_rows_behind(), 0) << "the head level with the conversation at its end";
    // Its six turns counted wherever it resumed (the snapshot store's files
    // do not carry them; this process served them).
    EXPECT_EQ(r.model->seq.turns, 6);
  }
}

// Sampled turns of a conversation whose head's drafts do not pay (the
// miniature's random head, fixed costs: a round of k drafts 1 + k / 4 plain
// steps): the first turn learns that from its own rounds, and each later turn
// goes on from the switch the turn before left (plain steps, probes at a
// growing interval) instead of drafting until it learns it again. Which
// rounds draft stays a function of the conversation's ids, seeds and
// settings: the same conversation on a fresh server gives the same tokens,
// and a turn sent again drafts as the first sending did.
TEST(ServeSlots, SampledTurnsGoOnFromTheConversationsSwitch) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  testing_spec::decide_from_fixed_costs(*r.model);
  const char* tail = " SAMPLE 0.7 40 0.95 0 7";
  constexpr int kTurns = 6, kMax = 24;
  std::string greedy_final, log;
  auto talk = [&](std::string* again_final) {
    EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
    Talk c(r.port(), prompt(40, V, 810), 300, 820, tail);
    std::vector<int32_t> third_prompt;
    for (int n = 0; n < kTurns; ++n) {
      if (n == 2) third_prompt = c.p;
      c.turn(kMax, V);
    }
    if (again_final) {
      // A greedy turn next (req 306, no verdict of the switch yet): it takes
      // the head, which the turns with no round due left behind with their
      // rows kept, and brings it level first.
      c.tail = "";
      c.send(kMax);
      greedy_final = c.c.reply().back();
      // The third turn sent again, on the slot that holds the conversation.
      c.c.send(gen_line(399, kMax, third_prompt, tail));
      *again_final = c.c.reply().back();
      log = r.log_with("req 399 | decode eval");
    }
    r.stop();
    return std::make_pair(c.got, c.finals);
  };
  std::string again;
  const auto [got, finals] = talk(&again);
  const auto [got2, finals2] = talk(nullptr);
  ASSERT_EQ(got.size(), size_t(kTurns));
  EXPECT_EQ(got2, got) << "the same conversation on a fresh server";
  // The drafting rounds of each turn (the final line's long form).
  auto rounds = [](const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f.size() == 12 ? std::stoi(f[8]) : -1;
  };
  const int first = rounds(finals[0]);
  int later = 0;
  for (int n = 0; n < kTurns; ++n) {
    EXPECT_EQ(rounds(finals2[n]), rounds(finals[n])) << finals2[n] << " against " << finals[n];
    if (n == 0) continue;
    const int k = rounds(finals[n]);
    EXPECT_GE(k, 0) << finals[n];
    EXPECT_LE(k, 1) << "turn " << n << " drafted more than a probe's round: " << finals[n];
    later += std::max(k, 0);
  }
  // The first turn's switch had no verdict: the head was judged on its
  // guesses over the prompt's rows, which it kept, before any round.
  EXPECT_EQ(first, 0) << finals[0];
  EXPECT_NE(log.find("serve: req 300: the head took 1 probe on the rows it kept"), std::string::npos) << log;
  // Sent again, the third turn goes on from the switch the second left (the
  // server computes the prompt afresh, so the head's bits, and with them the
  // draws after its probe, may differ).
  EXPECT_EQ(rounds(again), rounds(finals[2])) << again << " against " << finals[2];
  // Its next probe lies 256 plain steps on, beyond the later turns' 115
  // tokens: learning again in every turn would take a probe in each.
  EXPECT_EQ(later, 0) << "rounds over turns 2-" << kTurns;
  // A turn with no round due took no catch-up; the greedy turn after them
  // caught the head up on their rows and drafted.
  for (int n = 1; n < kTurns; ++n) {
    if (rounds(finals[n]) == 0) {
      EXPECT_EQ(log.find("req " + std::to_string(300 + n) + ": the head catches up"), std::string::npos) << log;
    }
  }
  EXPECT_NE(log.find("serve: req 306: the head catches up on the conversation (its "), std::string::npos) << log;
  EXPECT_GT(rounds(greedy_final), 0) << greedy_final;
}

// A sampled conversation whose switch has the head's drafts off takes each
// probe on the head's guesses over the rows it kept (their chances under the
// request's sampling), never by catching the head up for a round: no turn
// drafts, none catches up, the next probe lies 256 plain steps on, and a
// fresh server gives the same tokens. Where the guesses' chance pays at the
// costs the table gives, the probe turns drafting on: that turn brings the
// head level and drafts, and so do the turns after it.
TEST(ServeSlots, SampledProbesScoreTheHeadsGuesses) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  Rig r(4 * kMaxctx, false, no_ngram, {"TOLVEX_NGRAM_MATCH"});
  ASSERT_TRUE(r.model->mtp.on);
  const int32_t V = r.model->vocab();
  const char* tail = " SAMPLE 0.7 40 0.95 0 7";
  // Rounds that never pay (a round of k drafts costs 3 + k plain steps), and
  // rounds that pay at any acceptance (half a plain step and an eighth a draft).
  FixedRoundCosts dear = testing_spec::test_round_costs(), cheap = dear;
  for (int k = 1; k <= 8; ++k) {
    dear.head[k] = 3.0f + float(k);
    cheap.head[k] = 0.5f + float(k) / 8.0f;
  }
  constexpr int kTurns = 14, kMax = 24, kCheapFrom = 4;
  struct Run {
    std::vector<std::vector<int32_t>> got;
    std::vector<std::string> finals;
    std::string log;
  };
  auto talk = [&](bool cheap_later, int64_t ids) {
    testing_spec::decide_from_fixed_costs(*r.model, dear);
    EXPECT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
    Talk c(r.port(), prompt(40, V, 830), ids, 840, tail);
    for (int n = 0; n < kTurns; ++n) {
      if (cheap_later && n == kCheapFrom) testing_spec::decide_from_fixed_costs(*r.model, cheap);
      c.turn(kMax, V);
    }
    // The log of this server only (the rig's log goes on across servers).
    const std::string log = r.log_with("req " + std::to_string(ids + kTurns - 1) + " | decode eval");
    Run out{c.got, c.finals, log.substr(log.rfind("serve: listening"))};
    r.stop();
    return out;
  };
  // The probes the log reports (the scored ones, with their verdict).
  auto probes = [](const std::string& log, const char* verdict) {
    const std::regex line(std::string(R"(the head took ([0-9]+) probes? on the rows it kept \([^;]*; drafting )") +
                          verdict + ";");
    int n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoi((*it)[1].str());
    return n;
  };
  const Run a = talk(false, 300), b = talk(false, 500);
  EXPECT_EQ(b.got, a.got) << "the same conversation on a fresh server";
  // The first turn's probe at its start (no verdict yet, the prompt's rows
  // kept), the next 256 plain steps on: two over the conversation's 322.
  EXPECT_EQ(probes(a.log, "stays off"), 2) << a.log;
  for (int n = 0; n < kTurns; ++n) EXPECT_EQ(rounds_of(a.finals[size_t(n)]), 0) << "turn " << n << ": " << a.finals[size_t(n)];
  EXPECT_EQ(a.log.find("the head catches up"), std::string::npos) << a.log;

  // The costs fall after the fourth turn: the second probe finds that the
  // guesses pay, and from its turn on every turn drafts.
  const Run c = talk(true, 700);
  for (int n = 0; n < kCheapFrom; ++n) EXPECT_EQ(c.got[size_t(n)], a.got[size_t(n)]) << "turn " << n;
  EXPECT_EQ(probes(c.log, "stays off"), 1) << c.log;
  EXPECT_EQ(probes(c.log, "on"), 1) << c.log;
  int first_drafting = -1;
  for (int n = 0; n < kTurns; ++n)
    if (rounds_of(c.finals[size_t(n)]) > 0 && first_drafting < 0) first_drafting = n;
  ASSERT_GE(first_drafting, kCheapFrom) << c.log;
  for (int n = first_drafting; n < kTurns; ++n) EXPECT_GT(rounds_of(c.finals[size_t(n)]), 0) << "turn " << n << ": " << c.finals[size_t(n)];
}

// A conversation that grows to 2,000 tokens while the head's drafts do not
// pay (as far as the record knows): each turn adds 40 ids and a reply of 24
// tokens, so its rows grow faster than the plain tokens it serves, and still
// a probe comes within every 256 plain tokens of serving. Where a catch-up
// is cheap, the turns standing aside bring the head nearer from the budget
// the serving sets aside and the probe finds it level or nearly so; where
// the budget never covers the rows, the probe scores the head's guesses on
// the first rows it lacks instead. A head that agrees with the model turns
// drafting on at the first such probe, and the conversation drafts from
// then on. The switch decides from fixed costs (a catch-up: half a plain
// step a piece and the case's share a row); the replies are those of mode 0.
TEST(ServeSlots, ALongConversationKeepsProbing) {
  const os::MapEnv no_ngram{{"TOLVEX_NGRAM_MATCH", "64"}};
  constexpr int kLong = 2304;
  const struct {
    const char* what;
    bool agreeing;
    float row;  // a catch-up's row in plain steps
  } cases[] = {
      {"a cheap catch-up: the probe finds the head level", false, 0.01f},
      {"a dear catch-up: the probe scores the head", false, 0.2f},
      {"a head that agrees: the scoring probe turns drafting on", true, 0.05f},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Rig r(kLong + 256, false, no_ngram, {"TOLVEX_NGRAM_MATCH"}, t.agreeing, kLong);
    ASSERT_TRUE(r.model->mtp.on);
    const int32_t V = r.model->vocab();
    testing_spec::decide_from_fixed_costs(*r.model, testing_spec::test_round_costs(0.5f, t.row));
    std::shared_ptr<MachineCosts> record = testing_spec::head_off_record();
    record->head_switch.probe_every = 256;
    record->head_switch.plain_left = 256;
    r.model->spec.machine_costs = record;
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
    std::vector<std::string> finals;
    auto talk = [&](const char* tail, int64_t id) {
      Talk c(r.port(), prompt(40, V, 710), id, 720, tail);
      while (c.p.size() + 64 < 2000) {
        c.turn(24, V);
        for (int32_t x : prompt(37, V, 730 + uint32_t(c.got.size()))) c.p.push_back(x);
      }
      finals = c.finals;
      return c.got;
    };
    const std::vector<std::vector<int32_t>> ref = talk(" 0", 10000);
    r.stop();  // the second conversation starts on fresh slots, as the first did
    ASSERT_TRUE(r.start({{"TOLVEX_PARALLEL", "1"}}, true));
    const size_t from = r.log_text().size();
    const std::vector<std::vector<int32_t>> got = talk("", 100);
    EXPECT_EQ(got, ref);
    const std::string log = r.log_with("req " + std::to_string(100 + got.size() - 1) + " | decode eval").substr(from);
    r.stop();
    EXPECT_EQ(log.find("the probe waits"), std::string::npos) << log;
    const std::regex scored_line(R"(serve: req ([0-9]+): the head takes the probe on [0-9]+ of its [0-9]+ kept rows \(([0-9]+) of ([0-9]+) guesses were the model's tokens; drafting (on|stays off))");
    std::vector<std::smatch> scored;
    for (std::sregex_iterator it(log.begin(), log.end(), scored_line), end; it != end; ++it) scored.push_back(*it);
    if (t.row > 0.1f) {
      EXPECT_FALSE(scored.empty()) << "the budget never covers the rows\n" << log;
    }
    if (t.agreeing) {
      // Every guess was the model's; drafting came on at the first probe, and
      // every turn after it drafted.
      ASSERT_EQ(scored.size(), 1u) << log;
      EXPECT_EQ(scored[0][2].str(), scored[0][3].str());
      EXPECT_EQ(scored[0][4].str(), "on");
      const int64_t on = std::stoll(scored[0][1].str()) - 100;
      for (size_t n = size_t(on) + 1; n < finals.size(); ++n) EXPECT_GT(rounds_of(finals[n]), 0) << n << ": " << finals[n];
      EXPECT_LT(on, 12) << "the first probe within 256 plain tokens";
      continue;
    }
    for (const std::smatch& m : scored) EXPECT_EQ(m[4].str(), "stays off") << m[0].str();
    const std::vector<std::pair<char, int64_t>> routes = route_lines(log);
    ASSERT_EQ(routes.size(), got.size()) << "every turn met the switch\n" << log;
    // The plain tokens served since the last probe (a turn's 23 after the
    // prefill's own) when each probe came.
    int served = 0, probes = 0;
    for (const auto& [kind, id] : routes) {
      if (kind == 'P') {
        EXPECT_LE(served, 256) << "req " << id << "\n" << log;
        served = 0;
        probes += 1;
        continue;
      }
      served += 23;
    }
    EXPECT_LE(served, 256) << "no probe in the last " << served << " plain tokens\n" << log;
    EXPECT_GE(probes, 2);
  }
}
