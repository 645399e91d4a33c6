// GpuModel construction on miniature models of several format mixes: the
// geometry table, the buffers of the plan, the PLE table and where its rows
// come from, the MTP head, and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"
#include "weights/alloc.h"
#include "weights/async_file.h"
#include "weights/formats.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using tools::MiniOptions;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The pairs are applied after the chunk default, so a test states just the switches it cares
// about. The default chunk of 64 also surfaces later as the maxbatch and as a factor of the
// route-sort capacity checked below.
os::MapEnv env_of(const Vars& vars) {
  os::MapEnv env{{"TOLVEX_PREFILL_CHUNK", "64"}};  // keeps the batched buffers small
  for (auto& [k, v] : vars) env.set(k, v);
  return env;
}

// Bytes currently counted by the device tracker; the peak is dropped. Callers take differences
// between two readings, so whatever other tests left allocated cancels out.
uint64_t device_total() {
  uint64_t total = 0, peak = 0;
  alloc_track_figures(device_tracker(), total, peak);
  return total;
}

// Reference values for a tensor, decoded on the CPU. It works just for formats the host decoder
// knows, which is why FormatMixes takes another route for ht tensors.
std::vector<float> host_f32(const TensorInfo& t) {
  std::vector<float> v(tensor_count(t));
  dequant_f32(t, v.data());
  return v;
}

}  // namespace

TEST(Construct, GeometryTable) {
  struct Case {
    const char* what;
    bool mtp;
    Vars vars;
    int maxctx;
    // Pages hold 256 tokens and the context is rounded up to whole pages: 1000 tokens need 4 pages
    // and 4096 need 16. A pool request of 10000 tokens rounds up to 40 pages, 2.50 times one
    // sequence. Groups are maxctx / 4, so 1000 gives 250, or 0 with dense attention.
    int kv_layers, pages_per_seq, pool_pages, groups;
    // Token rows per KV layer: maxctx when unpaged, otherwise the pool plus one guard page, so 4
    // pages give (4 + 1) * 256 = 1280. Keys are a quarter of that, 320 here, and 0 with dense
    // attention.
    int64_t kv_tokens, keys;
    std::vector<std::string> lines;    // must appear on standard error
    std::vector<std::string> absent;   // must not
  };
  // An empty value still switches a flag on, as the atomic, bf16 and dense rows rely on. The bf16
  // row asks for paging but expects the unpaged figures, 1000 tokens and 250 keys, because the
  // request is ignored with a message.
  const std::vector<Case> cases = {
      {"unpaged with mtp", true, {}, 1000, 2, 4, 4, 250, 1000, 250,
       {"mtp: draft head enabled (norm=branch hagg=branch kv=fp32 fc_hidden dtype=0)\n",
        "tolvex: state allocated (maxctx=1000)\n"},
       {"[kvpage]"}},
      {"paged", false, {{"TOLVEX_KV_PAGED", "1"}}, 1000, 1, 4, 4, 250, 1280, 320,
       {"[kvpage] paged QSA KV on: 4 pages x 256 tokens (+1 guard), on-demand alloc=lowest-first, kv=fp32\n"},
       {"pool enlarged", "mtp:"}},
      {"paged enlarged", true, {{"TOLVEX_KV_PAGED", "2"}, {"TOLVEX_KV_POOL_TOKENS", "10000"}}, 4096, 2, 16, 40, 1024,
       41 * 256, 41 * 64,
       {"on-demand alloc=scrambled+fifo(self-test), kv=fp32\n",
        "[kvpage] pool enlarged: 40 pages = 2.50x one sequence (TOLVEX_KV_POOL_TOKENS)\n"},
       {}},
      {"atomic forbids mtp", true, {{"TOLVEX_MOE_ATOMIC", ""}}, 1000, 1, 4, 4, 250, 1000, 250,
       {"mtp: disabled (moe_default=0)\n"}, {"draft head enabled"}},
      {"bf16 paging refused", true, {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_MTP_NORM", "full"}},
       1000, 2, 4, 4, 250, 1000, 250,
       {"[kvpage] TOLVEX_KV_PAGED ignored", "mtp: draft head enabled (norm=full hagg=branch kv=bf16"}, {}},
      {"dense attention", true, {{"TOLVEX_QSA_DENSE", ""}}, 1000, 2, 4, 4, 0, 1000, 0, {}, {}},
  };
  // The two model files are written once and shared by the rows; what varies from row to row is
  // the environment and the context length.
  MiniOptions opt = mini_options();
  MiniModel with_mtp = open_mini("geo_mtp", opt);
  opt.mtp = false;
  MiniModel without = open_mini("geo_plain", opt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = env_of(c.vars);
    ::testing::internal::CaptureStderr();
    GpuModel m((c.mtp ? with_mtp : without).store.get(), c.maxctx, env);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.kv_layers, c.kv_layers);
    // One KV layer belongs to the main model and a second is added for the draft head, so the
    // layer count tells whether the head should be on, even where the file has one but a switch
    // disables it.
    EXPECT_EQ(m.mtp.on, c.kv_layers == 2);
    EXPECT_EQ(m.pages_per_seq, c.pages_per_seq);
    EXPECT_EQ(m.pool_pages, c.pool_pages);
    EXPECT_EQ(m.groups_per_seq, c.groups);
    EXPECT_EQ(m.kv_tokens, c.kv_tokens);
    EXPECT_EQ(m.keys_per_slot, c.keys);
    EXPECT_EQ(m.maxbatch, 64);
    for (auto& l : c.lines) EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
    for (auto& l : c.absent) EXPECT_EQ(err.find(l), std::string::npos) << l << "\n" << err;
    if (m.kv_paged) {
      // Before any page is mapped, the entries all hold the id one past the last pool page, which
      // is the guard page: a pool of 4 pages has ids 0 to 3 and the table starts as {4, 4, 4, 4}.
      // The device copy must match the host one from the start.
      EXPECT_EQ(m.seq.page_table.ids, std::vector<int32_t>(size_t(m.pages_per_seq), m.pool_pages));
      EXPECT_EQ(m.seq.page_table.mapped, 0);
      EXPECT_EQ(std::vector<int32_t>(m.seq.d_ptab, m.seq.d_ptab + m.pages_per_seq), m.seq.page_table.ids);
    }
    // Every buffer of the plan is in place; an absent one stays null.
    for (const BufSpec& b : m.plan) {
      if (b.place == BufPlace::Separate || b.tag == "&pad_dummy") continue;
      // The accessor is checked with ASSERT because the next line calls it; going on with a null
      // one would crash the test program instead of reporting the tag.
      ASSERT_NE(b.slot, nullptr) << b.tag;
      EXPECT_NE(*b.slot(m), nullptr) << b.tag;
    }
    // This buffer needs both the draft head and sparse attention, so either one missing must leave
    // it null.
    EXPECT_EQ(m.seq.d_miraw == nullptr, !m.mtp.on || m.sw.qsa_dense);
    EXPECT_EQ(m.ws.d_iproj == nullptr, m.sw.qsa_dense);
    EXPECT_EQ(m.mtp.d_mR == nullptr, !m.mtp.on);
    if (m.mtp.on) {
      if (m.sw.kv_f32) {
        // The head's keys start right after the main layer's kv_tokens rows. In the enlarged paged
        // row that is 41 * 256 = 10496 rows in, so the guard page is part of the stride.
        EXPECT_EQ(m.mtp.mtp_kc, m.kv.d_kc + m.kv_tokens * m.hp.qsa_kv_width());  // slot A = 1
      }
      if (!m.sw.qsa_dense) {
        EXPECT_EQ(m.mtp.mtp_ik, m.kv.d_ik + m.hp.index_dim * m.keys_per_slot);
      }
    }
  }
}

TEST(Construct, BuffersStartAsSpecified) {
  MiniOptions opt = mini_options();
  MiniModel mm = open_mini("start", opt);
  auto env = env_of({});
  ::testing::internal::CaptureStderr();
  GpuModel m(mm.store.get(), 300, env);
  ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(m.tabs.d_posarr[i], i);
    // The ring has 9 slots, so position 299 maps to slot 2.
    ASSERT_EQ(m.tabs.d_ringarr[i], i % 9);
  }
  const ModelHparams& hp = m.hp;
  // Reads the buffer straight from the CPU, byte by byte. The lengths passed in come from the
  // plan, so the check covers a buffer to its planned end even if its size changes.
  auto all_zero = [](const void* p, uint64_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < n; ++i)
      if (b[i]) return false;
    return true;
  };
  EXPECT_TRUE(all_zero(m.seq.d_S, plan_find(m.plan, "&d_S")->bytes));
  EXPECT_TRUE(all_zero(m.seq.d_convst, plan_find(m.plan, "&d_convst")->bytes));
  EXPECT_TRUE(all_zero(m.seq.d_ring, plan_find(m.plan, "&d_ring")->bytes));
  EXPECT_TRUE(all_zero(m.seq.d_iraw, plan_find(m.plan, "&d_iraw")->bytes));
  EXPECT_EQ(*m.seq.d_pos, 0);
  EXPECT_EQ(*m.seq.d_ringpos, 0);
  EXPECT_EQ(*m.seq.d_rdelta, 0);
  EXPECT_EQ(m.seq.pos, 0);
  EXPECT_EQ(m.conc_rmax, 32);
  EXPECT_FLOAT_EQ(m.conc_quantum_ms, 300.0f);
  EXPECT_EQ(m.hp.pad_token, 248044);
  EXPECT_EQ(m.ltws_bytes, 67108864u);
  EXPECT_NE(m.blas, nullptr);
  EXPECT_NE(m.lt, nullptr);
  EXPECT_EQ(m.sm_cand_ids_host.size(), 33280u);
  EXPECT_EQ(m.slots.size(), 0u);
  EXPECT_EQ(m.n_slots, 1);
  EXPECT_EQ(m.hooks.pool_dry_hook, nullptr);
  EXPECT_EQ(m.seq.drafter.table.size(), size_t(kNgramTableEntries));
  // A sample from the middle of the table, standing for the -1 fill.
  EXPECT_EQ(m.seq.drafter.table[12345], -1);
  for (auto& v : m.seq.vgraphs) EXPECT_EQ(v.segments, 0);
  EXPECT_EQ(m.ple_rows_dev[0], m.ple_rows_host[0]);  // device-mapped pinned memory
  // Small weights arrive as their host decoding.
  auto mixer = host_f32(mm.store->tensor("hyper_connection_mixer.hc_norm.weight"));
  EXPECT_EQ(std::memcmp(m.tabs.d_hnorm_mixer, mixer.data(), mixer.size() * 4), 0);
  // Elements in one layer's convolution weight, which is also the stride between layers in
  // d_convw.
  const uint64_t C = hp.gdn_conv_channels() * hp.gdn_conv_width;
  auto conv2 = host_f32(mm.store->tensor("layers.2.linear_attn.conv1d.weight"));
  EXPECT_EQ(std::memcmp(m.tabs.d_convw + 2 * C, conv2.data(), C * 4), 0);  // layer 2 is gdn index 2
  auto kn = host_f32(mm.store->tensor("layers.3.self_attn.indexer.k_layernorm.weight"));
  // Several norms share one buffer: the key norm sits index_dim floats in, and below, the query
  // norm sits one hc_row into d_ple_nk. A change of packing order shows up here.
  EXPECT_EQ(std::memcmp(m.tabs.d_inorm + hp.index_dim, kn.data(), kn.size() * 4), 0);
  auto nq = host_f32(mm.store->tensor("layers.1.ple.norm_query.weight"));
  EXPECT_EQ(std::memcmp(m.tabs.d_ple_nk + hp.hc_row(), nq.data(), nq.size() * 4), 0);
  // The small-weight cache returns one copy per name.
  const float* a = m.hc_norm_dev("layers.0.attn_hyper_connection");
  EXPECT_EQ(a, m.hc_norm_dev("layers.0.attn_hyper_connection"));
  EXPECT_NE(a, m.hc_norm_dev("layers.0.mlp_hyper_connection"));
  EXPECT_NE(m.norm_dev("layers.3.self_attn.q_norm.weight"), nullptr);
}

TEST(Construct, PleTableWhereverItIs) {
  struct Case {
    const char* name;
    tools::TableFormat table;
    bool overlay;
  };
  // The table sits in the base file or in an overlay. The fp8 rows are read from disk in both
  // places, while the iq4nl table is not, so its loop pass ends early.
  for (const Case c : {Case{"ple_base", tools::TableFormat::Fp8, false}, Case{"ple_ovl", tools::TableFormat::Fp8, true},
                       Case{"ple_iq4", tools::TableFormat::Iq4nl, true}}) {
    SCOPED_TRACE(c.name);
    MiniOptions opt = mini_options();
    opt.table = c.table;
    opt.table_overlay = c.overlay;
    opt.mtp = false;
    MiniModel mm = open_mini(c.name, opt);
    auto env = env_of({});
    ::testing::internal::CaptureStderr();
    GpuModel m(mm.store.get(), 256, env);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The expected parameters are derived from the same options the file was written with, so opt
    // must not change between open_mini and this call.
    const tools::PleParams pp = tools::mini_ple_params(opt);
    EXPECT_EQ(std::memcmp(m.ple.mult, pp.mult, 24), 0);
    EXPECT_EQ(std::memcmp(m.ple.mod, pp.mod, 128), 0);
    EXPECT_EQ(std::memcmp(m.ple.off, pp.off, 128), 0);
    // Pointer equality: the model refers to the store's own tensor record, so the store has to
    // outlive the model.
    EXPECT_EQ(m.ple.table, &mm.store->tensor("layers.1.ple.ngram_embedding.weight"));
    const bool iq = c.table == tools::TableFormat::Iq4nl;
    EXPECT_EQ(m.ple.iq4nl, iq);
    const std::string from = "ple: n-gram table from " + mm.files.overlay + "\n";
    // Searches for the message without its path, so a table reported from any file would be
    // caught. Of the three cases just the fp8 overlay prints it.
    EXPECT_EQ(err.find("ple: n-gram table from") != std::string::npos, c.overlay && !iq) << err;
    if (iq) {
      EXPECT_FALSE(m.ple.disk);
      continue;
    }
    float scale = 0;
    const TensorInfo& t = *m.ple.table;
    // An fp8 element takes one byte, and the table's f32 scale follows directly after the last
    // one, at byte offset tensor_count. The copy avoids assuming that this address is aligned for
    // a float.
    std::memcpy(&scale, t.data + tensor_count(t), 4);
    EXPECT_EQ(m.ple.scale, scale);
    EXPECT_TRUE(m.ple.disk);
    // Files are in opening order, base first and overlay second. The offset must be relative to
    // the file that holds the table, since rows are read from that file by position.
    const MappedFile& f = mm.store->files[c.overlay ? 1 : 0];
    EXPECT_EQ(m.ple.file_offset, t.data - f.base);
    EXPECT_EQ(mm.store->table_file.path, f.path);
    if (c.overlay) {
      EXPECT_NE(err.find(from), std::string::npos) << err;
    }
  }
}

// A missing n-gram table fails construction with the PLE message (even when
// the front end will turn the block off later) and gives the route-sort
// scratch back.
TEST(Construct, MissingTableFailsAndReleasesTheRouteSort) {
  MiniOptions opt = mini_options();
  opt.table_overlay = true;
  opt.mtp = false;
  // The writer puts the table in an overlay that is then not opened, so the store lacks the
  // tensor.
  MiniModel mm = open_mini("no_table", opt, /*add_overlay=*/false);
  auto env = env_of({});
  ::testing::internal::CaptureStderr();
  const uint64_t before = device_total();
  try {
    GpuModel m(mm.store.get(), 256, env);
    FAIL() << "constructed without an n-gram table";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so a change of wording in the constructor has to be repeated
    // here.
    EXPECT_EQ(std::string(e.what()),
              "PLE n-gram table (layers.1.ple.ngram_embedding.weight) not found: zrw v2 keeps it in a separate file "
              "\xE2\x80\x94 set NGRAM_FILE (tolvex: pass that .zrw as an overlay)");
  }
  const uint64_t after = device_total();
  ::testing::internal::GetCapturedStderr();
  // Everything that stays is arena (here: fallback) memory of the plan.
  std::string msgs;
  // Rebuilds the plan from the same context length and switches, with the draft head off as in the
  // file, to get the expected byte count independently of the failed object.
  PlanInputs in = plan_inputs(hparams(), read_switches(hparams(), env), 256, false, &msgs);
  uint64_t arena = 0;
  for (auto& b : plan_buffers(in))
    if (b.place == BufPlace::Arena && b.group != BufGroup::Mtp) arena += b.bytes;
  // Exact equality: a route-sort allocation still held after the throw would make the left side
  // larger.
  EXPECT_EQ(after - before, arena);
}

TEST(Construct, FormatMixes) {
  struct Case {
    const char* name;
    tools::DenseFormat dense;
    bool v2;
    tools::ExpertFormat experts;
  };
  for (const Case c : {Case{"mix_q8", tools::DenseFormat::Q8g32, false, tools::ExpertFormat::Q4cp},
                       Case{"mix_v2", tools::DenseFormat::Bf16, true, tools::ExpertFormat::I4r}}) {
    SCOPED_TRACE(c.name);
    MiniOptions opt = mini_options();
    opt.dense = c.dense;
    opt.v2 = c.v2;
    opt.experts = c.experts;
    MiniModel mm = open_mini(c.name, opt);
    auto env = env_of({{"TOLVEX_INDEX_F32", ""}});
    ::testing::internal::CaptureStderr();
    GpuModel m(mm.store.get(), 512, env);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.mtp.on);
    // With index_f32 the indexer projection arrives as f32: through the host
    // decoder, or widened from the device's bf16 expansion for ht.
    const TensorInfo& t = mm.store->tensor("layers.3.self_attn.indexer.index_qk_proj.weight");
    const uint64_t n = tensor_count(t);
    if (t.dtype == kDtypeHt) {
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &m.tabs.d_iw[i], 4);
        // A bf16 value is the upper half of an f32, so widening leaves the low 16 bits zero: 1.0
        // is 0x3F800000 and passes, while 0.1f, 0x3DCCCCCD, would not. This shows the format of
        // the values, not that they are the right ones.
        ASSERT_EQ(bits & 0xFFFFu, 0u) << i;  // a widened bf16 value
      }
    } else {
      auto ref = host_f32(t);
      EXPECT_EQ(std::memcmp(m.tabs.d_iw, ref.data(), n * 4), 0);
    }
  }
}

// Teardown releases exactly the route-sort scratch.
TEST(Construct, TeardownReleasesTheRouteSortAndItsOwnPieces) {
  MiniOptions opt = mini_options();
  opt.mtp = false;
  MiniModel mm = open_mini("teardown", opt);
  for (bool host_route : {false, true}) {
    auto env = host_route ? env_of({{"TOLVEX_MOE_HOST_ROUTE", ""}}) : env_of({});
    const uint64_t start = device_total();
    ::testing::internal::CaptureStderr();
    auto* m = new GpuModel(mm.store.get(), 256, env);
    ::testing::internal::GetCapturedStderr();
    // Read before the delete, while the object still exists. The scratch takes 16 bytes per entry
    // of capacity plus the sort's temporary space; with top_k = 10 the capacity is 64 * 10 = 640
    // entries, or 10240 bytes. Host routing allocates none.
    const uint64_t rs = host_route ? 0
                                   : 4ull * m->route_sort.capacity * 4 + m->route_sort.temp_bytes;
    EXPECT_EQ(m->route_sort.capacity, host_route ? 0 : 64 * m->hp.top_k);
    // No arena here: every buffer is a piece of the model's own.
    EXPECT_FALSE(m->own_device.empty());
    const uint64_t before = device_total();
    delete m;
    // A lower bound, because the model's other pieces may be returned by the same delete.
    EXPECT_GE(before - device_total(), rs);
    // What stays are the small f32 weight copies, kept for the process.
    EXPECT_LT(device_total() - start, uint64_t(8) << 20);
  }
}

// A model gives back what it allocated outside the arena when it goes, so a
// process that builds one model after another (the test programs, a tool)
// does not run out of device memory.
TEST(Construct, DestroyedModelGivesItsMemoryBack) {
  tools::MiniOptions opt = testing_mini::mini_options();
  testing_mini::MiniModel mm = testing_mini::open_mini("construct-free", opt);
  size_t free0 = 0, total = 0;
  // Asks the driver for the free memory of the whole device, so allocations that bypass the
  // tracker count too.
  ASSERT_EQ(hipMemGetInfo(&free0, &total), hipSuccess);
  // Three rounds multiply a leak, which lifts even a modest one per model over the bound.
  for (int i = 0; i < 3; ++i) {
    testing_mini::Quiet q;
    GpuModel m(mm.store.get(), 256, testing_mini::use_mini_shape(), os::MapEnv{});
    // Declared after the model, so the sequence and the workspace are destroyed before it.
    SeqState other = m.new_sequence();
    Workspace twin = m.make_workspace(8);
    EXPECT_EQ(twin.cap, 8);
    EXPECT_NE(other.d_S, nullptr);
  }
  size_t free1 = 0;
  ASSERT_EQ(hipMemGetInfo(&free1, &total), hipSuccess);
  // A few small copies (the f32 small weights) may stay; whole models may not.
  EXPECT_LT(double(free0) - double(free1), 8.0 * 1048576);
}
