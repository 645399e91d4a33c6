// Reading the command line and the checks after it: a table of argument
// lists with the fields, the standard-error text and the status they give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../fifo_guard.h"
#include "cli/options.h"
#include "fake_engine.h"

using tolvex::CliOptions;
using tolvex::MropeGrid;

namespace {

// The usage text, written out independently of the program's copy.
const char kExpectedUsage[] =
    "usage: tolvex <base.zrw> [overlay.zrw ...] --tokens 1,2,3 [--gen N] [--dump] [--no-ple] [--maxctx N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --tokens-file IDS --ppl [--ppl-window N --ppl-stride N] [--maxctx N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --kld-base REF.kld [--kld-chunks N] [--kld-save OUT]   (llama.cpp KLD file)\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --tokens-file IDS --kld-save OUT [--kld-ctx 512] [--kld-chunks N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --serve [--host IPv4] [--port N] [--maxctx N] [--no-ple]\n"
    "       Serve defaults: --host 127.0.0.1 --port 8730 (IPv4)\n"
    "       M-RoPE: [--mrope-grid t,h,w ...] with --tokens; --mrope-test K dumps rope tables/decode positions without weights (TOLVEX_MROPE_DUMP=<file>)\n"
    "       YaRN: [--rope-factor F] [--rope-original-ctx N] [--rope-beta-fast F] [--rope-beta-slow F] [--rope-attn-scale F]\n"
    "       Vision: --vision-tower <sidecar.zrw> (serve: GEN suffix VIMG k + binary patch frames); --vision-test PREFIX --vision-tower S --patches x.npy --mrope-grid t,h,w (offline ViT parity dumps, no main checkpoint)\n";

std::vector<std::string> split_args(const std::string& line) {
  std::vector<std::string> args = {"tolvex", "base.zrw"};
  std::istringstream in(line);
  std::string a;
  while (in >> a) args.push_back(a == "''" ? std::string() : a);
  return args;
}

// Files the --tokens-file cases read.
tolvex::IdFileRead fake_reader(const std::string& path, size_t max_ids, std::vector<int32_t>& ids,
                               std::string& bad) {
  std::string text;
  if (path == "ids.txt") {
    text = "5, 6\t7\n\n8\r\n9,";
  } else if (path != "empty.txt") {
    return tolvex::IdFileRead::unreadable;
  }
  std::vector<int32_t> got;
  if (!tolvex::parse_id_file(text, got, bad)) return tolvex::IdFileRead::bad_id;
  // As the real reader: the first max_ids ids, then the refusal.
  ids.insert(ids.end(), got.begin(), got.begin() + ptrdiff_t(std::min(got.size(), max_ids)));
  if (got.size() > max_ids) return tolvex::IdFileRead::too_many;
  return tolvex::IdFileRead::ok;
}

tolvex::CliParse parse(const std::string& line) {
  return tolvex::parse_cli(split_args(line), tolvex::RopeScaling{}, fake_reader);
}

const char kExpectedPointer[] = "       Every option, switch and mode: README.md, section \"Options of tolvex\".\n";
const std::string kUsageTail = std::string(kExpectedUsage) + kExpectedPointer;

}  // namespace

TEST(CliUsage, TextByteForByte) {
  EXPECT_EQ(std::string(tolvex::kUsageText), std::string(kExpectedUsage));
  const std::string u = tolvex::kUsageText;
  EXPECT_EQ(u.size(), 1081u);
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 9);
  EXPECT_EQ(u.back(), '\n');
  // Fewer than two arguments: the usage, the pointer line and status 2.
  const auto r = tolvex::parse_cli({"tolvex"}, tolvex::RopeScaling{});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.messages, kUsageTail);
  // --help and -h, in the base file's place or among the options: the same
  // text, for standard output, and the run ends with status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"tolvex", "--help"},
                                                                {"tolvex", "-h"},
                                                                {"tolvex", "b.zrw", "--tokens", "1", "--help"},
                                                                {"tolvex", "b.zrw", "-h", "--gne", "8"}}) {
    SCOPED_TRACE(args.back());
    const auto h = tolvex::parse_cli(args, tolvex::RopeScaling{});
    EXPECT_TRUE(h.help);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.messages, kUsageTail);
  }
}

TEST(CliOptions, Table) {
  using Check = std::function<void(const CliOptions&)>;
  struct Case {
    const char* args;
    int status;
    std::string messages;  // the whole standard-error text
    Check check;
  };
  const Check none = [](const CliOptions&) {};
  const std::string ppl_msg =
      "--ppl is text-only and cannot be combined with serve, vision, MTP, M-RoPE, dump or split modes\n";
  const std::string kld_msg =
      "--kld-* is text-only and cannot be combined with ppl, serve, vision, MTP, M-RoPE, dump or split modes\n";
  const std::string win_msg = "--ppl-window and --ppl-stride require --ppl and 1 <= stride < window <= maxctx\n";
  const std::string vis_msg = "--vision-test needs --vision-tower, --patches and --mrope-grid t,h,w\n";
  const std::string warn300k =
      "warning: maxctx 300000 exceeds native context 262144 without YaRN; positions beyond it are unvalidated (set "
      "--rope-factor to extend)\n";
  const Case cases[] = {
      // Defaults.
      {"--tokens 1,2,3", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.tokens, (std::vector<int32_t>{1, 2, 3}));
         EXPECT_EQ(o.gen, 8);
         EXPECT_EQ(o.maxctx, 4096);
         EXPECT_FALSE(o.maxctx_given);
         EXPECT_EQ(o.kld_ctx, 512);
         EXPECT_EQ(o.kld_chunks, -1);
         EXPECT_EQ(o.mtp_test, 0);
         EXPECT_EQ(o.spec_gen, 0);
         EXPECT_EQ(o.gamma, 7);
         EXPECT_EQ(o.mrope_test, -1);
         EXPECT_EQ(o.host, "127.0.0.1");
         EXPECT_EQ(o.port, 8730);
         EXPECT_FALSE(o.no_ple);
         EXPECT_EQ(o.rope.factor, 1.0);
       }},
      // Mistakes are refused with a message naming the argument: unknown
      // options, values glued on with "=", values that are not wholly a
      // number (ids too), stray arguments after the options.
      {"--tokens 1 --gne 8", 2, "unknown option --gne (tolvex --help lists the options)\n", none},
      {"--tokens 1 --dupm", 2, "unknown option --dupm (tolvex --help lists the options)\n", none},
      {"--tokens 1 --verbose 3 --gen 4", 2, "unknown option --verbose (tolvex --help lists the options)\n", none},
      {"--tokens 1 --maxctx=64", 2, "--maxctx=64: give the value as the next argument (--maxctx 64)\n", none},
      {"--tokens=1,2", 2, "--tokens=1,2: give the value as the next argument (--tokens 1,2)\n", none},
      {"--tokens 1 --serve=1", 2, "--serve=1: give the value as the next argument (--serve 1)\n", none},
      {"--tokens 1 --gen=", 2, "--gen=: give the value as the next argument (--gen )\n", none},
      {"--tokens 1 --frob=2", 2, "unknown option --frob=2 (tolvex --help lists the options)\n", none},
      {"--tokens 1 --gen abc", 2, "--gen expects a whole number, got \"abc\"\n", none},
      {"--tokens 1 --gen 12x", 2, "--gen expects a whole number, got \"12x\"\n", none},
      {"--tokens 1 --gen ''", 2, "--gen expects a whole number, got \"\"\n", none},
      {"--tokens 1 --gen --dump", 2, "--gen expects a whole number, got \"--dump\"\n", none},
      // A whole number beyond what the option takes: the range is said.
      {"--tokens 1 --gen 99999999999", 2,
       "--gen expects a whole number from 0 to 4095, got \"99999999999\" (out of range: the context, --maxctx 4096, "
       "holds a prompt id at least and the generated tokens)\n", none},
      {"--tokens 1 --gen -1", 2,
       "--gen expects a whole number from 0 to 4095, got \"-1\" (out of range: the context, --maxctx 4096, holds a "
       "prompt id at least and the generated tokens)\n", none},
      // A context-bound range follows a --maxctx given after the option.
      {"--tokens 1 --gen 99999999999 --maxctx 64", 2,
       "--gen expects a whole number from 0 to 63, got \"99999999999\" (out of range: the context, --maxctx 64, "
       "holds a prompt id at least and the generated tokens)\n", none},
      // A count of 32 bits past the context is the context check's, which
      // counts the prompt too (before loading, "tokens+gen exceed maxctx").
      {"--tokens 1 --gen 64 --maxctx 64", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.gen, 64); }},
      {"--tokens 1 --gen 99 --gen 3 --maxctx 64", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.gen, 3); }},
      {"--serve --gen 65535", 0, "", none},  // the server's context: 65,536 unless given
      // Below 1, --spec-gen and --mtp-test are off: ordinary generation.
      {"--tokens 1 --spec-gen -4 --mtp-test -3", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.spec_gen, -4);
         EXPECT_EQ(o.mtp_test, -3);
       }},
      {"--tokens 1 --spec-gen 99999999999 --gamma 0 --maxctx 64", 2,
       "--spec-gen expects a whole number, the tokens generated: up to 55 (below 1: off); got \"99999999999\" (out "
       "of range: the context, --maxctx 64, holds a prompt id at least, the generated tokens and 8 drafted ones past "
       "them)\n", none},
      {"--tokens 1 --mtp-test -99999999999", 2,
       "--mtp-test expects a whole number, the test steps: up to 4095 (below 1: off); got \"-99999999999\" (past 32 "
       "bits)\n", none},
      // The draft length is limited to 0..8 where it is used: above 8 takes 8,
      // below 1 adapts.
      {"--tokens 1 --gamma 9 --gamma -1", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.gamma, -1); }},
      {"--tokens 1 --gamma 0 --spec-gen 3", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.gamma, 0); }},
      {"--kld-save o --tokens 1 --kld-ctx 99999999999 --maxctx 64", 2,
       "--kld-ctx expects a whole number from 16 to 64, got \"99999999999\" (out of range: a chunk holds 16 ids at "
       "least and fits the context, --maxctx 64)\n", none},
      {"--kld-save o --tokens 1 --kld-ctx 15", 2,
       "--kld-ctx expects a whole number from 16 to 4096, got \"15\" (out of range: a chunk holds 16 ids at least "
       "and fits the context, --maxctx 4096)\n", none},
      {"--kld-save o --tokens 1 --kld-ctx 64 --maxctx 64", 0, "", none},
      // The default chunk length must fit the context of a save without a
      // base file; a comparison takes its chunk length from the base file.
      {"--kld-save o --tokens 1 --maxctx 256", 2,
       "--kld-ctx is 512 by default, more than the context, --maxctx 256: give --kld-ctx from 16 to 256\n", none},
      {"--kld-base b --maxctx 256", 0, "", none},
      // Token ids: whole numbers, but none below 0 nor past 32 bits.
      {"--tokens 99999999999", 2,
       "--tokens expects token ids, got \"99999999999\" in \"99999999999\" (out of range: token ids run from 0 to the "
       "vocabulary's size less 1)\n", none},
      {"--tokens 3,-1", 2,
       "--tokens expects token ids, got \"-1\" in \"3,-1\" (out of range: token ids run from 0 to the vocabulary's "
       "size less 1)\n", none},
      {"--tokens 1 --maxctx 3000000000", 2,
       "--maxctx expects a whole number from 1 to 2147483647, got \"3000000000\" (out of range)\n", none},
      {"--tokens 1 --maxctx -3000000000", 2,
       "--maxctx expects a whole number from 1 to 2147483647, got \"-3000000000\" (out of range)\n", none},
      {"--serve --port 99999999999", 2, "--port expects a whole number from 0 to 65535, got \"99999999999\" (out of range)\n", none},
      {"--tokens 1 --maxctx 64k", 2, "--maxctx expects a whole number, got \"64k\"\n", none},
      {"--serve --port abc", 2, "--port expects a whole number, got \"abc\"\n", none},
      {"--tokens 1 --ppl-window 4.5", 2, "--ppl-window expects a whole number, got \"4.5\"\n", none},
      {"--tokens 1 --ppl-stride x", 2, "--ppl-stride expects a whole number, got \"x\"\n", none},
      {"--tokens 1 --kld-ctx 1e3", 2, "--kld-ctx expects a whole number, got \"1e3\"\n", none},
      {"--tokens 1 --kld-chunks all", 2, "--kld-chunks expects a whole number, got \"all\"\n", none},
      {"--tokens 1 --mtp-test on", 2, "--mtp-test expects a whole number, got \"on\"\n", none},
      {"--tokens 1 --spec-gen 3O", 2, "--spec-gen expects a whole number, got \"3O\"\n", none},
      {"--tokens 1 --gamma auto", 2, "--gamma expects a whole number, got \"auto\"\n", none},
      {"--tokens 1 --mrope-test k", 2, "--mrope-test expects a whole number, got \"k\"\n", none},
      {"--tokens 1,abc", 2, "--tokens expects whole numbers separated by \",\", got \"abc\" in \"1,abc\"\n", none},
      {"--tokens 1;2", 2, "--tokens expects whole numbers separated by \",\", got \"1;2\" in \"1;2\"\n", none},
      {"--tokens 1 --split 2,x", 2, "--split expects whole numbers separated by \",\", got \"x\" in \"2,x\"\n",
       none},
      {"--tokens 1 --mrope-grid 1,4,b", 2,
       "--mrope-grid expects whole numbers separated by \",\", got \"b\" in \"1,4,b\"\n", none},
      {"--tokens 1 extra.zrw", 2,
       "unexpected argument extra.zrw: overlay files come right after the base file, before the first option\n",
       none},
      {"--tokens 1,,2", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.tokens, (std::vector<int32_t>{1, 2})); }},
      {"--tokens 1 --gen 12 --gen -3 --gen +4", 0, "", [](const CliOptions& o) { EXPECT_EQ(o.gen, 4); }},
      {"--tokens 4 --tokens-file ids.txt --tokens 10,3", 0, "",
       [](const CliOptions& o) { EXPECT_EQ(o.tokens, (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 3})); }},
      {"--tokens 1 --tokens-file empty.txt", 0, "",
       [](const CliOptions& o) { EXPECT_EQ(o.tokens, (std::vector<int32_t>{1})); }},
      {"--tokens 1 --tokens-file missing.txt --gen 3", 2, "--tokens-file missing.txt cannot be read\n", none},
      {"--tokens 1 --split 2,,3 --split 1", 0, "",
       [](const CliOptions& o) { EXPECT_EQ(o.split, (std::vector<int32_t>{2, 3, 1})); }},
      {"--mrope-grid 1,4", 2, "--mrope-grid expects t,h,w\n", none},
      {"--tokens 1 --mrope-grid 1,4,6,9 --mrope-grid 2,3,3", 0, "",
       [](const CliOptions& o) { EXPECT_EQ(o.mrope_grids, (std::vector<MropeGrid>{{1, 4, 6}, {2, 3, 3}})); }},
      // Overlays: up to the first argument with a dash.
      {"a.zrw b.zrw --tokens 1 --no-ple", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.base_path, "base.zrw");
         EXPECT_EQ(o.overlay_paths, (std::vector<std::string>{"a.zrw", "b.zrw"}));
         EXPECT_TRUE(o.no_ple);
       }},
      // Server address.
      {"--serve --host localhost", 2, "invalid engine listen address localhost:8730 (expected IPv4)\n", none},
      {"--serve --host -1", 2, "--host requires an IPv4 address\n", none},
      {"--serve --host", 2, "--host requires an IPv4 address\n", none},
      // A port outside 0 .. 65535 is named alone (the address is not at fault).
      {"--serve --port 70000", 2, "--port 70000 is outside 0 to 65535\n", none},
      {"--serve --port 99999", 2, "--port 99999 is outside 0 to 65535\n", none},
      {"--serve --port -1", 2, "--port -1 is outside 0 to 65535\n", none},
      {"--serve --port 0 --host 10.1.2.3", 0, "",
       [](const CliOptions& o) {
         EXPECT_TRUE(o.serve);
         EXPECT_EQ(o.port, 0);
         EXPECT_EQ(o.host, "10.1.2.3");
       }},
      // Without --serve the address is not checked.
      {"--tokens 1 --host localhost --port 70000", 0, "", none},
      // The address check comes before the YaRN checks.
      {"--serve --port 70000 --rope-factor 0.5", 2, "--port 70000 is outside 0 to 65535\n", none},
      // Value options in last position.
      {"--tokens 1 --gen", 2, "--gen requires a value\n" + kUsageTail, none},
      {"--tokens", 2, "--tokens requires a value\n" + kUsageTail, none},
      {"--tokens 1 --kld-save", 2, "--kld-save requires a value\n" + kUsageTail, none},
      // The first failing option ends parsing: the later bad grid is not reached.
      {"--gen --maxctx --mrope-grid 1", 2, "--gen expects a whole number, got \"--maxctx\"\n", none},
      {"--gen 1 --mrope-grid 1 --gen", 2, "--mrope-grid expects t,h,w\n", none},
      // The context.
      {"--tokens 1 --maxctx 0", 2, "--maxctx must be at least 1 (got 0)\n", none},
      {"--tokens 1 --maxctx -5", 2, "--maxctx must be at least 1 (got -5)\n", none},
      {"--tokens 1 --maxctx 8192", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.maxctx, 8192);
         EXPECT_TRUE(o.maxctx_given);
       }},
      // Rotary options.
      {"--tokens 1 --rope-factor", 2, "--rope-factor requires a valid numeric value\n", none},
      {"--tokens 1 --rope-factor 2x", 2, "--rope-factor requires a valid numeric value\n", none},
      {"--tokens 1 --rope-original-ctx 65536.0", 2, "--rope-original-ctx requires a valid numeric value\n", none},
      {"--tokens 1 --rope-factor 0.5", 2,
       "invalid YaRN config: factor>=1, original_ctx>0, beta_fast>=beta_slow>0, attention_scale>=0\n", none},
      {"--tokens 1 --rope-factor 4 --rope-original-ctx 65536 --maxctx 262145", 2,
       "maxctx 262145 exceeds YaRN range factor 4 x original_ctx 65536 = 262144; lower --maxctx or raise "
       "--rope-factor\n",
       none},
      {"--tokens 1 --rope-factor 4 --rope-original-ctx 65536 --maxctx 262144 --rope-attn-scale 0", 0,
       "RoPE: YaRN factor=4 original_ctx=65536 beta_fast=32 beta_slow=1 attention_scale=1.13863\n",
       [](const CliOptions& o) {
         EXPECT_EQ(o.rope.factor, 4.0);
         EXPECT_EQ(o.rope.original_ctx, 65536);
       }},
      {"--tokens 1 --maxctx 300000", 0, warn300k, none},
      // The warning is printed before a later check refuses.
      {"--tokens 1,2 --maxctx 300000 --ppl --dump", 2, warn300k + ppl_msg, none},
      // --ppl combinations.
      {"--tokens 1,2 --ppl --show", 0, "", [](const CliOptions& o) { EXPECT_TRUE(o.show); }},
      {"--tokens 1,2 --ppl --vision-tower x", 0, "", none},
      {"--tokens 1,2 --ppl --serve", 2, ppl_msg, none},
      {"--tokens 1,2 --ppl --split 1", 2, ppl_msg, none},
      {"--tokens 1,2 --ppl --mrope-grid 1,2,2", 2, ppl_msg, none},
      {"--tokens 1,2 --ppl --mtp-test 1", 2, ppl_msg, none},
      {"--tokens 1,2 --ppl --mtp-test 0 --spec-gen 0", 0, "", none},
      {"--tokens 1,2 --ppl --vision-test p --vision-tower t --patches x --mrope-grid 1,1,1", 2, ppl_msg, none},
      // --kld-* combinations.
      {"--kld-save out --mrope-test 0", 2, kld_msg, none},
      {"--ppl --kld-base f", 2, kld_msg, none},
      {"--kld-base f --dump", 2, kld_msg, none},
      {"--kld-base f --spec-gen 3", 2, kld_msg, none},
      // The vision files are no input of a comparison: refused, not ignored.
      {"--kld-save out --tokens 1,2 --vision-tower t.zrw", 2, kld_msg, none},
      {"--kld-base f --patches x.npy", 2, kld_msg, none},
      {"--kld-save out", 2, "--kld-save without --kld-base needs --tokens-file\n", none},
      {"--kld-save out --tokens 1,2", 0, "",
       [](const CliOptions& o) {
         EXPECT_TRUE(o.kld_mode());
         EXPECT_EQ(o.kld_save, "out");
       }},
      {"--kld-base ref.kld --kld-chunks 2 --kld-ctx 64", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.kld_base, "ref.kld");
         EXPECT_EQ(o.kld_chunks, 2);
         EXPECT_EQ(o.kld_ctx, 64);
       }},
      // An empty path does not select the mode.
      {"--kld-save '' --tokens 1 --dump", 0, "", [](const CliOptions& o) { EXPECT_FALSE(o.kld_mode()); }},
      // Windows.
      {"--tokens 1,2 --ppl-window 512 --ppl-stride 512 --ppl", 2, win_msg, none},
      {"--tokens 1,2 --ppl-window 4 --ppl-stride 2", 2, win_msg, none},
      {"--tokens 1,2 --ppl --ppl-window 4", 2, win_msg, none},
      {"--tokens 1,2 --ppl --ppl-window 1 --ppl-stride 1", 2, win_msg, none},
      {"--tokens 1,2 --ppl --ppl-window 8192 --ppl-stride 1", 2, win_msg, none},
      {"--tokens 1,2 --ppl --ppl-window 8192 --ppl-stride 1 --maxctx 8192", 0, "", none},
      {"--tokens 1,2 --ppl --ppl-window 4 --ppl-stride 2", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.ppl_window, 4);
         EXPECT_EQ(o.ppl_stride, 2);
         EXPECT_TRUE(o.ppl_window_given && o.ppl_stride_given);
       }},
      // The vision test.
      {"--vision-test p --vision-tower t", 2, vis_msg, none},
      {"--vision-test p --vision-tower t --patches x.npy --mrope-grid 1,2,2", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.vision_test, "p");
         EXPECT_EQ(o.patches, "x.npy");
       }},
      // Scalars repeat, last wins.
      {"--tokens 1 --gen 3 --gen 5 --gamma 12 --mtp-test -2 --spec-gen 4", 0, "",
       [](const CliOptions& o) {
         EXPECT_EQ(o.gen, 5);
         EXPECT_EQ(o.gamma, 12);
         EXPECT_EQ(o.mtp_test, -2);
         EXPECT_EQ(o.spec_gen, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = parse(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.messages, c.messages);
    if (r.status == 0) c.check(r.options);
  }
}

TEST(CliOptions, RotaryOptionsOverrideTheVariables) {
  tolvex::RopeScaling from_env;
  from_env.factor = 2;
  from_env.beta_fast = 64;
  auto r = tolvex::parse_cli(split_args("--tokens 1 --rope-factor 4"), from_env);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.options.rope.factor, 4.0);      // the option
  EXPECT_EQ(r.options.rope.beta_fast, 64.0);  // the variable's value stays
}

TEST(CliOptions, SameKldFileIsRefusedBeforeItIsTouched) {
  const std::string dir = clitest::temp_dir("same_kld");
  const std::string f = dir + "/ref.kld";
  { std::ofstream(f) << "keep me"; }
  // The same file under another spelling, and through a hard link.
  const std::string other = dir + "/../same_kld/./ref.kld";
  const std::string link = dir + "/link.kld";
  std::filesystem::create_hard_link(f, link);
  for (const std::string& save : {f, other, link}) {
    SCOPED_TRACE(save);
    auto r = tolvex::parse_cli({"tolvex", "b.zrw", "--kld-base", f, "--kld-save", save}, tolvex::RopeScaling{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.messages, "--kld-base and --kld-save name the same file: " + save + "\n");
  }
  std::ifstream in(f);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  // A different file (existing or not yet) is fine.
  auto ok = tolvex::parse_cli({"tolvex", "b.zrw", "--kld-base", f, "--kld-save", dir + "/new.kld"},
                              tolvex::RopeScaling{});
  EXPECT_EQ(ok.status, 0) << ok.messages;
}

// Every file the run reads is refused as the save's target, before it is
// touched: the user's ids or weights would otherwise be replaced by logits.
TEST(CliOptions, KldSaveNeverReplacesAFileTheRunReads) {
  const std::string dir = clitest::temp_dir("save_over_input");
  const std::string ids = dir + "/ids.txt", base = dir + "/m.zrw", overlay = dir + "/o.zrw";
  { std::ofstream(ids) << "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"; }
  { std::ofstream(base) << "weights"; }
  { std::ofstream(overlay) << "overlay"; }
  std::filesystem::create_hard_link(ids, dir + "/ids-link.txt");
  struct Case {
    std::string save, err;
  };
  const Case cases[] = {
      {ids, "--kld-save and --tokens-file name the same file: " + ids + "\n"},
      {dir + "/ids-link.txt", "--kld-save and --tokens-file name the same file: " + dir + "/ids-link.txt\n"},
      {dir + "/../save_over_input/ids.txt",
       "--kld-save and --tokens-file name the same file: " + dir + "/../save_over_input/ids.txt\n"},
      {base, "--kld-save and the base weight file name the same file: " + base + "\n"},
      {overlay, "--kld-save and the overlay file name the same file: " + overlay + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    auto r = tolvex::parse_cli({"tolvex", base, overlay, "--tokens-file", ids, "--kld-save", c.save},
                               tolvex::RopeScaling{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.messages, c.err);
  }
  EXPECT_EQ(std::filesystem::file_size(ids), 39u);
  EXPECT_EQ(std::filesystem::file_size(base), 7u);
  EXPECT_EQ(std::filesystem::file_size(overlay), 7u);
  auto ok = tolvex::parse_cli({"tolvex", base, overlay, "--tokens-file", ids, "--kld-save", dir + "/out.kld"},
                              tolvex::RopeScaling{});
  EXPECT_EQ(ok.status, 0) << ok.messages;

  // A prompt option that gave no ids: the message says the prompt is empty.
  { std::ofstream(dir + "/empty.txt") << " \n"; }
  for (const std::vector<std::string>& prompt :
       {std::vector<std::string>{"--tokens", ""}, std::vector<std::string>{"--tokens-file", dir + "/empty.txt"}}) {
    std::vector<std::string> args = {"tolvex", base, "--kld-save", dir + "/out.kld"};
    args.insert(args.end(), prompt.begin(), prompt.end());
    auto e = tolvex::parse_cli(args, tolvex::RopeScaling{});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.messages, "--kld-save without --kld-base needs --tokens-file: the prompt is empty (the prompt "
                          "options given hold no token ids)\n");
  }
  auto none = tolvex::parse_cli({"tolvex", base, "--kld-save", dir + "/out.kld"}, tolvex::RopeScaling{});
  EXPECT_EQ(none.messages, "--kld-save without --kld-base needs --tokens-file\n");
}

TEST(CliOptions, IdLists) {
  struct Case {
    const char* text;
    bool file;  // the --tokens-file separators
    bool ok;
    std::vector<int32_t> ids;  // what was read, up to the bad piece
    const char* bad;
  };
  const Case cases[] = {
      {",1,,2,-3,+4,", false, true, {1, 2, -3, 4}, ""},
      {"", false, true, {}, ""},
      {"1 2\t3,4\n5\r\n\n 6 ", true, true, {1, 2, 3, 4, 5, 6}, ""},
      {"1, 2", false, false, {1}, " 2"},
      {"1,+4x", false, false, {1}, "+4x"},
      {"2147483647,-2147483648", false, true, {INT32_MAX, INT32_MIN}, ""},
      {"99999999999", false, false, {}, "99999999999"},
      {"1 two 3", true, false, {1}, "two"},
      {"-", true, false, {}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> ids;
    std::string bad;
    const bool ok = c.file ? tolvex::parse_id_file(c.text, ids, bad) : tolvex::parse_id_list(c.text, ids, bad);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(CliOptions, PromptVocabularyCheck) {
  using tolvex::PromptUse;
  const std::vector<int32_t> good = {0, 5, 9};
  EXPECT_EQ(tolvex::check_prompt_vocab(good, 10, PromptUse::generation), "");
  const std::vector<int32_t> high = {0, 10, -1};
  const std::vector<int32_t> low = {3, -1};
  EXPECT_EQ(tolvex::check_prompt_vocab(high, 10, PromptUse::ppl), "--ppl token 1 is out of vocabulary: 10\n");
  EXPECT_EQ(tolvex::check_prompt_vocab(low, 10, PromptUse::kld), "kld: token 1 out of vocabulary: -1\n");
  EXPECT_EQ(tolvex::check_prompt_vocab(high, 10, PromptUse::generation),
            "token 1 is out of vocabulary (10 ids): 10\n");
}

TEST(CliOptions, PlannedNewTokens) {
  struct Case {
    const char* args;
    int64_t planned;
  };
  const Case cases[] = {
      {"--tokens 1", 8},
      {"--tokens 1 --gen 3", 3},
      {"--tokens 1,2 --ppl --gen 30", 0},
      {"--tokens 1 --mtp-test 5 --spec-gen 9", 5},
      {"--tokens 1 --spec-gen 10 --gamma 3", 13},
      {"--tokens 1 --spec-gen 10 --gamma 12", 18},
      {"--tokens 1 --spec-gen 10 --gamma 0", 18},
      {"--tokens 1 --mtp-test -1 --gen 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = parse(c.args);
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(tolvex::planned_new_tokens(r.options), c.planned);
  }
}

TEST(CliOptions, TokensFileFromDisk) {
  const std::string dir = clitest::temp_dir("tokens_file");
  const std::string ids = dir + "/ids.txt";
  { std::ofstream(ids) << "3,4\n5\n"; }
  auto ok = tolvex::parse_cli({"tolvex", "b.zrw", "--tokens-file", ids, "--tokens", "6"}, tolvex::RopeScaling{});
  ASSERT_EQ(ok.status, 0) << ok.messages;
  EXPECT_EQ(ok.options.tokens, (std::vector<int32_t>{3, 4, 5, 6}));
  for (const std::string& bad : {dir + "/missing.txt", dir}) {  // a missing file and a directory
    auto r = tolvex::parse_cli({"tolvex", "b.zrw", "--tokens-file", bad, "--tokens", "6"}, tolvex::RopeScaling{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.messages, "--tokens-file " + bad + " cannot be read\n");
  }
  // A piece that is not an id is named, also one longer than any id.
  const std::string words = dir + "/words.txt";
  { std::ofstream(words) << "3 4\nfive 6\n"; }
  const std::string longer = dir + "/long.txt";
  { std::ofstream(longer) << "1 " << std::string(40, '7') << "\n"; }
  auto w = tolvex::parse_cli({"tolvex", "b.zrw", "--tokens-file", words}, tolvex::RopeScaling{});
  EXPECT_EQ(w.status, 2);
  EXPECT_EQ(w.messages, "--tokens-file " + words +
                            ": \"five\" is not a token id (whole numbers separated by \",\", blanks, tabs or line "
                            "ends)\n");
  // A whole number that is no token id: below 0, or past 32 bits.
  for (const std::string piece : {"-1", "99999999999"}) {
    const std::string out = dir + "/out.txt";
    { std::ofstream(out) << "3 " << piece << "\n"; }
    auto r = tolvex::parse_cli({"tolvex", "b.zrw", "--tokens-file", out}, tolvex::RopeScaling{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.messages, "--tokens-file " + out + ": \"" + piece +
                              "\" is out of range (token ids run from 0 to the vocabulary's size less 1)\n");
  }
  auto l = tolvex::parse_cli({"tolvex", "b.zrw", "--tokens-file", longer}, tolvex::RopeScaling{});
  EXPECT_EQ(l.status, 2);
  EXPECT_EQ(l.messages, "--tokens-file " + longer + ": \"" + std::string(32, '7') +
                            "...\" is not a token id (whole numbers separated by \",\", blanks, tabs or line ends)\n");
}

// --tokens-file reads regular files only, and never more ids than the run can
// take: a FIFO without a writer, /dev/zero and /dev/urandom are refused at
// once; a file with more ids than the context is cut off with a message,
// whichever side of --tokens-file the --maxctx option stands.
TEST(CliOptions, TokensFileSpecialFilesAndLimits) {
  const std::string dir = clitest::temp_dir("tokens_file_limits");
  auto parse_disk = [](std::vector<std::string> tail) {
    std::vector<std::string> args = {"tolvex", "b.zrw"};
    args.insert(args.end(), tail.begin(), tail.end());
    return tolvex::parse_cli(args, tolvex::RopeScaling{});
  };
  fifo_guard::Fifo fifo(dir + "/pipe");
  for (const std::string& special : {fifo.path(), std::string("/dev/zero"), std::string("/dev/urandom")}) {
    SCOPED_TRACE(special);
    tolvex::CliParse r;
    EXPECT_TRUE(fifo.run([&] { r = parse_disk({"--tokens-file", special}); }));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.messages, "--tokens-file " + special + " cannot be read: not a regular file\n");
  }

  const std::string ids = dir + "/ten.txt";
  { std::ofstream(ids) << "1 2 3 4 5\n6,7,8,9,10\n"; }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string messages;
    size_t count;
  };
  const Case cases[] = {
      {{"--tokens-file", ids, "--maxctx", "10"}, 0, "", 10},
      {{"--maxctx", "10", "--tokens-file", ids}, 0, "", 10},
      {{"--tokens", "0", "--tokens-file", ids, "--maxctx", "10"}, 2,
       "--tokens-file " + ids + ": the prompt holds more than 10 ids, more than the context takes (--maxctx 10)\n", 0},
      {{"--tokens-file", ids, "--maxctx", "9"}, 2,
       "--tokens-file " + ids + ": the prompt holds more than 9 ids, more than the context takes (--maxctx 9)\n", 0},
      // Evaluations over many windows or chunks take more than one context.
      {{"--tokens-file", ids, "--ppl", "--ppl-window", "4", "--ppl-stride", "2", "--maxctx", "4"}, 0, "", 10},
      {{"--tokens-file", ids, "--kld-save", dir + "/o.kld", "--kld-ctx", "16", "--maxctx", "16"}, 0, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const auto r = parse_disk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.messages, c.messages);
    if (c.status == 0) { EXPECT_EQ(r.options.tokens.size(), c.count); }
  }
}

// A KL-divergence run of a given number of chunks reads no more of its
// --tokens-file than those chunks' ids and ignores the rest, as it does with
// inline ids, whatever follows them in the file; without a chunk count the
// file is read whole, and the other modes still refuse a file past their
// bound.
TEST(CliOptions, TokensFileBeyondTheChunksIsIgnored) {
  const std::string dir = clitest::temp_dir("tokens_file_chunks");
  const std::string forty = dir + "/forty.txt";
  {
    std::ofstream f(forty);
    for (int i = 1; i <= 40; ++i) f << i << (i % 8 ? " " : "\n");
  }
  // Ids the run evaluates, then text that is no id at all.
  const std::string tail = dir + "/tail.txt";
  {
    std::ofstream f(tail);
    for (int i = 1; i <= 16; ++i) f << i << ",";
    f << "\nnot ids -1 99999999999\n";
  }
  const std::string save = dir + "/o.kld";
  auto ids_from = [](int first, int count) {
    std::vector<int32_t> v;
    for (int i = 0; i < count; ++i) v.push_back(first + i);
    return v;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string messages;
    std::vector<int32_t> tokens;
  };
  const Case cases[] = {
      {{"--tokens-file", forty, "--kld-save", save, "--kld-ctx", "16", "--kld-chunks", "1"}, 0, "", ids_from(1, 16)},
      {{"--kld-chunks", "2", "--tokens-file", forty, "--kld-save", save, "--kld-ctx", "16"}, 0, "", ids_from(1, 32)},
      {{"--tokens-file", tail, "--kld-save", save, "--kld-ctx", "16", "--kld-chunks", "1"}, 0, "", ids_from(1, 16)},
      // More chunks than the file holds: all of it.
      {{"--tokens-file", forty, "--kld-save", save, "--kld-ctx", "16", "--kld-chunks", "9"}, 0, "", ids_from(1, 40)},
      // Negative: all chunks, the whole file.
      {{"--tokens-file", forty, "--kld-save", save, "--kld-ctx", "16", "--kld-chunks", "-1"}, 0, "", ids_from(1, 40)},
      // Inline ids before the file count first; the ones after it are kept,
      // as inline ids always are (the run takes whole chunks from the front).
      {{"--tokens", "100", "--tokens-file", forty, "--tokens", "200", "--kld-save", save, "--kld-ctx", "16",
        "--kld-chunks", "1"},
       0, "", [&] {
         std::vector<int32_t> v = {100};
         for (int32_t id : ids_from(1, 15)) v.push_back(id);
         v.push_back(200);
         return v;
       }()},
      // A file that is no list of ids is still refused where the run reads it.
      {{"--tokens-file", tail, "--kld-save", save, "--kld-ctx", "16", "--kld-chunks", "2"}, 2,
       "--tokens-file " + tail + ": \"not\" is not a token id (whole numbers separated by \",\", blanks, tabs or line "
       "ends)\n", {}},
      // Generation: the context bounds the prompt, and a longer file is refused.
      {{"--tokens-file", forty, "--maxctx", "16"}, 2,
       "--tokens-file " + forty + ": the prompt holds more than 16 ids, more than the context takes (--maxctx 16)\n",
       {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"tolvex", "b.zrw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = tolvex::parse_cli(args, tolvex::RopeScaling{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.messages, c.messages);
    if (c.status == 0) { EXPECT_EQ(r.options.tokens, c.tokens); }
  }
}

// Every integer option's refusal states what the option takes, in its own
// terms: the range it really has, or its rule (a capped length, "off" or
// "all" below a bound), never the ends of 32 bits as if they were a range
// (except for --maxctx, whose range they are). Values inside the rule are
// taken.
TEST(CliOptions, IntegerRefusalsStateTheOptionsRule) {
  struct Case {
    const char* args;
    std::string messages;  // empty: taken
  };
  const Case cases[] = {
      {"--tokens 1 --gamma 99999999999",
       "--gamma expects a whole number, the draft length: 1 to 8 (above 8 takes 8), or 0 or below to adapt it; got "
       "\"99999999999\" (past 32 bits)\n"},
      {"--tokens 1 --gamma -99999999999",
       "--gamma expects a whole number, the draft length: 1 to 8 (above 8 takes 8), or 0 or below to adapt it; got "
       "\"-99999999999\" (past 32 bits)\n"},
      {"--tokens 1 --gamma 2147483647", ""},
      {"--tokens 1 --spec-gen -99999999999 --maxctx 64",
       "--spec-gen expects a whole number, the tokens generated: up to 56 (below 1: off); got \"-99999999999\" (past "
       "32 bits)\n"},
      {"--tokens 1 --spec-gen 99999999999 --gamma 3 --maxctx 64",
       "--spec-gen expects a whole number, the tokens generated: up to 60 (below 1: off); got \"99999999999\" (out of "
       "range: the context, --maxctx 64, holds a prompt id at least, the generated tokens and 3 drafted ones past "
       "them)\n"},
      {"--tokens 1 --spec-gen -2147483648", ""},
      {"--tokens 1 --mtp-test -99999999999 --maxctx 64",
       "--mtp-test expects a whole number, the test steps: up to 63 (below 1: off); got \"-99999999999\" (past 32 "
       "bits)\n"},
      {"--tokens 1 --mtp-test 99999999999 --maxctx 64",
       "--mtp-test expects a whole number, the test steps: up to 63 (below 1: off); got \"99999999999\" (out of range: "
       "the context, --maxctx 64, holds a prompt id at least and the test steps)\n"},
      {"--tokens 1 --ppl --ppl-window 99999999999 --ppl-stride 1 --maxctx 64",
       "--ppl-window expects a whole number from 2 to 64, got \"99999999999\" (out of range: a window holds 2 ids at "
       "least and fits the context, --maxctx 64)\n"},
      {"--tokens 1 --ppl --ppl-window -99999999999 --ppl-stride 1",
       "--ppl-window expects a whole number from 2 to 4096, got \"-99999999999\" (out of range: a window holds 2 ids "
       "at least and fits the context, --maxctx 4096)\n"},
      {"--tokens 1 --ppl --ppl-stride 99999999999 --ppl-window 32",
       "--ppl-stride expects a whole number from 1 to 31, got \"99999999999\" (out of range: the windows move by 1 id "
       "at least and by less than a window, --ppl-window 32)\n"},
      {"--tokens 1 --ppl --ppl-stride -99999999999 --maxctx 64",
       "--ppl-stride expects a whole number from 1 to 63, got \"-99999999999\" (out of range: the windows move by 1 "
       "id at least and by less than a window, which fits the context, --maxctx 64)\n"},
      // A window or stride of 32 bits keeps the check of the two together.
      {"--tokens 1 --ppl --ppl-window 1 --ppl-stride 1",
       "--ppl-window and --ppl-stride require --ppl and 1 <= stride < window <= maxctx\n"},
      {"--tokens 1 --ppl --ppl-window 32 --ppl-stride 16", ""},
      {"--tokens 1 --mrope-test 99999999999",
       "--mrope-test expects a whole number, the decode positions dumped: 0 or more (below 0: off); got "
       "\"99999999999\" (past 32 bits)\n"},
      {"--tokens 1 --mrope-test -99999999999",
       "--mrope-test expects a whole number, the decode positions dumped: 0 or more (below 0: off); got "
       "\"-99999999999\" (past 32 bits)\n"},
      {"--tokens 1 --mrope-test -7", ""},
      // No chunk evaluates nothing: refused before anything loads, in every
      // mode; a negative count means all chunks.
      {"--kld-save o --tokens 1 --kld-ctx 16 --kld-chunks 0",
       "--kld-chunks expects a whole number, the most chunks evaluated: 1 or more, or below 0 for all of them; got "
       "\"0\" (out of range: 0 chunks evaluate nothing)\n"},
      {"--kld-base b --kld-chunks 0",
       "--kld-chunks expects a whole number, the most chunks evaluated: 1 or more, or below 0 for all of them; got "
       "\"0\" (out of range: 0 chunks evaluate nothing)\n"},
      {"--kld-base b --kld-chunks 99999999999",
       "--kld-chunks expects a whole number, the most chunks evaluated: 1 or more, or below 0 for all of them; got "
       "\"99999999999\" (past 32 bits)\n"},
      {"--kld-base b --kld-chunks -5", ""},
      {"--kld-base b --kld-chunks 3", ""},
      // Whose range the 32 bits are, and the others' ranges, unchanged.
      {"--tokens 1 --maxctx 3000000000",
       "--maxctx expects a whole number from 1 to 2147483647, got \"3000000000\" (out of range)\n"},
      {"--tokens 1 --gen -1",
       "--gen expects a whole number from 0 to 4095, got \"-1\" (out of range: the context, --maxctx 4096, holds a "
       "prompt id at least and the generated tokens)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = parse(c.args);
    EXPECT_EQ(r.status, c.messages.empty() ? 0 : 2);
    EXPECT_EQ(r.messages, c.messages);
    if (std::string(c.args).find("--maxctx 3000000000") == std::string::npos) {
      EXPECT_EQ(r.messages.find("2147483647"), std::string::npos);
      EXPECT_EQ(r.messages.find("2147483648"), std::string::npos);
    }
  }
}
