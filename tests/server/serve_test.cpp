// The server over a stand-in engine, talked to through 127.0.0.1: the short
// commands, the GEN replies against the engine's own greedy choice, prefix
// reuse, the bad-input table (the server stays up and answering), one
// request per connection, cancelling, a client that goes away mid-request,
// and a connection thread that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../cli/fake_engine.h"
#include "../speculative/logprob_reference.h"
#include "line_client.h"
#include "server/serve.h"

using namespace tolvex;
using namespace tolvex::serve;
using tolvex::testing_server::image_frame;
using tolvex::testing_server::LineClient;
using tolvex::testing_server::tokens_of;

namespace {

constexpr int32_t kV = 32, kMaxctx = 64;

// The fake engine with a gate in front of every decode step, so a request
// can be held in flight while the test acts; and a fault switch.
class GatedEngine : public clitest::FakeEngine {
 public:
  GatedEngine() : FakeEngine(kV, kMaxctx, 8) {}
  int32_t decode_step(int32_t token) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      --waiting;
    }
    if (throw_on_decode) throw std::runtime_error("device fault");
    if (throw_other) throw 42;  // not a standard exception
    return FakeEngine::decode_step(token);
  }
  void close_gate() {
    std::lock_guard<std::mutex> lk(mu);
    hold = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lk(mu);
      hold = false;
    }
    cv.notify_all();
  }
  // Waits until a request stands at the gate.
  bool wait_at_gate() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return waiting > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;
  std::atomic<bool> throw_on_decode{false};
  std::atomic<bool> throw_other{false};
};

// The server on a port of the system's choice, its accept loop on a thread.
struct Running {
  GatedEngine eng;
  os::MapEnv env;
  FILE* log = std::tmpfile();
  std::unique_ptr<Server> server;
  std::thread loop;

  explicit Running(os::MapEnv e = {}) : env(std::move(e)) {
    server = std::make_unique<Server>(eng, ModelFacts{}, env, log);
  }
  bool start(const std::function<void(Server&)>& tune = {}) {
    if (tune) tune(*server);
    if (server->open("127.0.0.1", 0) != 0) return false;
    loop = std::thread([this] { server->run(); });
    return true;
  }
  ~Running() {
    eng.open_gate();
    server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
    std::fclose(log);
  }
  std::string log_text() { return tolvex::testing_server::file_text(log); }
  int port() const { return server->port(); }
};

// The greedy continuation of `prompt` by the stand-in engine: n tokens.
std::vector<int32_t> greedy(const std::vector<int32_t>& prompt, int n) {
  clitest::FakeEngine ref(kV, kMaxctx, 8);
  std::vector<int32_t> out;
  int32_t t = ref.prefill(prompt.data(), int32_t(prompt.size()), 0, true, true);
  for (int i = 0; i < n; ++i) {
    out.push_back(t);
    if (i + 1 < n) t = ref.decode_step(t);
  }
  return out;
}

std::string gen_line(int64_t id, int max, const std::vector<int32_t>& prompt, const std::string& tail = "",
                     const std::vector<int32_t>& stop = {}) {
  std::string s = "GEN " + std::to_string(id) + " " + std::to_string(max) + " " + std::to_string(stop.size());
  for (int32_t x : stop) s += " " + std::to_string(x);
  s += " " + std::to_string(prompt.size());
  for (int32_t x : prompt) s += " " + std::to_string(x);
  return s + tail + "\n";
}

}  // namespace

TEST(Serve, ShortCommands) {
  Running r;
  ASSERT_TRUE(r.start());
  EXPECT_NE(r.log_text().find("serve: listening on 127.0.0.1:" + std::to_string(r.port()) + " (maxctx 64, 1 slot)\n"),
            std::string::npos);
  LineClient c(r.port());
  ASSERT_TRUE(c.connected());
  // Blank lines get no reply: the PONG is the first line back.
  c.send("\n\nPING\r\nPING\n");
  EXPECT_EQ(c.line(), "PONG");
  EXPECT_EQ(c.line(), "PONG");
  c.send("INFO\n");
  EXPECT_EQ(c.line(), "I 0 0 64 8 4 0 0 0 0 1 64 1 1 64");
  c.send("MEM\n");
  EXPECT_TRUE(std::regex_match(c.line(), std::regex("M 1( [0-9]+){11}")));
  c.send("SNAP\n");
  EXPECT_TRUE(std::regex_match(c.line(), std::regex("P [0-9]+ 0 [0-9]+ [0-9.]+ [0-9]+ [0-9]+ [-0-9.]+ [0-9.]+ [-0-9.]+")));
  c.send("KVSYNC\n");
  EXPECT_EQ(c.line(), "K 0 0 0 0");
  // X with no request in flight, and without an id.
  c.send("X 42\nX\n");
  EXPECT_EQ(c.line(), "D 42 cancel 0 0 0.0 0.0");
  EXPECT_EQ(c.line(), "D 0 cancel 0 0 0.0 0.0");
}

TEST(Serve, InfoFollowsTheDrafterVariable) {
  Running r(os::MapEnv{{"TOLVEX_DRAFTER", "whatever"}});
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  c.send("INFO\n");
  EXPECT_EQ(c.line(), "I 0 0 64 8 0 0 0 0 0 1 64 1 1 64");  // the draft-head flag stands in
}

TEST(Serve, GreedyRepliesAndPrefixReuse) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  const std::vector<int32_t> p{3, 1, 4, 1, 5};
  c.send(gen_line(7, 6, p));
  std::vector<std::string> rep = c.reply();
  const std::vector<int32_t> want = greedy(p, 6);
  EXPECT_EQ(tokens_of(rep, 7), want);
  ASSERT_TRUE(std::regex_match(rep.back(), std::regex("D 7 length 5 6 [0-9.]+ [0-9.]+ 0 0 0 0 0"))) << rep.back();

  // A prompt that extends the sequence the slot holds (prompt and the five
  // tokens run; the sixth was delivered only) resumes from it.
  std::vector<int32_t> p2 = p;
  p2.insert(p2.end(), want.begin(), want.end());
  p2.push_back(9);
  c.send(gen_line(8, 4, p2));
  rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 8), greedy(p2, 4));
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 8 length 12 4 [0-9.]+ [0-9.]+ 0 0 0 10 0"))) << rep.back();
  EXPECT_EQ(r.eng.prefill_log.back().pos, 10);
  EXPECT_EQ(r.eng.prefill_log.back().n, 2);

  // An unrelated prompt starts afresh.
  c.send(gen_line(9, 2, {7, 7}));
  rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 9), greedy({7, 7}, 2));
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 9 length 2 2 [0-9.]+ [0-9.]+ 0 0 0 0 0"))) << rep.back();

  // A stop id: never sent, reason done; max_tokens 1: the prefill's token.
  const std::vector<int32_t> g = greedy({2, 2, 2}, 3);
  c.send(gen_line(10, 8, {2, 2, 2}, "", {g[2]}));
  rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 10), (std::vector<int32_t>(g.begin(), g.begin() + 2)));
  EXPECT_EQ(rep.back().rfind("D 10 done 3 2 ", 0), 0u) << rep.back();
  c.send(gen_line(11, 1, {6}));
  rep = c.reply();
  EXPECT_EQ(tokens_of(rep, 11), greedy({6}, 1));
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 11 length 1 1 [0-9.]+ 0.0 0 0 0 0 0"))) << rep.back();
}

TEST(Serve, SampledDecodeIsReproducible) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  const std::string tail = " LOGPROBS SAMPLE 0.9 8 0.95 0.0 1234";
  c.send(gen_line(1, 6, {4, 5, 6}, tail));
  const std::vector<std::string> a = c.reply();
  c.send(gen_line(2, 6, {9, 9}));  // another prompt in between
  c.reply();
  c.send(gen_line(1, 6, {4, 5, 6}, tail));
  const std::vector<std::string> b = c.reply();
  ASSERT_EQ(a.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(a[i], b[i]);
    EXPECT_TRUE(std::regex_match(a[i], std::regex("T 1 [0-9]+ -?[0-9]+\\.[0-9]{6}"))) << a[i];
  }
}

TEST(Serve, BadInputLeavesTheServerUp) {
  Running r;
  ASSERT_TRUE(r.start());
  struct Case {
    std::string send;
    std::string reply;
    bool closes;
  };
  const std::string two_frames = image_frame(1) + image_frame(2);
  const Case cases[] = {
      {"GEN 7 0 0 1 5\n", "D 7 error 0 0 0 0", true},  // refused before the prompt count
      {"GEN 7 4 65 1 5\n", "D 7 error 0 0 0 0", true},
      {"GEN 1 1 0 2000000000\n", "D 1 error 2000000000 0 0 0", true},
      {"GEN 7 4 0 3 1 2\n", "D 7 error 3 0 0 0", true},
      // Refused options with a frame count: the frames are drained.
      {"GEN 7 4 0 1 5 VIMG 0\n", "D 7 error 1 0 0 0", true},
      {"GEN 7 60 0 5 1 2 3 4 5 VIMG 2\n" + two_frames, "D 7 error 5 0 0 0", false},
      // Ids outside the loaded vocabulary, in the prompt and in BIAS.
      {"GEN 8 2 0 2 1 32\n", "D 8 error 2 0 0 0", false},
      {"GEN 8 2 0 2 1 -1\n", "D 8 error 2 0 0 0", false},
      {"GEN 8 2 0 1 1 BIAS 1 32 1.0 SAMPLE 1 0 0 0 1\n", "D 8 error 1 0 0 0", true},
      // Accepted with frames, refused for want of the vision tower.
      {"GEN 9 2 0 1 5 MROPE 1 1 1 1 VIMG 1\n" + image_frame(1), "D 9 error 1 0 0 0", false},
      {"GEN 9 2 0 2 5 248056\n", "D 9 error 2 0 0 0", false},
      // A frame with a wrong magic ends the connection after the error line.
      {"GEN 9 2 0 1 5 VIMG 1\n" + image_frame(1, 0x12345678u), "D 9 error 1 0 0 0", true},
      {"GEN 10 2 0 1 5 1\n", "D 10 error 1 0 0 0", false},  // mode 1 without a draft head
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.send.substr(0, k.send.find('\n')));
    LineClient c(r.port());
    ASSERT_TRUE(c.connected());
    c.send(k.send);
    EXPECT_EQ(c.line(), k.reply);
    c.send("PING\n");
    EXPECT_EQ(c.line(), k.closes ? "<closed>" : "PONG");
  }
  // And the server still serves.
  LineClient c(r.port());
  c.send(gen_line(3, 2, {1, 2}));
  EXPECT_EQ(tokens_of(c.reply(), 3), greedy({1, 2}, 2));
}

TEST(Serve, UnrecognisedLinesAndPendingLineCap) {
  Running r;
  ASSERT_TRUE(r.start([](Server& s) { s.tuning.max_pending_line = 1000; }));
  {
    LineClient c(r.port());
    std::string junk;
    for (int i = 0; i < 63; ++i) junk += (i == 10 ? "   \nPING\n" : "hello\n");
    c.send(junk);
    EXPECT_EQ(c.line(), "PONG");
    c.send("PING\n");  // 63 counted: still open
    EXPECT_EQ(c.line(), "PONG");
    c.send("nope\nPING\n");
    EXPECT_EQ(c.line(), "<closed>");
  }
  const std::string log = r.log_text();
  EXPECT_NE(log.find(": 4 unrecognized lines (desynced stream?)\n"), std::string::npos);
  EXPECT_NE(log.find(": 64 unrecognized lines (desynced stream?); closing the connection\n"), std::string::npos);
  EXPECT_EQ(log.find(": 5 unrecognized"), std::string::npos);
  {
    LineClient c(r.port());
    c.send(std::string(900, 'a') + "\nPING\n");  // under the cap: one unrecognised line
    EXPECT_EQ(c.line(), "PONG");
    c.send(std::string(3000, 'a'));
    EXPECT_EQ(c.line(), "<closed>");
  }
}

// Image bytes of one request are bounded: past the bound the request gets
// its error line and the connection closes; others are served on.
TEST(Serve, FrameBytesPerRequestAreBounded) {
  Running r;
  ASSERT_TRUE(r.start([](Server& s) { s.tuning.max_frame_bytes = 3 * 6144; }));
  {
    LineClient c(r.port());
    c.send("GEN 4 2 0 1 5 MROPE 2 1 1 2 1 1 2 VIMG 2\n" + image_frame(2) + image_frame(2));
    EXPECT_EQ(c.line(), "D 4 error 1 0 0 0");
    EXPECT_EQ(c.line(), "<closed>");
  }
  EXPECT_NE(r.log_text().find("vision: req 4: image frames exceed 18432 bytes; dropping the connection"),
            std::string::npos);
  LineClient c(r.port());
  c.send("GEN 5 2 0 1 5 MROPE 1 1 1 2 VIMG 1\n" + image_frame(2) + "PING\n");
  // Within the bound: refused for want of the tower, by the request's own
  // thread, so its line and the PONG come in either order.
  std::vector<std::string> two{c.line(), c.line()};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"D 5 error 1 0 0 0", "PONG"}));
}

TEST(Serve, OneRequestPerConnectionAndCancel) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  r.eng.close_gate();
  c.send(gen_line(1, 5, {1, 2, 3}));
  ASSERT_TRUE(r.eng.wait_at_gate());
  EXPECT_EQ(c.line(), "T 1 " + std::to_string(greedy({1, 2, 3}, 1)[0]));
  c.send(gen_line(2, 5, {1, 2}));
  EXPECT_EQ(c.line(), "D 2 error 2 0 0 0");  // the first one runs on
  c.send("X 1\n");
  c.send("PING\n");
  EXPECT_EQ(c.line(), "PONG");
  r.eng.open_gate();
  EXPECT_EQ(c.reply().back(), "D 1 cancel 0 0 0.0 0.0");
  // X for a request that already ended.
  c.send("X 1\n");
  EXPECT_EQ(c.line(), "D 1 cancel 0 0 0.0 0.0");
}

TEST(Serve, DisconnectMidRequestFreesTheSlot) {
  Running r;
  ASSERT_TRUE(r.start());
  r.eng.close_gate();
  {
    LineClient a(r.port());
    a.send(gen_line(1, 20, {1, 2, 3}));
    ASSERT_TRUE(r.eng.wait_at_gate());
    // A second client queues behind it.
    LineClient b(r.port());
    b.send(gen_line(2, 3, {4, 4}));
    a.close();
    r.eng.open_gate();
    EXPECT_EQ(tokens_of(b.reply(), 2), greedy({4, 4}, 3));
  }
}

TEST(Serve, FailedRequestGivesAnErrorLine) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  r.eng.throw_on_decode = true;
  c.send(gen_line(5, 3, {1, 2}));
  const std::vector<std::string> rep = c.reply();
  EXPECT_EQ(rep.back(), "D 5 error 2 0 0 0");
  EXPECT_NE(r.log_text().find("serve: req 5 failed: device fault"), std::string::npos);
  r.eng.throw_on_decode = false;
  c.send(gen_line(6, 3, {1, 2}));
  EXPECT_EQ(tokens_of(c.reply(), 6), greedy({1, 2}, 3));
  // An exception of any type ends only its request, and releases the slot
  // and the turn: the next request runs, from a fresh state.
  r.eng.throw_other = true;
  c.send(gen_line(7, 3, {1, 2}));
  EXPECT_EQ(c.reply().back(), "D 7 error 2 0 0 0");
  r.eng.throw_other = false;
  LineClient other(r.port());
  other.send(gen_line(8, 3, {1, 2, 3}));
  EXPECT_EQ(tokens_of(other.reply(), 8), greedy({1, 2, 3}, 3));
}

TEST(Serve, ThreadCreationFailureKeepsAccepting) {
  Running r;
  std::atomic<int> calls{0};
  ASSERT_TRUE(r.start([&](Server& s) {
    s.start_thread = [&calls](std::function<void()> body) {
      if (calls++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(body)).detach();
    };
  }));
  LineClient a(r.port());
  a.send("PING\n");
  EXPECT_EQ(a.line(), "<closed>");
  LineClient b(r.port());
  b.send("PING\n");
  EXPECT_EQ(b.line(), "PONG");
  EXPECT_NE(r.log_text().find("cannot start a thread for a new client"), std::string::npos);
}

// Many clients at once, several requests each, some prompts sharing a
// prefix: every reply is the solo reply of its request, none lost or mixed.
TEST(Serve, ConcurrentClientsGetExactReplies) {
  Running r;
  ASSERT_TRUE(r.start());
  constexpr int kClients = 12, kRequests = 3;
  std::vector<std::vector<std::vector<int32_t>>> got(kClients);
  std::vector<std::vector<std::vector<int32_t>>> prompts(kClients);
  std::vector<std::vector<std::string>> finals(kClients);
  for (int i = 0; i < kClients; ++i)
    for (int k = 0; k < kRequests; ++k) {
      std::vector<int32_t> p{int32_t(i % 3), int32_t((i * 7 + k) % kV)};
      for (int j = 0; j < (i + k) % 5; ++j) p.push_back(int32_t((i + j * 3) % kV));
      prompts[size_t(i)].push_back(p);
    }
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i)
    ts.emplace_back([&, i] {
      LineClient c(r.port());
      for (int k = 0; k < kRequests; ++k) {
        const int64_t id = 1000 * i + k;
        c.send(gen_line(id, 4 + k, prompts[size_t(i)][size_t(k)]));
        const std::vector<std::string> rep = c.reply();
        got[size_t(i)].push_back(tokens_of(rep, id));
        finals[size_t(i)].push_back(rep.back());
      }
    });
  for (std::thread& t : ts) t.join();
  for (int i = 0; i < kClients; ++i)
    for (int k = 0; k < kRequests; ++k) {
      SCOPED_TRACE(std::to_string(i) + "/" + std::to_string(k));
      ASSERT_EQ(got[size_t(i)].size(), size_t(kRequests));
      EXPECT_EQ(got[size_t(i)][size_t(k)], greedy(prompts[size_t(i)][size_t(k)], 4 + k));
      EXPECT_EQ(finals[size_t(i)][size_t(k)].rfind("D " + std::to_string(1000 * i + k) + " length ", 0), 0u);
    }
}

TEST(Serve, StartUpRefusals) {
  struct Case {
    os::MapEnv env;
    const char* host;
    int port;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{{"TOLVEX_KV_RESERVE_DECODE", "12x"}}, "127.0.0.1", 0, 2,
       "serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to 2147483647\n"},
      {{}, "localhost", 0, 1, "serve: invalid IPv4 listen address localhost:0\n"},
      {{}, "127.0.0.1", 65536, 1, "serve: invalid IPv4 listen address 127.0.0.1:65536\n"},
  };
  for (const Case& k : cases) {
    GatedEngine eng;
    FILE* log = std::tmpfile();
    {
      Server s(eng, ModelFacts{}, k.env, log);
      EXPECT_EQ(s.open(k.host, k.port), k.status);
    }
    std::rewind(log);
    char b[512] = {};
    EXPECT_EQ(std::string(b, std::fread(b, 1, sizeof b - 1, log)), k.message);
    std::fclose(log);
  }
}

// The values of the `T` lines with penalties, bias and the cuts on: the first
// token after the prompt and every plain sampled step carry log p[token] -
// log (sum of p over the support) of their row, computed here from the
// stand-in engine's logits after the same ids.
TEST(Serve, TokenLogprobsFollowTheirDefinition) {
  Running r;
  ASSERT_TRUE(r.start());
  LineClient c(r.port());
  const std::vector<int32_t> prompt = {4, 5, 6, 7};
  c.send(gen_line(1, 6, prompt, " SAMPLE 0.5 0 0.8 0.05 99 PENALTY 0.3 0.1 BIAS 2 5 2.0 11 2.0 LOGPROBS"));
  const std::vector<std::string> reply = c.reply();
  ASSERT_EQ(reply.size(), 7u);
  Sampler s;
  s.temp = 0.5f;
  s.top_k = 0;
  s.top_p = 0.8f;
  s.min_p = 0.05f;
  s.presence = 0.3f;
  s.frequency = 0.1f;
  s.bias = {{5, 2.0f}, {11, 2.0f}};
  clitest::FakeEngine ref(kV, kMaxctx, 8);
  std::vector<int32_t> ids = prompt;
  std::vector<int32_t> row_ids(kV);
  for (int32_t i = 0; i < kV; ++i) row_ids[size_t(i)] = i;
  std::unordered_map<int, int> counts;
  for (size_t i = 0; i < 6; ++i) {
    int token = -1;
    double lp = 0;
    ASSERT_EQ(std::sscanf(reply[i].c_str(), "T 1 %d %lf", &token, &lp), 2) << reply[i];
    const double want =
        tolvex::testing_logprob::reference_logprob(row_ids, ref.logits_after(ids), s, counts, false, token);
    EXPECT_NEAR(lp, want, 2e-6 + 1e-5 * std::fabs(want)) << "token " << i;
    ++counts[token];
    ids.push_back(token);
  }
}
