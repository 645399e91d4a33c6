// tvx-geometry: loads a model the way the engine program does (base file,
// overlays, vocabulary from lm_head, arena, upload, side vectors), builds the
// GpuModel and prints its geometry.
//
//   TOLVEX_MODEL_SHAPE=mini.shape tvx-geometry [--maxctx N] BASE.zrw [OVERLAY.zrw ...]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "weights/alloc.h"
#include "model/arena_estimate.h"
#include "model/shape_match.h"
#include "weights/arena.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

using namespace tolvex;

namespace {

// Exits with 2, which tells a bad command line from a failed load, where main returns 1. Since it
// never returns, callers need no branch after it.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tvx-geometry: %s\nusage: tvx-geometry [--maxctx N] BASE.zrw [OVERLAY.zrw ...]\n", why);
  std::exit(2);
}

}  // namespace

// Parses all arguments before touching any file, so options may follow file names. The first file
// is the base and the rest are overlays, applied in command-line order.
int main(int argc, char** argv) {
  int32_t maxctx = 4096;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--maxctx") {
      if (i + 1 >= argc) usage("--maxctx needs a value");
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // A non-zero *end means trailing text, so "4k" is refused. An empty value parses as 0 and
      // fails the lower bound, and one too large for long is clamped by strtol and fails the
      // upper. The shift binds before the comparison, and the limit keeps the cast to int32_t
      // exact.
      if (*end || v < 1 || v > 1 << 24) usage("--maxctx must be between 1 and 16777216");
      maxctx = int32_t(v);
    } else if (!a.empty() && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) usage("no weight file given");
  try {
    // A reference, not a copy: the vocabulary stored through hparams() below is what the shape
    // check and the printout see.
    const ModelHparams& shape = hparams();
    auto store = weights_open(files[0]);
    // A non-null result is the reason an overlay was not used. It is reported on stderr and
    // loading goes on with the next file.
    for (size_t i = 1; i < files.size(); ++i)
      if (const char* why = check_overlay(*store, files[i]))
        std::fprintf(stderr, "overlay %s skipped: %s\n", files[i].c_str(), why);
    hparams().vocab = int32_t(store->tensor("lm_head.weight").dims[0]);
    // The environment variable may be unset, in which case a null pointer is passed on.
    check_weights_match_shape(*store, shape, std::getenv("TOLVEX_MODEL_SHAPE"));
    snapshot_vram_free();
    devarena_reserve(*store, maxctx);
    weights_upload(*store);
    v2_planes_load(*store);
    // The model gets a plain pointer while store keeps ownership. Declared earlier, store is
    // destroyed after m.
    GpuModel m(store.get(), maxctx);

    uint64_t arena = 0, pinned = 0;
    // The conditional picks the variable to add to, so every buffer that is not Pinned counts
    // towards the arena total, printed below as device memory.
    for (const BufSpec& b : m.plan) (b.place == BufPlace::Pinned ? pinned : arena) += b.bytes;
    std::printf("shape: %d layers, hidden %d x %d streams, %d experts (top %d), vocabulary %d\n", shape.n_layers,
                shape.hidden, shape.hc_streams, shape.n_experts, shape.top_k, shape.vocab);
    std::printf("maxctx %d, prefill chunk %d, batch cap %d\n", m.maxctx, m.maxbatch, m.maxbatch_cap);
    std::printf("kv: %d layer slots, %s, %lld token rows per slot, %d pages per sequence, pool %d pages\n",
                m.kv_layers, m.kv_paged ? "paged" : "unpaged", (long long)m.kv_tokens, m.pages_per_seq,
                m.pool_pages);
    std::printf("indexer: %d groups per sequence, %lld keys per slot\n", m.groups_per_seq,
                (long long)m.keys_per_slot);
    // Without a table the row count prints as 0 instead of following a null pointer.
    std::printf("ple table: %s, %llu rows, scale %g, rows read %s\n", m.ple.iq4nl ? "iq4nl" : "fp8",
                (unsigned long long)(m.ple.table ? m.ple.table->dims[0] : 0), double(m.ple.scale),
                m.ple.disk ? "from the file" : "from the mapping");
    std::printf("mtp head: %s\n", m.mtp.on ? "enabled" : "off");
    // Dividing as double keeps the fraction: 1572864 bytes print as 1.5 MiB.
    std::printf("buffers: %zu, %.1f MiB device, %.1f MiB pinned\n", m.plan.size(), double(arena) / (1 << 20),
                double(pinned) / (1 << 20));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvx-geometry: %s\n", load_error_text(e).c_str());
    return 1;
  }
  return 0;
}
