#include "cli/program.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/eval.h"
#include "cli/generate.h"
#include "cli/guarded_save.h"
#include "cli/logits_file.h"
#include "cli/mrope_test.h"
#include "cli/rope_settings.h"
#include "cli/text.h"
#include "cli/vision_test.h"
#include "core/switches.h"
#include "engine/gpu_backend.h"
#include "matmul/launch_glue.h"
#include "platform/file_io.h"
#include "platform/held_path.h"
#include "platform/net.h"
#include "model/gpu_model.h"
#include "server/serve.h"
#include "vision/stage.h"
#include "vision/vision_tower.h"
#include "weights/alloc.h"
#include "weights/container.h"

namespace tolvex {

namespace {

int not_in_this_build(const CliIo& io, const char* what) {
  emitf(io.err, "tolvex: this build does not have %s yet\n", what);
  return 2;
}

// The weight files in start-up order: the base, its overlays (a refused one
// is skipped with a line), the dense check, the vocabulary from lm_head.
void open_weights(ModelBackend& backend, const CliOptions& o, const GgufLoadOptions& gguf, ModelHparams& hp,
                  const os::EnvSource& env, const CliIo& io) {
  backend.open_base(o.base_path, gguf);
  for (const std::string& path : o.overlay_paths)
    if (const char* reason = backend.add_overlay(path))
      emitf(io.err, "overlay %s: %s, skipped\n", path.c_str(), reason);
  emitf(io.err, "loaded %zu tensors (base+%zu overlay)\n", backend.tensor_count(), o.overlay_paths.size());
  backend.check_dense();
  const int32_t rows = backend.vocab_rows();
  // A shape file that names another vocabulary describes other weights: the
  // run would otherwise go on with the weights' count and the user's mistake
  // unseen.
  if (hp.shape_vocab > 0 && hp.shape_vocab != rows) {
    const char* shape = env.find("TOLVEX_MODEL_SHAPE");
    throw std::runtime_error(strprintf(
        "the weights do not match the model shape: lm_head.weight has %d rows (the weights' vocabulary), the "
        "shape's vocab is %d (%s%s); set vocab = %d in the shape file or leave the key out",
        rows, hp.shape_vocab, shape ? "TOLVEX_MODEL_SHAPE=" : "the shape file", shape ? shape : "", rows));
  }
  hp.vocab = rows;
}

// Every file the run reads or writes, with what names it for the user: the
// command line's inputs, the files the variables name for the run to read
// (the model's shape, the GGUF files, the forced ids of speculative
// generation), then the files it writes (the logits file, the dumps).
struct RunFile {
  const char* what;
  std::string path;
  bool written;
};

std::vector<RunFile> run_files(const CliOptions& o, const os::EnvSource& env) {
  std::vector<RunFile> files;
  for (const auto& [what, path] : files_read(o)) files.push_back({what, path, false});
  auto add_var = [&](const char* var, bool written) {
    const char* v = env.find(var);
    if (v && *v) files.push_back({var, v, written});
  };
  for (const char* var : {"TOLVEX_MODEL_SHAPE", "TOLVEX_GGUF", "TOLVEX_GGUF_MTP"}) add_var(var, false);
  if (o.spec_gen >= 1) add_var("TOLVEX_SPEC_FORCE", false);
  if (!o.kld_save.empty()) files.push_back({"--kld-save", o.kld_save, true});
  add_var("TOLVEX_MROPE_DUMP", true);
  add_var("TOLVEX_MOE_TOPIDS_DUMP", true);
  return files;
}

// Whether writing `written` would replace or empty the file another of the
// run's files names as `other`: one existing file under both (the same
// device and inode), else the same name in the same folder (two files to be
// made). Two outputs into one device, pipe or socket (/dev/null, a
// terminal, /dev/stderr on a pipe) both go there whole and clash with
// nothing; an output over a file the run reads clashes whatever its kind.
bool one_file(const std::string& written, const std::string& other, bool other_written) {
  if (same_file(written, other)) {
    os::FileStatus st;
    return !(other_written && os::file_status(written, st) && (st.is_char_device || st.is_pipe || st.is_socket));
  }
  auto split = [](const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::pair<std::string, std::string>(".", p)
                                      : std::pair(p.substr(0, slash + 1), p.substr(slash + 1));
  };
  const auto [folder_a, name_a] = split(written);
  const auto [folder_b, name_b] = split(other);
  os::FileId ia, ib;
  return name_a == name_b && !name_a.empty() && os::file_identity(folder_a, ia) && os::file_identity(folder_b, ib) &&
         ia == ib;
}

// The refusal of a run that would write a file it also reads or writes by
// another name: a save would replace the user's ids or weights, and two
// outputs into one file would leave only the last. Checked once, before
// anything is opened. Empty when every file the run writes is its own.
std::string files_clash(const std::vector<RunFile>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].written) continue;
    for (size_t j = 0; j < files.size(); ++j)
      if (j != i && (j > i || !files[j].written) && one_file(files[i].path, files[j].path, files[j].written))
        return strprintf("%s and %s name the same file: %s\n", files[i].what, files[j].what, files[i].path.c_str());
  }
  return {};
}

// The traces the model writes as it runs, opened by the program before the
// run and handed to the backend (the model never opens their paths itself
// then); taken back and closed after it.
struct Traces {
  ModelBackend& backend;
  FILE* mrope = nullptr;  // TOLVEX_MROPE_DUMP outside --mrope-test
  FILE* moe = nullptr;    // TOLVEX_MOE_TOPIDS_DUMP
  explicit Traces(ModelBackend& b) : backend(b) {}
  Traces(const Traces&) = delete;
  Traces& operator=(const Traces&) = delete;
  ~Traces() {
    backend.set_trace_streams(nullptr, nullptr);
    for (FILE* f : {mrope, moe})
      if (f) std::fclose(f);
  }
};

// Opens the traces the variables name and hands them to the backend; false
// after the line naming the one that cannot take its trace (the run then
// ends with status 1).
bool open_traces(Traces& traces, const os::EnvSource& env, const CliIo& io) {
  const struct {
    const char* var;
    const char* prefix;
    FILE** stream;
  } named[] = {{"TOLVEX_MROPE_DUMP", "mrope", &traces.mrope}, {"TOLVEX_MOE_TOPIDS_DUMP", "moe", &traces.moe}};
  for (const auto& t : named) {
    const char* path = env.find(t.var);
    if (!path || !*path) continue;
    *t.stream = os::open_trace(path, t.prefix, io.err);
    if (!*t.stream) return false;
  }
  traces.backend.set_trace_streams(traces.mrope, traces.moe);
  return true;
}

// The M-RoPE dump file the variable names, "" when none.
std::string mrope_dump_path(const os::EnvSource& env) {
  const char* v = env.find("TOLVEX_MROPE_DUMP");
  return v ? v : "";
}

// The offline start-up from the token checks on, and the mode.
int run_offline(ModelBackend& backend, const CliOptions& o, const GgufLoadOptions& gguf, ModelHparams& hp,
                const os::EnvSource& env, const CliIo& io, Traces& traces) {
  const bool kld_mode = o.kld_mode();
  if (!kld_mode) {
    const std::string empty = empty_prompt(o);
    if (!empty.empty()) {
      emit(io.err, empty);
      return 2;
    }
    if (o.ppl && o.tokens.size() < 2) {
      emitf(io.err, "--ppl needs at least two tokens\n");
      return 2;
    }
  }
  const std::string overflow = context_overflow(o);
  if (!overflow.empty()) {
    emit(io.err, overflow);
    return 2;
  }

  // A base logits file that cannot be used is reported before the model
  // loads, not after it.
  if (!o.kld_base.empty()) {
    std::string message;
    if (logits_file_precheck(o.kld_base, message) != 0) {
      emit(io.err, message);
      return 2;
    }
  }
  // So is a save file that cannot be created (a folder, a missing folder, no
  // permission, a name a rename cannot replace).
  if (!o.kld_save.empty()) {
    std::string message;
    if (const int status = logits_save_precheck(o.kld_save, message); status != 0) {
      emit(io.err, message);
      return status;
    }
  }
  // And so are the dumps the model writes as it runs.
  if (!open_traces(traces, env, io)) return 1;

  open_weights(backend, o, gguf, hp, env, io);

  // Prompt ids must name vocabulary rows in every mode; a base logits file
  // replaces the prompt and its ids are checked by the comparison itself.
  if (!(kld_mode && !o.kld_base.empty())) {
    const PromptUse use = kld_mode ? PromptUse::kld : o.ppl ? PromptUse::ppl : PromptUse::generation;
    const std::string bad = check_prompt_vocab(o.tokens, hp.vocab, use);
    if (!bad.empty()) {
      emit(io.err, bad);
      backend.close();
      return 2;
    }
  }

  Engine& eng = backend.build_engine(o.maxctx, !o.no_ple);
  // The draft head's modes: refused without a usable head; otherwise the
  // prompt prefill also brings the head level with the prompt.
  if (o.mtp_test >= 1 || o.spec_gen >= 1) {
    if (o.mtp_test >= 1 && !o.mrope_grids.empty()) {
      emitf(io.err, "mrope: mtp-test not supported (acceptance harness measures text only)\n");
      backend.close();
      return 1;
    }
    if (!eng.mtp_ready()) {
      emitf(io.err, "mtp: no usable mtp.* weights in checkpoint\n");
      backend.close();
      return 1;
    }
    eng.set_mtp_follow(true);
  }
  std::vector<int32_t> generated(o.tokens);

  // Warm-up: one full piece of id 0, then back to an empty sequence. The MTP
  // test and speculative generation skip it when asked for at all.
  if (!os::env_set("TOLVEX_NOWARMUP", env) && o.mtp_test == 0 && o.spec_gen == 0) {
    const std::vector<int32_t> warm(static_cast<size_t>(std::max<int32_t>(eng.maxbatch(), 0)), 0);
    // Said as such: its timing line is not the prompt's.
    if (!warm.empty()) {
      emitf(io.err, "warm-up: one prefill piece of %zu tokens (TOLVEX_NOWARMUP=1 skips it)\n", warm.size());
      std::fflush(io.err);
      eng.prefill(warm.data(), static_cast<int32_t>(warm.size()), 0, true, false);
    }
    eng.reset_state();
  }

  if (!o.mrope_grids.empty() && !eng.build_mrope_positions(o.tokens, o.mrope_grids)) {
    emitf(io.err, "mrope: grids do not match the image token runs\n");
    backend.close();
    return 1;
  }

  int status = 0;
  if (kld_mode) {
    kld::Opts ko;
    ko.base_path = o.kld_base;
    ko.save_path = o.kld_save;
    ko.n_ctx = o.kld_ctx;
    ko.n_chunks = o.kld_chunks;
    status = kld::run(eng, o.tokens, ko, io);
  } else if (o.ppl) {
    status = run_ppl(eng, o.tokens, o.ppl_window_given ? o.ppl_window : 0, o.ppl_stride, io, env);
  } else {
    status = run_generation(eng, o, generated, io, env);
  }
  backend.close();
  return status;
}

// The server start-up: the weights, the engine for the context (65,536
// positions unless --maxctx was given), the warm-up, then the server, which
// returns only when it cannot start.
int run_serve(ModelBackend& backend, const CliOptions& o, const GgufLoadOptions& gguf, ModelHparams& hp,
              const os::EnvSource& env, const CliIo& io, Traces& traces) {
  const int32_t maxctx = o.maxctx_given ? o.maxctx : 65536;
  // The address first: one in use is reported at once, not after the model
  // has loaded.
  struct Listener {
    os::Socket s;
    ~Listener() {
      if (s != os::kNoSocket) os::close_socket(s);
    }
  } listener{serve::open_listener(o.host, o.port, io.err)};
  if (listener.s == os::kNoSocket) return 1;
  if (!open_traces(traces, env, io)) return 1;
  open_weights(backend, o, gguf, hp, env, io);
  Engine& eng = backend.build_engine(maxctx, !o.no_ple);
  serve::ModelFacts facts;
  facts.mtp = eng.has_draft_head();
  facts.weight_files.push_back(o.base_path);
  facts.weight_files.insert(facts.weight_files.end(), o.overlay_paths.begin(), o.overlay_paths.end());
  facts.vision_file = o.vision_tower;
  // The drafting drivers and the vision tower work on the model itself; the
  // tower is loaded before the warm-up.
  if (auto* gpu = dynamic_cast<GpuBackend*>(&backend)) facts.model = gpu->model();
  if (facts.model) {
    // The scheduler never lets a prefill lend the device inside a round.
    GpuModel* gm = facts.model;
    facts.in_round = [gm] { return gm->round_owner != 0; };
    facts.image_token = facts.model->hp.image_token;
    facts.video_token = facts.model->hp.video_token;
    if (!o.vision_tower.empty()) {
      load_vision(*facts.model, o.vision_tower);
      facts.vision = facts.model->vision != nullptr;
      facts.stage_images = [&env](GpuModel& m, const std::vector<int32_t>& prompt,
                                  const std::vector<MropeTriple>& grids,
                                  const std::vector<std::vector<float>>& patches, int first_new) {
        return stage_vision(m, prompt, grids, patches, first_new, env);
      };
    }
  }
  if (!os::env_set("TOLVEX_NOWARMUP", env)) {
    const std::vector<int32_t> warm(static_cast<size_t>(std::max<int32_t>(eng.maxbatch(), 0)), 0);
    if (!warm.empty()) {
      emitf(io.err, "warm-up: one prefill piece of %zu tokens (TOLVEX_NOWARMUP=1 skips it)\n", warm.size());
      std::fflush(io.err);
      eng.prefill(warm.data(), static_cast<int32_t>(warm.size()), 0, true, false);
    }
    eng.reset_state();
  }
  memory_report("ready");
  const os::Socket bound = listener.s;
  listener.s = os::kNoSocket;  // the server takes it over
  const int status = serve::serve_listen(eng, facts, o.host, o.port, env, io.err, bound);
  backend.close();
  return status;
}

// What every run checks at its end, whatever its mode: a kernel fault
// recorded on the way means the results came from a faulty computation, and
// results that could not be written were not delivered. Either turns a
// success into status 1.
int finish_run(int status, const CliIo& io) {
  const std::string fault = mm::take_kernel_fault();
  if (!fault.empty() && status == 0) {
    emitf(io.err, "tolvex: a kernel fault was recorded during the run (%s); its results are not valid\n",
          fault.c_str());
    status = 1;
  }
  errno = 0;
  const bool flushed = std::fflush(io.out) == 0;
  if ((!flushed || std::ferror(io.out)) && status == 0) {
    emitf(io.err, "tolvex: writing the results to standard output failed%s%s\n", errno ? ": " : "",
          errno ? std::strerror(errno) : "");
    status = 1;
  }
  return status;
}

int run_program(int argc, char** argv, ModelBackend& backend, const ProgramContext& ctx, const CliIo& io) {
  const os::EnvSource& env = ctx.env ? *ctx.env : os::process_env();
  try {
    if (!os::net_start()) {
      emitf(io.err, "network start-up failed\n");
      return 1;
    }
    if (argc < 2) {
      emit(io.err, std::string(kUsageText) + kUsagePointer);
      std::fflush(io.err);
      return 2;
    }
    const std::vector<std::string> args(argv, argv + argc);
    if (args[1] == "--help" || args[1] == "-h") {
      emit(io.out, std::string(kUsageText) + kUsagePointer);
      return 0;
    }
    ModelHparams& hp = ctx.hparams ? *ctx.hparams : hparams();
    std::string message;
    if (!rope_scaling_from_env(hp.rope, message, env)) {
      emitf(io.err, "%s\n", message.c_str());
      return 2;
    }
    // A switch that takes a number and holds other text would otherwise read
    // as 0 and quietly change the run.
    const std::string bad_switch = check_switch_numbers(env);
    if (!bad_switch.empty()) {
      emit(io.err, bad_switch);
      return 2;
    }

    const std::string base = argv[1];
    const std::string ext = ".gguf";
    GgufLoadOptions gguf = read_gguf_load_options(env);
    if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
      // The loading services refuse such a base (the dense check first).
      gguf.first_shard = base;
      gguf.dense = true;
      const char* mtp = env.find("TOLVEX_GGUF_MTP");
      emitf(io.err, "gguf: pure GGUF start from %s (MTP %s)\n", base.c_str(), mtp && *mtp ? mtp : "none");
    }

    const CliParse parsed = parse_cli(args, hp.rope, ctx.read_ids ? ctx.read_ids : IdFileReader(read_id_file));
    if (parsed.help) {
      emit(io.out, parsed.messages);
      return 0;
    }
    emit(io.err, parsed.messages);
    std::fflush(io.err);
    if (parsed.status != 0) return parsed.status;
    const CliOptions& o = parsed.options;
    hp.rope = o.rope;

    if (!o.vision_test.empty()) return run_vision_test(o, hp, io);
    // No file the run writes may be one it reads (the dumps are written by
    // every mode that builds the model, and would truncate the files under
    // the loaded weights or the ids before they are read) or another it
    // writes.
    const std::string clash = files_clash(run_files(o, env));
    if (!clash.empty()) {
      emit(io.err, clash);
      return 2;
    }
    const std::string dump = mrope_dump_path(env);
    if (o.mrope_test >= 0) {
      // The test's whole product is the dump: a path that cannot take it is
      // reported before the weights load, as a --kld-save path is.
      if (!dump.empty()) {
        std::string reason;
        if (!save_precheck(dump, reason)) {
          emitf(io.err, "mrope: write to %s failed: %s\n", dump.c_str(), reason.c_str());
          return 1;
        }
      }
      MropeTestTarget* target = backend.mrope_test_target();
      if (!target) return not_in_this_build(io, "the M-RoPE test (--mrope-test)");
      try {
        return run_mrope_test(*target, o, io, dump);
      } catch (...) {
        target->close();
        throw;
      }
    }
    // The dumps of the modes that run the model, opened by the mode before
    // the weights load (a path that cannot take one ends the run then, not
    // part way), closed once the model is gone.
    Traces traces(backend);
    if (o.serve) {
      try {
        return run_serve(backend, o, gguf, hp, env, io, traces);
      } catch (...) {
        backend.close();
        throw;
      }
    }

    try {
      return run_offline(backend, o, gguf, hp, env, io, traces);
    } catch (...) {
      backend.close();
      throw;
    }
  } catch (const std::exception& e) {
    std::fflush(io.out);
    emitf(io.err, "tolvex: %s\n", load_error_text(e).c_str());
    return 1;
  }
}

}  // namespace

int tolvex_main(int argc, char** argv, ModelBackend& backend, const ProgramContext& ctx) {
  const CliIo io{ctx.out, ctx.err};
  (void)mm::take_kernel_fault();  // one left from an earlier run in this process is not this run's
  return finish_run(run_program(argc, argv, backend, ctx, io), io);
}

}  // namespace tolvex
