// Images keep their identity through every prefix reuse: two images behind
// the same ids never answer for each other, whether the prefix comes from a
// slot's live sequence, an in-memory checkpoint or the on-disk store, paged
// or unpaged, on one connection or two, after a refused image request and
// after a restart. Every reply equals the offline generation for its own
// image on the same model (what a fresh server answers). Hostile grids and
// frames are refused with an error line and the server answers on.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../vision/vision_fixture.h"
#include "engine/gpu_backend.h"
#include "line_client.h"
#include "model/gpu_model.h"
#include "server/rckpt.h"
#include "server/serve.h"
#include "server_fixture.h"
#include "vision/stage.h"

using namespace tolvex;
using namespace tolvex::serve;
using namespace tolvex::testing_server;

namespace {

constexpr int kMaxctx = 256;
constexpr int32_t kImage = 1000, kVideo = 1001;
constexpr int kGen = 5;

std::string frame_of(const std::vector<float>& patches) {
  std::string f = image_frame(uint32_t(patches.size() / 1536));
  std::memcpy(f.data() + 16, patches.data(), patches.size() * 4);
  return f;
}

// A request: its ids and, per image run, a grid and a frame.
struct Req {
  std::vector<int32_t> ids;
  std::vector<MropeTriple> grids;
  std::vector<const std::vector<float>*> frames;
};

std::string gen_text(int64_t id, const Req& q) {
  std::string s = "GEN " + std::to_string(id) + " " + std::to_string(kGen) + " 0 " + std::to_string(q.ids.size());
  for (int32_t x : q.ids) s += " " + std::to_string(x);
  s += " 0 MROPE " + std::to_string(q.grids.size());
  for (const MropeTriple& g : q.grids) s += " " + std::to_string(g.t) + " " + std::to_string(g.h) + " " + std::to_string(g.w);
  s += " VIMG " + std::to_string(q.frames.size()) + "\n";
  for (const std::vector<float>* f : q.frames) s += frame_of(*f);
  return s;
}

// One miniature with image placeholders inside its vocabulary and the tiny
// tower, paged (two slots' pool) or not.
struct VisionModel {
  testing_mini::MiniModel mm;
  std::unique_ptr<GpuModel> m;
  std::unique_ptr<GpuEngine> eng;

  explicit VisionModel(bool paged) {
    tools::MiniOptions opt = testing_mini::mini_options();
    opt.hp.image_token = kImage;
    opt.hp.video_token = kVideo;
    opt.seed = 91;
    mm = testing_mini::open_mini("server-identity-" + std::to_string(paged) + "-" + std::to_string(::getpid()), opt);
    testing_mini::remove_at_exit(mm.files);
    const os::MapEnv env = paged ? os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "1024"}}
                                 : os::MapEnv{};
    m = std::make_unique<GpuModel>(mm.store.get(), kMaxctx, opt.hp, env);
    load_vision(*m, vtest::tiny_files().zrw);
    eng = std::make_unique<GpuEngine>(*m);
  }
  // The offline generation for the request's own images from a fresh state:
  // the prompt prefilled whole or, with a cut, as its first `cut` ids and
  // then the rest, as a request resuming a stored prefix of `cut` rows runs
  // it (the rows of a pass depend on its length through the routes of its
  // products, so a restore is compared with the run split where it resumed).
  std::vector<int32_t> offline(const Req& q, int cut = 0) {
    eng->reset_state();
    std::vector<std::vector<float>> frames;
    for (const auto* f : q.frames) frames.push_back(*f);
    std::vector<MropeGrid> g;
    for (const MropeTriple& x : q.grids) g.push_back({x.t, x.h, x.w});
    EXPECT_TRUE(eng->build_mrope_positions(q.ids, g));
    EXPECT_TRUE(stage_vision(*m, q.ids, q.grids, frames, 0, os::MapEnv{}));
    std::vector<int32_t> out;
    if (cut > 0) eng->prefill(q.ids.data(), cut, 0, false, true);
    int32_t t = eng->prefill(q.ids.data() + cut, int32_t(q.ids.size()) - cut, cut, true, true);
    for (int i = 0; i < kGen; ++i) {
      out.push_back(t);
      if (i + 1 < kGen) t = eng->decode_step(t);
    }
    eng->reset_state();
    return out;
  }
  ModelFacts facts() {
    ModelFacts f;
    f.model = m.get();
    f.vision = true;
    f.image_token = kImage;
    f.video_token = kVideo;
    f.stage_images = [](GpuModel& mm2, const std::vector<int32_t>& pr, const std::vector<MropeTriple>& g,
                        const std::vector<std::vector<float>>& pt, int first) {
      return stage_vision(mm2, pr, g, pt, first, os::MapEnv{});
    };
    return f;
  }
};

// A server over one of the models, with checkpoints on or off.
struct Running {
  os::MapEnv env;  // the server keeps a reference
  FILE* log = std::tmpfile();
  std::unique_ptr<Server> server;
  std::thread loop;
  Running(VisionModel& vm, bool rckpt, const os::MapEnv& extra) {
    RckptCfg c;
    c.on = rckpt;
    c.max = rckpt ? 8 : 0;
    c.min = 8;
    c.sync = true;
    rckpt_configure(c);
    env = extra;
    if (!env.find("TOLVEX_KVSNAP_DIR")) env.set("TOLVEX_KVSNAP", "0");
    server = std::make_unique<Server>(*vm.eng, vm.facts(), env, log);
    EXPECT_EQ(server->open("127.0.0.1", 0), 0);
    loop = std::thread([this] { server->run(); });
  }
  ~Running() {
    server->stop();
    loop.join();
    server.reset();
    rckpt_clear();
    std::fclose(log);
  }
  int port() const { return server->port(); }
};

// The prompts: text, one image run of 4 placeholders (grid 1 x 4 x 4), text;
// the same ids extended by text; images A and B of equal size.
struct Scene {
  std::vector<float> a = tools::mini_patches(16, 8), b = tools::mini_patches(16, 9);
  std::vector<int32_t> p, px;
  Scene() {
    p = prompt(5, 900, 51);
    p.insert(p.end(), 4, kImage);
    for (int32_t x : prompt(3, 900, 52)) p.push_back(x);
    px = p;
    for (int32_t x : prompt(4, 900, 53)) px.push_back(x);
  }
  Req with(const std::vector<int32_t>& ids, const std::vector<float>& img) const { return {ids, {{1, 4, 4}}, {&img}}; }
};

// The reused-prompt count of a final line.
int reused_of(const std::string& d) {
  std::vector<std::string> w;
  for (size_t a = 0, b; a < d.size(); a = b + 1) {
    b = d.find(' ', a);
    if (b == std::string::npos) b = d.size();
    w.push_back(d.substr(a, b - a));
  }
  return w.size() == 12 ? std::stoi(w[10]) : -1;
}

// Requests over one connection or alternating over two, each against the
// offline generation for its own image; the final lines.
std::vector<std::string> run_flow(Running& srv, const std::vector<std::pair<Req, std::vector<int32_t>>>& flow,
                                  bool two_connections, int64_t& id) {
  std::vector<std::string> finals;
  LineClient c1(srv.port(), 120000), c2(srv.port(), 120000);
  for (size_t i = 0; i < flow.size(); ++i) {
    LineClient& c = (two_connections && i % 2 == 1) ? c2 : c1;
    SCOPED_TRACE("request " + std::to_string(i) + (two_connections ? " (two connections)" : " (one connection)"));
    ++id;
    c.send(gen_text(id, flow[i].first));
    const std::vector<std::string> rep = c.reply();
    EXPECT_EQ(tokens_of(rep, id), flow[i].second);
    finals.push_back(rep.back());
  }
  return finals;
}

}  // namespace

// Two images behind the same ids, A then B then both again on a longer
// prompt: on one connection and across two, paged (two slots) and unpaged
// (one slot), with checkpoints on and off. Unpaged, the one cache holds the
// last image's rows, so the other image's checkpoint is never restored over
// them (which used to give the first image's state over the second's rows).
// Then image requests refused on a live prefix, each followed by an
// extending request with the other image (from another connection where
// the slot is shared): the refusal leaves no stale image behind.
TEST(ImageIdentity, SameIdsOtherImageNeverAnswersForIt) {
  const Scene sc;
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged, two slots" : "unpaged, one slot");
    Quiet quiet;
    VisionModel vm(paged);
    const Req pa = sc.with(sc.p, sc.a), pb = sc.with(sc.p, sc.b), xa = sc.with(sc.px, sc.a),
              xb = sc.with(sc.px, sc.b);
    const std::vector<int32_t> wpa = vm.offline(pa), wpb = vm.offline(pb), wxa = vm.offline(xa),
                               wxb = vm.offline(xb);
    ASSERT_NE(wpa, wpb) << "the two images must lead to different replies";
    ASSERT_NE(wxa, wxb);
    // The prompt after A's reply, with a second image run: refused once the
    // live prefix is chosen (a video run the staging does not take), and
    // refused for a grid that does not fit its run; then the same live
    // prefix extended with image B.
    std::vector<int32_t> live = sc.p;
    live.insert(live.end(), wpa.begin(), wpa.end());
    const std::vector<float> wide = tools::mini_patches(24, 10);
    Req video{live, {{1, 4, 4}, {1, 4, 4}}, {&sc.a, &sc.a}};
    video.ids.insert(video.ids.end(), 4, kVideo);
    video.ids.push_back(7);
    Req misfit{live, {{1, 4, 4}, {1, 4, 6}}, {&sc.a, &wide}};
    misfit.ids.insert(misfit.ids.end(), 4, kImage);
    misfit.ids.push_back(7);
    std::vector<int32_t> ext = live;
    for (int32_t x : prompt(3, 900, 54)) ext.push_back(x);
    const Req eb = sc.with(ext, sc.b);
    const std::vector<int32_t> web = vm.offline(eb);

    const std::vector<std::pair<Req, std::vector<int32_t>>> flow{
        {pa, wpa}, {pb, wpb}, {xa, wxa}, {xb, wxb}, {xa, wxa}, {pa, wpa}};
    for (bool rckpt : {true, false}) {
      SCOPED_TRACE(rckpt ? "checkpoints on" : "checkpoints off");
      Running srv(vm, rckpt, paged ? os::MapEnv{{"TOLVEX_PARALLEL", "2"}} : os::MapEnv{});
      int64_t id = 0;
      for (bool two : {false, true}) {
        const std::vector<std::string> finals = run_flow(srv, flow, two, id);
        // A after B behind the same ids: unpaged, B's rows fill the cache and
        // nothing of A is reused; paged, A's checkpoint keeps its own pages.
        if (rckpt) {
          EXPECT_EQ(reused_of(finals[2]), paged ? 12 : 0) << finals[2];
        }
      }

      for (const Req* refused : {&video, &misfit}) {
        SCOPED_TRACE(refused == &video ? "refused in staging" : "refused for its grid");
        LineClient c1(srv.port(), 120000), c2(srv.port(), 120000);
        c1.send(gen_text(++id, pa));
        EXPECT_EQ(tokens_of(c1.reply(), id), wpa);
        c1.send(gen_text(++id, *refused));
        EXPECT_EQ(c1.reply().back(),
                  "D " + std::to_string(id) + " error " + std::to_string(refused->ids.size()) + " 0 0 0");
        // Two slots: the other connection finds the kept prefix; one slot:
        // the same connection does.
        LineClient& next = paged ? c2 : c1;
        next.send(gen_text(++id, eb));
        const std::vector<std::string> rep = next.reply();
        EXPECT_EQ(tokens_of(rep, id), web) << "the refused request's image decided the reply";
        EXPECT_EQ(reused_of(rep.back()), 0) << rep.back();
        next.send("PING\n");
        EXPECT_EQ(next.line(), "PONG");
      }
    }
  }
}

// The on-disk store: sequences with images A and B behind the same ids are
// stored; after a restart each image gets its own reply, restored from its
// own snapshot or computed afresh, never from the other image's.
TEST(ImageIdentity, DiskSnapshotsAfterARestart) {
  const Scene sc;
  TempDir dir("image-identity");
  Quiet quiet;
  VisionModel vm(false);
  const Req pa = sc.with(sc.p, sc.a), pb = sc.with(sc.p, sc.b);
  const std::vector<int32_t> wpa = vm.offline(pa), wpb = vm.offline(pb);
  std::vector<int32_t> ids = sc.p;
  ids.insert(ids.end(), wpa.begin(), wpa.end());
  for (int32_t x : prompt(3, 900, 55)) ids.push_back(x);
  const Req ea = sc.with(ids, sc.a), eb = sc.with(ids, sc.b);
  // A request that resumes the 16 stored rows (the prompt and the first four
  // tokens of its reply) runs its last 4 ids as one pass: its reply is the
  // offline run split there, not one pass of 20 rows (whose rows round
  // otherwise wherever 20 rows leave the exact routes). A request computed
  // afresh is the one pass.
  constexpr int kStored = 16;
  struct Want {
    const Req* q;
    std::vector<int32_t> fresh, resumed;
  };
  const Want want_a{&ea, vm.offline(ea), vm.offline(ea, kStored)};
  const Want want_b{&eb, vm.offline(eb), vm.offline(eb, kStored)};
  ASSERT_NE(want_a.fresh, want_b.fresh);
  ASSERT_NE(want_a.resumed, want_b.resumed);
  const os::MapEnv env{{"TOLVEX_KVSNAP_DIR", dir.path}, {"TOLVEX_KVSNAP_MIN", "8"}};
  int64_t id = 0;
  {
    Running srv(vm, false, env);
    run_flow(srv, {{pa, wpa}, {pb, wpb}}, true, id);
    LineClient c(srv.port(), 120000);
    c.send("KVSYNC\n");
    EXPECT_EQ(c.line().rfind("K ", 0), 0u);
  }
  {
    Running srv(vm, false, env);
    LineClient c1(srv.port(), 120000), c2(srv.port(), 120000);
    const Want* flow[] = {&want_b, &want_a, &want_b};
    for (size_t i = 0; i < std::size(flow); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      LineClient& c = i % 2 ? c2 : c1;
      c.send(gen_text(++id, *flow[i]->q));
      const std::vector<std::string> rep = c.reply();
      const int reused = reused_of(rep.back());
      ASSERT_TRUE(reused == 0 || reused == kStored) << rep.back();
      EXPECT_EQ(tokens_of(rep, id), reused ? flow[i]->resumed : flow[i]->fresh) << rep.back();
      if (flow[i] == &want_a) {
        EXPECT_EQ(reused, kStored) << "A's own snapshot was not restored: " << rep.back();
      }
    }
  }
}

// A snapshot stored without images whose ids hold placeholder ids the model
// generated (here forced with a bias) never serves an image request with
// those ids: its rows there are token embeddings at plain positions, not the
// image.
TEST(ImageIdentity, TextSnapshotNeverServesAnImage) {
  const Scene sc;
  TempDir dir("image-identity-text");
  Quiet quiet;
  VisionModel vm(false);
  const std::vector<int32_t> text = prompt(12, 900, 56);
  std::vector<int32_t> ids = text;
  ids.insert(ids.end(), 4, kImage);
  for (int32_t x : prompt(3, 900, 57)) ids.push_back(x);
  const Req ea = sc.with(ids, sc.a);
  const std::vector<int32_t> want = vm.offline(ea);
  Running srv(vm, false, {{"TOLVEX_KVSNAP_DIR", dir.path}, {"TOLVEX_KVSNAP_MIN", "8"}});
  {
    LineClient c(srv.port(), 120000);
    std::string line = "GEN 1 5 0 " + std::to_string(text.size());
    for (int32_t x : text) line += " " + std::to_string(x);
    c.send(line + " SAMPLE 1 0 0 0 7 BIAS 1 " + std::to_string(kImage) + " 100\n");
    ASSERT_EQ(tokens_of(c.reply(), 1), std::vector<int32_t>(5, kImage));
    c.send("KVSYNC\n");
    EXPECT_EQ(c.line().rfind("K 1 ", 0), 0u);
  }
  LineClient c(srv.port(), 120000);  // another connection: the live prefix goes
  c.send(gen_text(2, ea));
  const std::vector<std::string> rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 2), want);
  EXPECT_EQ(reused_of(rep.back()), 0) << rep.back();
}

// Grids and frames no request may bring: each is refused with an error line
// before any position is formed or the tower runs, and the server answers
// PING after each (a product that wraps to the run length used to end the
// server with a crash).
TEST(ImageIdentity, HostileGridsAndFramesAreRefused) {
  const Scene sc;
  Quiet quiet;
  VisionModel vm(false);
  const Req good = sc.with(sc.p, sc.a);
  const std::vector<int32_t> want = vm.offline(good);
  std::vector<float> nan = sc.a, inf = sc.a, big = sc.a;
  nan[100] = std::numeric_limits<float>::quiet_NaN();
  inf[2000] = -std::numeric_limits<float>::infinity();
  big[3000] = 1e6f;
  const std::vector<float> tiny(4 * 1536, 0.5f);
  const std::string four = [&] {
    std::string s;
    for (int32_t x : sc.p) s += " " + std::to_string(x);
    return s;
  }();
  const std::string head = " 1 0 " + std::to_string(sc.p.size()) + four + " 0 MROPE 1 ";
  struct Case {
    const char* what;
    std::string line;  // after "GEN id"
    std::string log;   // a piece of the log line
  } cases[] = {
      {"wrapping product, no frames", head + "968973220 98954 769546\n",
       "grid 0 (t=968973220 h=98954 w=769546): t*(h/2)*(w/2) exceeds the context of 256 positions"},
      {"wrapping product, frame of a wrapping size", head + "1 1073741824 1073741824 VIMG 1\n" + frame_of(tiny),
       "patches/grid size mismatch"},
      {"odd h", head + "1 3 4\n", "grid 0 (t=1 h=3 w=4): h and w must be even"},
      {"odd w", head + "1 4 5\n", "h and w must be even"},
      {"zero member", head + "1 0 4\n", "grid 0 (t=1 h=0 w=4): every member must be at least 1"},
      {"negative members", head + "1 -4 -4\n", "every member must be at least 1"},
      {"larger than the context", head + "1 1024 1024\n", "exceeds the context of 256 positions"},
      {"positions and placeholders disagree", head + "1 4 8\n",
       "grid 0 (t=1 h=4 w=8): 8 positions for 4 placeholders at prompt pos 5"},
      {"two frames of time", head + "2 4 4\n", "8 positions for 4 placeholders"},
      {"NaN in the frame", head + "1 4 4 VIMG 1\n" + frame_of(nan), "image frame 0: value 100 (nan)"},
      {"infinity in the frame", head + "1 4 4 VIMG 1\n" + frame_of(inf), "image frame 0: value 2000 (-inf)"},
      {"beyond the half range", head + "1 4 4 VIMG 1\n" + frame_of(big), "image frame 0: value 3000 (1e+06)"},
  };
  Running srv(vm, true, {});
  LineClient c(srv.port(), 120000);
  int64_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.send("GEN " + std::to_string(++id) + k.line);
    EXPECT_EQ(c.reply().back(), "D " + std::to_string(id) + " error " + std::to_string(sc.p.size()) + " 0 0 0");
    c.send("PING\n");
    ASSERT_EQ(c.line(), "PONG");
    std::fflush(srv.log);
    std::rewind(srv.log);
    std::string log;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, srv.log)) > 0) log.append(b, n);
    std::fseek(srv.log, 0, SEEK_END);
    EXPECT_NE(log.find("vision: req " + std::to_string(id) + " rejected: "), std::string::npos) << log;
    EXPECT_NE(log.find(k.log), std::string::npos) << log;
  }
  // The slot is clean: the good request gets its own reply.
  c.send(gen_text(++id, good));
  EXPECT_EQ(tokens_of(c.reply(), id), want);
}
