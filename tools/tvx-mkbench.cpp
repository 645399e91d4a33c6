// tvx-mkbench: writes a ready folder for tolvex-bench on a miniature model
// (model files, service.conf, token files, a byte-level tokenizer.json).
//
//   tvx-mkbench --out DIR [--no-mtp] [--no-tokenizer] [--max-context N] [--agreeing-head]
//
// --agreeing-head writes lm_head as zeros: the model and its draft head agree
// on every token (every draft is accepted).
//
// Then, from DIR: TOLVEX_MODEL_SHAPE=mini.shape tolvex-bench run
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "mini_bench.h"

int main(int argc, char** argv) {
  using namespace tolvex::tools;
  MiniBenchOptions opt;
  opt.model.hp = mini_default_hparams();
  opt.model.table_overlay = true;
  std::string out;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out = argv[++i];
    else if (a == "--no-mtp") opt.model.mtp = false;
    else if (a == "--no-tokenizer") opt.tokenizer = false;
    else if (a == "--agreeing-head") opt.model.agreeing_head = true;
    else if (a == "--max-context" && i + 1 < argc) opt.max_context = std::atoi(argv[++i]);
    else usage = true;
  }
  if (usage || out.empty() || opt.max_context <= 0) {
    std::fprintf(stderr,
                 "usage: tvx-mkbench --out DIR [--no-mtp] [--no-tokenizer] [--max-context N] [--agreeing-head]\n");
    return 2;
  }
  try {
    const MiniBenchFiles f = write_mini_bench(out, opt);
    std::printf("%s\n", f.conf.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvx-mkbench: %s\n", e.what());
    return 1;
  }
}
