// tvx-mkmini: writes a miniature model (base container, optional n-gram table
// overlay, and the shape file that selects the same shape).
//
//   tvx-mkmini --out PREFIX [--shape FILE] [--seed N] [--dense bf16|q8g32] [--v2]
//              [--experts q4cp|i4r] [--table fp8|iq4nl] [--table-overlay] [--no-mtp]
//              [--vocab N] [--vision] [--patches H,W] [--agreeing-head]
//
// --agreeing-head writes lm_head as zeros: the model and its draft head agree
// on every token, so every draft is accepted.
//
// Run the engine on it with TOLVEX_MODEL_SHAPE=PREFIX.shape.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "mini_model.h"
#include "mini_vision.h"
#include "weights/npy.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tvx-mkmini: %s\n", why);
  std::fprintf(stderr,
               "usage: tvx-mkmini --out PREFIX [--shape FILE] [--seed N] [--dense bf16|q8g32] [--v2]\n"
               "                  [--experts q4cp|i4r] [--table fp8|iq4nl] [--table-overlay] [--no-mtp]\n"
               "                  [--vocab N] [--vision] [--patches H,W] [--agreeing-head]\n");
  std::exit(2);
}

long long number(const char* opt, const char* text) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || v < 0) usage((std::string(opt) + " needs a non-negative integer").c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex::tools;
  MiniOptions opt;
  opt.hp = mini_default_hparams();
  std::string prefix;
  long long vocab = -1;
  int patch_h = 0, patch_w = 0;  // --patches: random patch rows for the vision test
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--out") {
      prefix = value();
    } else if (a == "--shape") {
      try {
        opt.hp = tolvex::hparams_from_file(value());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tvx-mkmini: %s\n", e.what());
        return 2;
      }
    } else if (a == "--seed") {
      opt.seed = uint64_t(number("--seed", value()));
    } else if (a == "--vocab") {
      vocab = number("--vocab", value());
    } else if (a == "--dense") {
      std::string v = value();
      if (v == "bf16") opt.dense = DenseFormat::Bf16;
      else if (v == "q8g32") opt.dense = DenseFormat::Q8g32;
      else usage("--dense takes bf16 or q8g32");
    } else if (a == "--experts") {
      std::string v = value();
      if (v == "q4cp") opt.experts = ExpertFormat::Q4cp;
      else if (v == "i4r") opt.experts = ExpertFormat::I4r;
      else usage("--experts takes q4cp or i4r");
    } else if (a == "--table") {
      std::string v = value();
      if (v == "fp8") opt.table = TableFormat::Fp8;
      else if (v == "iq4nl") opt.table = TableFormat::Iq4nl;
      else usage("--table takes fp8 or iq4nl");
    } else if (a == "--vision") {
      opt.vision = true;
    } else if (a == "--patches") {
      const std::string v = value();
      if (std::sscanf(v.c_str(), "%d,%d", &patch_h, &patch_w) != 2 || patch_h < 1 || patch_w < 1)
        usage("--patches takes H,W (two positive integers)");
    } else if (a == "--v2") {
      opt.v2 = true;
    } else if (a == "--table-overlay") {
      opt.table_overlay = true;
    } else if (a == "--agreeing-head") {
      opt.agreeing_head = true;
    } else if (a == "--no-mtp") {
      opt.mtp = false;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (prefix.empty()) usage("--out is required");
  if (vocab >= 0) {
    if (vocab < 1 || vocab > 0x7fffffff) usage("--vocab must be between 1 and 2147483647");
    opt.hp.vocab = int32_t(vocab);
  }
  // A tower's placeholders must be ids a prompt can carry.
  if (opt.vision) mini_placeholders_in_vocab(opt.hp);
  try {
    MiniFiles f = write_mini_model(prefix, opt);
    std::printf("base: %s\n", f.base.c_str());
    if (!f.overlay.empty()) std::printf("overlay: %s\n", f.overlay.c_str());
    std::printf("shape: %s\n", f.shape.c_str());
    if (!f.vision.empty()) std::printf("vision: %s\nmmproj: %s\n", f.vision.c_str(), f.mmproj.c_str());
    if (patch_h > 0) {
      const std::string path = prefix + "-patches.npy";
      const std::vector<float> p = mini_patches(int64_t(patch_h) * patch_w, opt.seed);
      tolvex::npy_write_f32(path, p.data(), uint64_t(patch_h) * uint64_t(patch_w), 1536);
      std::printf("patches: %s (grid 1,%d,%d)\n", path.c_str(), patch_h, patch_w);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvx-mkmini: %s\n", e.what());
    return 1;
  }
  return 0;
}
