// The inference server: a TCP line-protocol service over one engine.
//
// `Server` holds the listening socket, the connections and the progress
// record, and three owners: the `Scheduler` (slot table, admission queue,
// GPU turns, lending), the `PrefixStore` (live prefixes, checkpoints,
// snapshots) and, per request, a `Request` record. Each accepted client gets
// a connection thread and a writer thread; each accepted GEN runs on a
// request thread of its own, at most one per connection, as a list of named
// steps (request.cpp, decode.cpp). The model is driven through the engine
// façade, one request at a time (the holder of the GPU turn).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "model/seq_state.h"
#include "platform/env.h"
#include "platform/net.h"
#include "server/conn.h"
#include "server/conn_limits.h"
#include "server/head_turn.h"
#include "server/kvsnap.h"
#include "server/prefix_store.h"
#include "server/protocol.h"
#include "server/request.h"
#include "server/scheduler.h"
#include "server/server_log.h"
#include "server/slots.h"

namespace tolvex {
struct GpuModel;
}
namespace tolvex::serve {

// What the server needs to know of the model beyond the engine façade.
struct ModelFacts {
  bool mtp = false;        // the draft head is loaded
  int64_t kv_tokens = 0;   // KV capacity in tokens (0: the pool's, else slots x maxctx)
  // The model behind the engine, for the drafting drivers; null: every route
  // decodes plainly.
  GpuModel* model = nullptr;
  bool vision = false;              // a vision tower is loaded
  // Stages a request's images for the prefill (the vision tower's staging;
  // false after its own log line); set by the program with the tower.
  std::function<bool(GpuModel&, const std::vector<int32_t>& prompt, const std::vector<MropeTriple>& grids,
                     const std::vector<std::vector<float>>& patches, int first_new)>
      stage_images;
  int32_t image_token = 248056;     // placeholder ids of image and video runs
  int32_t video_token = 248057;
  // The weight files and vision tower file the snapshot store's fingerprints
  // are made of (snapshots of other weights are never restored).
  std::vector<std::string> weight_files;
  std::string vision_file;
  // Whether the turn holder is inside a speculative round (draft, verify,
  // accept, commit or roll back): a long prefill never lends the device
  // then. Empty: never.
  std::function<bool()> in_round;
};

// TOLVEX_PARALLEL's slot count: 1 when unset or below 2, at most 8.
int parallel_slots(const char* text);
// TOLVEX_KV_RESERVE_DECODE: unset gives 4096; false for anything but a whole
// base-10 number from 0 to 2,147,483,647.
bool parse_kv_reserve(const char* text, int32_t& out);

// How long the accept loop waits after a failed accept: a pause for the
// failures that repeat until something is released (out of descriptors or
// memory), none for the others (a client that reset its connection early).
int accept_backoff_ms(int error);

struct ServerTuning {
  int send_timeout_ms = 30000;    // a client that stops reading ends its request after this
  size_t send_queue_bytes = size_t(1) << 20;  // reply bytes queued per connection before a request waits
  int socket_send_buffer = 0;     // the kernel's send buffer per client in bytes; 0: the system's choice
  int frame_timeout_ms = 120000;  // each image frame must arrive within this
  size_t max_pending_line = kMaxPendingLine;
  uint64_t max_frame_bytes = uint64_t(1) << 30;  // image bytes kept for one request
  int64_t progress_interval_ms = 1000;  // at most one prompt-progress line this often per request
  // Across connections (TOLVEX_SERVE_MAX_CONNS, TOLVEX_SERVE_FRAME_MB read by open() replace these).
  int max_connections = kDefaultMaxConns;
  uint64_t max_frame_bytes_total = kDefaultFrameMb << 20;  // image bytes kept by all connections
};

class Server {
 public:
  Server(Engine& eng, const ModelFacts& facts, const os::EnvSource& env, FILE* log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up up to the listening line; 0 when listening, else the exit status.
  // `bound`: a socket open_listener already bound to host:port (the server
  // takes it over, also on failure); kNoSocket: open one here.
  int open(const std::string& host, int port, os::Socket bound = os::kNoSocket);
  // The accept loop; returns only after stop().
  void run();
  // Ends the accept loop and every connection, and waits for their threads.
  void stop();
  // The port the server listens on (the system's pick for port 0).
  int port() const { return port_; }

  // How a connection or request thread is started (replaceable to test a
  // failed thread creation); it may throw std::system_error.
  std::function<void(std::function<void()>)> start_thread;
  // Called inside admission with the GPU turn held (replaceable to test a
  // failure there, such as an allocation that throws).
  std::function<void()> on_admission_turn;
  ServerTuning tuning;

 private:
  bool read_limits();
  // The connection.
  void serve_conn(os::Socket sock);
  bool answer(Conn& c, Cmd cmd, const std::string& line);
  bool count_unrecognised(Conn& c, int count);
  InfoFields info_fields();
  bool handle_gen(Conn& c, std::string& rbuf, const std::string& line, std::thread& worker);
  // Reads the request's image frames; with `images` they are kept there
  // (bounded per request and across connections), else drained.
  bool read_frames(Conn& c, std::string& rbuf, const GenReq& r, std::vector<std::vector<float>>* images,
                   FrameHold* hold);
  bool recv_exact(Conn& c, std::string& rbuf, char* dst, size_t n);
  // Queues a reply line for the connection's writer, waiting for room up to
  // the send time-out; false when it cannot be sent.
  bool send_line(Conn& c, const std::string& line);
  // A request's last line (never waits).
  void conn_finish(Conn& c, const std::string& line);
  // The connection's writer thread: sends the queued lines in order.
  void write_conn(Conn& c);
  void progress_idle();

  // The request, step by step (request.cpp).
  void gen_one(Conn& c, GenReq r, std::vector<std::vector<float>> images, FrameHold frames);
  bool images_acceptable(Request& d);
  const char* frames_rejected(int64_t id, const std::string& problem);
  bool mode_available(Request& d);
  bool admit_request(Request& d, std::optional<SlotLease>& lease);
  void run_admitted(Request& d);
  void resume_prefix(Request& d);
  void choose_generation_route(Request& d);
  bool head_takes_turn(Request& d, const RouteInput& ri, int64_t behind);
  bool sampled_head_takes_turn(Request& d, int64_t behind);
  void head_nears(Request& d, const CatchUpCost& cost, int64_t behind);
  bool head_scores(Request& d);
  void head_stands_aside(Request& d, const HeadTurn& t, int64_t behind);
  bool head_catches_up(Request& d, int64_t rows);
  void head_released(Request& d);
  void aside_token(Request& d);
  bool prefill_stopped(Request& d, int64_t upto);
  bool stage_positions_and_images(Request& d);
  void set_decoding_options(Request& d);
  void announce_gamma(const Request& d);
  void prefill_prompt(Request& d);
  void head_joins(Request& d, int64_t from);
  int64_t prefill_segments(Request& d, const std::vector<int64_t>& cuts, const std::function<void(const char*)>& cutprof);
  void prefill_last(Request& d, int64_t at, int64_t inpass_cut, const std::function<void(const char*)>& cutprof);
  void first_token(Request& d, const std::function<void(const char*)>& cutprof);
  void generate_tokens(Request& d);
  void finish_request(Request& d);
  void log_summary(const Request& d, double prompt_ms, double decode_ms, bool cancelled);
  // An error line after a log line giving the reason (none: logged already).
  void fail(Request& d, const char* why);
  void reset_failed_slot(Request& d);

  // Token delivery (decode.cpp).
  enum class Sent { ok, full, failed };
  // Queues a token's line. Outside a round the request may wait for room,
  // with the GPU turn given to the others meanwhile; inside one it never
  // waits (`full`).
  Sent send_token(Request& d, int32_t t, float lp, bool in_round = false);
  bool put_without_turn(Request& d, const std::string& line);
  void check_row(Request& d);
  void take_row(Request& d);
  void decode_plain(Request& d);
  void decode_driver(Request& d);
  bool commit_token(Request& d, int32_t tok, float lp);
  void run_driver(Request& d);
  bool checkpoint_step(Request& d);
  bool step_after_stop(Request& d, int32_t tok);
  void log_perf(Request& d);
  // Prompt progress inside the live sequence's prefill (the model's hook).
  void prompt_progress(GpuModel& m, int P, int layers);

  Engine& eng_;
  ModelFacts facts_;
  const os::EnvSource& env_;
  ServerLog log_;
  Scheduler sched_;
  PrefixStore prefixes_;
  os::Socket listener_ = os::kNoSocket;
  int port_ = 0;
  int32_t kv_reserve_ = 4096;
  int default_mode_ = 4;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> conn_counter_{0};
  std::atomic<uint64_t> req_serials_{0};  // the last request's serial
  bool prof_ = false;  // TOLVEX_PROF set: phase timing lines of each request
  bool ckpt_tokens_off_ = false;  // TOLVEX_CKPT_TOKENS reads as 0
  std::atomic<bool> gamma_said_greedy_{false}, gamma_said_sample_{false};

  std::mutex progress_mu_;
  Progress progress_;

  // Live connections, so that stop() can end them and wait.
  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::set<os::Socket> conns_;
  FrameBudget frames_{0};  // image bytes kept by all connections
  int live_threads_ = 0;
};

// The listening socket: checks the address, binds and listens (backlog 16).
// The program opens it before the model loads, so that an address in use is
// reported at once rather than after the load. Returns the socket, or
// kNoSocket after logging the failure line with the system's error text.
os::Socket open_listener(const std::string& host, int port, FILE* log);

// Start-up and the accept loop for the program; returns only when start-up
// fails, with the exit status. `bound` as for Server::open.
int serve_listen(Engine& eng, const ModelFacts& facts, const std::string& host, int port, const os::EnvSource& env,
                 FILE* log, os::Socket bound = os::kNoSocket);

}  // namespace tolvex::serve
