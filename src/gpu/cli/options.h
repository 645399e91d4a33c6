// The command line of `tolvex`: the usage text, the options with their
// defaults, how arguments are read, and the checks that run after reading,
// before any weight file is opened.
//
// `parse_cli` is a pure function of the arguments (apart from reading the
// --tokens-file files and asking whether the two --kld- paths are one file):
// it returns the options record, or the text for standard error and the exit
// status. Everything it would print goes into the result, in order, so the
// caller writes it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/hparams.h"
#include "engine/engine.h"  // MropeGrid

namespace tolvex {

// The only help the program prints: to standard error with exit status 2 when
// arguments are missing, to standard output with status 0 for --help or -h;
// the pointer line follows it every time.
extern const char kUsageText[];
extern const char kUsagePointer[];

struct CliOptions {
  std::string base_path;
  std::vector<std::string> overlay_paths;
  std::vector<int32_t> tokens;  // --tokens and --tokens-file, in command-line order
  bool tokens_given = false;    // a --tokens or --tokens-file option was given (its ids may be none)
  std::vector<std::string> tokens_files;  // the --tokens-file paths, in command-line order
  int32_t gen = 8;
  bool dump = false;
  bool show = false;
  std::vector<int32_t> split;
  bool no_ple = false;
  int32_t maxctx = 4096;  // the engine is built for 65,536 in server mode when not given
  bool maxctx_given = false;
  bool ppl = false;
  int32_t ppl_window = 0;
  bool ppl_window_given = false;
  int32_t ppl_stride = 0;
  bool ppl_stride_given = false;
  std::string kld_base;
  std::string kld_save;
  int32_t kld_ctx = 512;
  int32_t kld_chunks = -1;
  int32_t mtp_test = 0;
  int32_t spec_gen = 0;
  int32_t gamma = 7;
  std::vector<MropeGrid> mrope_grids;
  int32_t mrope_test = -1;
  std::string vision_tower;
  std::string vision_test;
  std::string patches;
  bool serve = false;
  std::string host = "127.0.0.1";
  int32_t port = 8730;
  RopeScaling rope;  // the variables' values, then the --rope- options

  bool kld_mode() const { return !kld_base.empty() || !kld_save.empty(); }
};

// Reads the ids of one --tokens-file into `ids` (appended), at most
// `max_ids` of them: once that many have arrived, the start of another piece
// stops the reading (`too_many`, `ids` holding the first `max_ids`). Only a
// regular file is read: a FIFO, a device such as /dev/zero or a directory is
// refused without waiting on it. A piece that is not wholly a number, or is
// a negative one (never a token id), stops the reading (`bad_id`, the piece
// in `bad`).
enum class IdFileRead { ok, unreadable, not_regular, too_many, bad_id };
using IdFileReader = std::function<IdFileRead(const std::string& path, size_t max_ids, std::vector<int32_t>& ids,
                                              std::string& bad)>;
IdFileRead read_id_file(const std::string& path, size_t max_ids, std::vector<int32_t>& ids, std::string& bad);

// The most prompt ids a run without a context bound on its prompt (windowed
// perplexity, KL divergence without a chunk limit) reads from its files.
inline constexpr size_t kPromptIdsMax = size_t(1) << 26;
// The most ids the prompt of these options may hold: the context when the
// whole prompt must fit into it, else what the evaluation reads at most. A
// KL-divergence run of a given number of chunks reads that many chunks' ids
// from its files and ignores the rest; the other runs refuse a file past it.
size_t prompt_id_limit(const CliOptions& o);

struct CliParse {
  int status = 0;        // 0: go on (or, with `help`, end with 0); else the exit status
  bool help = false;     // --help or -h: `messages` holds the usage for standard output
  std::string messages;  // everything for standard error, in order
  CliOptions options;
};

// args[0] is the program name, args[1] the base weight file (or --help / -h).
// Every argument after the overlays must be an option, and every numeric value
// wholly a number within the option's range (for --gen, --spec-gen,
// --mtp-test, --kld-ctx and the perplexity windows a range set by the
// context, --maxctx; token ids not below 0; --kld-chunks not 0): anything
// else is refused with status 2 and a message that names it and the
// option's rule. `rope` holds the settings the rotary variables left
// (defaults otherwise).
CliParse parse_cli(const std::vector<std::string>& args, const RopeScaling& rope,
                   const IdFileReader& read = read_id_file);

// The ids of one --tokens value ("," separated, empty pieces skipped) and of
// one --tokens-file text (separators ",", blank, tab and line ends), appended
// to `ids`. Every piece must be wholly a number (sign and digits, within 32
// bits): the first that is not ends the reading with false, the piece in `bad`.
bool parse_id_list(const std::string& text, std::vector<int32_t>& ids, std::string& bad);
bool parse_id_file(const std::string& text, std::vector<int32_t>& ids, std::string& bad);

// Which refusal text an out-of-vocabulary prompt id gets.
enum class PromptUse { generation, ppl, kld };
// The message for the first prompt id outside [0, vocab), or empty when all
// lie inside. The caller ends the run with status 2 on a message.
std::string check_prompt_vocab(const std::vector<int32_t>& ids, int32_t vocab, PromptUse use);

// The tokens the offline modes plan to add after the prompt (for the check
// against --maxctx).
int64_t planned_new_tokens(const CliOptions& o);
// The refusal of a prompt and its planned tokens that do not fit --maxctx:
// "tokens+gen exceed maxctx: " and the sum (prompt ids, generated tokens,
// the speculative draft allowance and why), or empty when they fit (or the
// mode has no such bound).
std::string context_overflow(const CliOptions& o);
// The refusal of a run without prompt ids ("need --tokens", saying so when
// the prompt options gave no ids), or empty.
std::string empty_prompt(const CliOptions& o);
// What the command line names for the run to read under the name `path`
// (the same file, however named: device and inode): "--tokens-file", "the
// base weight file", "the overlay file", "--kld-base", "--vision-tower",
// "--patches"; null when none. A file the run saves must not be one of them.
const char* input_named(const CliOptions& o, const std::string& path);
// The files the command line names for the run to read, each with what
// names it (as above), in that order; the unset ones left out.
std::vector<std::pair<const char*, std::string>> files_read(const CliOptions& o);

}  // namespace tolvex
