// The CPU classes, the cap and the route defaults of each class, as tables:
// every row is a pure function of a feature set, so the routes of any class
// are tested on whatever CPU runs the suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/cpu_routes.h"
#include "platform/blas_common.h"
#include "platform/cpu_features.h"

using tolvex::cpu::Class;
using tolvex::cpu::Features;

namespace {

Features avx2() {
  Features f;
  f.avx2 = f.fma = f.f16c = true;
  return f;
}
Features skylake_sp() {  // AVX-512 F/CD/BW/DQ/VL, nothing later
  Features f = avx2();
  f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = true;
  return f;
}
Features cascade_lake() {  // + VNNI, still no VBMI
  Features f = skylake_sp();
  f.avx512vnni = true;
  return f;
}
Features ice_lake() {
  Features f = cascade_lake();
  f.avx512vbmi = f.avx512vbmi2 = true;
  return f;
}
Features zen4() {
  Features f = ice_lake();
  f.avx512bf16 = true;
  return f;
}
Features sapphire_rapids() {
  Features f = zen4();
  f.amx = true;
  return f;
}

}  // namespace

TEST(CpuClasses, ClassOfEachFeatureSet) {
  struct Row {
    const char* cpu;
    Features f;
    Class c;
  };
  Features no_f16c = avx2();
  no_f16c.f16c = false;
  Features avx512_no_dq = skylake_sp();
  avx512_no_dq.avx512dq = false;
  const Row rows[] = {
      {"none", Features{}, Class::Base},          {"avx2 without f16c", no_f16c, Class::Base},
      {"avx2", avx2(), Class::Avx2},              {"avx512 without dq", avx512_no_dq, Class::Avx2},
      {"skylake-sp", skylake_sp(), Class::Avx512}, {"cascade lake", cascade_lake(), Class::Avx512},
      {"ice lake", ice_lake(), Class::Avx512Vbmi}, {"zen 4", zen4(), Class::Avx512Bf16},
      {"sapphire rapids", sapphire_rapids(), Class::Avx512Bf16},
  };
  for (const Row& r : rows) EXPECT_EQ(tolvex::cpu::class_of(r.f), r.c) << r.cpu;
}

TEST(CpuClasses, CapTakesAwayAndNeverAdds) {
  using tolvex::cpu::capped;
  EXPECT_EQ(capped(sapphire_rapids(), Class::Avx2), avx2());
  EXPECT_EQ(capped(sapphire_rapids(), Class::Avx512), skylake_sp());
  EXPECT_EQ(capped(sapphire_rapids(), Class::Avx512Vbmi), ice_lake());
  EXPECT_EQ(capped(sapphire_rapids(), Class::Avx512Bf16), sapphire_rapids());
  // A CPU below the cap stays what it is.
  EXPECT_EQ(capped(avx2(), Class::Avx512Bf16), avx2());
  EXPECT_EQ(capped(skylake_sp(), Class::Avx512Vbmi), skylake_sp());
  for (Class c : {Class::Avx2, Class::Avx512, Class::Avx512Vbmi, Class::Avx512Bf16})
    EXPECT_LE(tolvex::cpu::class_of(capped(sapphire_rapids(), c)), c) << tolvex::cpu::class_name(c);
}

TEST(CpuClasses, CapValues) {
  struct Row {
    const char* text;
    bool ok;
    bool capped;
    Class c;
  };
  const Row rows[] = {
      {"", true, false, Class::Base},           {"native", true, false, Class::Base},
      {"avx2", true, true, Class::Avx2},        {"avx512", true, true, Class::Avx512},
      {"avx512-vbmi", true, true, Class::Avx512Vbmi}, {"avx512-bf16", true, true, Class::Avx512Bf16},
      {"AVX2", false, false, Class::Base},      {"avx512vbmi", false, false, Class::Base},
      {"base", false, false, Class::Base},      {"avx2 ", false, false, Class::Base},
  };
  for (const Row& r : rows) {
    const auto v = tolvex::cpu::parse_cap(r.text);
    EXPECT_EQ(v.ok, r.ok) << "'" << r.text << "'";
    EXPECT_EQ(v.cap.has_value(), r.capped) << "'" << r.text << "'";
    if (v.cap) {
      EXPECT_EQ(*v.cap, r.c) << r.text;
    }
  }
  EXPECT_NE(tolvex::cpu::cap_error("sse").find("avx2, avx512, avx512-vbmi, avx512-bf16"), std::string::npos);
}

// Every class's defaults, row by row. The exact routes (every expert batch on
// the GEMV route, 24 rows on the multi-row products) hold on every class;
// only the bf16 expert route, the measured round costs and the library that
// takes the GEMMs depend on units.
TEST(CpuRouteDefaults, OneRowPerClass) {
  struct Row {
    Class c;
    int gemvmr_rows;
    bool bf16_route;
    tolvex::RoundCostTable round_costs;
    bool dnnl;  // oneDNN takes the f32 and bf16 products
  };
  using tolvex::RoundCostTable;
  const Row rows[] = {
      {Class::Base, 24, false, RoundCostTable::none, false},
      {Class::Avx2, 24, false, RoundCostTable::avx2, false},
      {Class::Avx512, 24, false, RoundCostTable::avx512, true},
      {Class::Avx512Vbmi, 24, false, RoundCostTable::avx512, true},
      {Class::Avx512Bf16, 24, true, RoundCostTable::avx512, true},
  };
  const Features of[] = {Features{}, avx2(), skylake_sp(), ice_lake(), zen4()};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(tolvex::cpu::class_name(r.c));
    const tolvex::CpuRouteDefaults d = tolvex::cpu_route_defaults(r.c);
    EXPECT_EQ(d.gemvmr_rows, r.gemvmr_rows);
    EXPECT_EQ(d.moe.naive_max, tolvex::kMoeNaiveMaxEvery);
    EXPECT_EQ(d.moe.bf16_route, r.bf16_route);
    if (r.bf16_route) {
      EXPECT_EQ(d.moe.bf16_min, 1);
    }
    EXPECT_EQ(d.round_costs, r.round_costs);
    const auto libs = tolvex::blas::blas_libraries(of[i], true);
    EXPECT_EQ(libs.dnnl_f32, r.dnnl);
    EXPECT_EQ(libs.dnnl_bf16, r.dnnl);
    EXPECT_FALSE(tolvex::blas::blas_libraries(of[i], false).dnnl_f32);
    EXPECT_FALSE(tolvex::blas::blas_libraries(of[i], false).dnnl_bf16);
  }
}

// The engine's own row is the table's row of the features in force.
TEST(CpuRouteDefaults, InForceIsTheRowOfTheCappedFeatures) {
  const Class c = tolvex::cpu::class_of(tolvex::cpu::features());
  if (const auto cap = tolvex::cpu::cap_in_force()) {
    EXPECT_LE(c, *cap);
  }
  const tolvex::CpuRouteDefaults want = tolvex::cpu_route_defaults(c), got = tolvex::cpu_routes();
  EXPECT_EQ(got.gemvmr_rows, want.gemvmr_rows);
  EXPECT_EQ(got.moe.naive_max, want.moe.naive_max);
  EXPECT_EQ(got.moe.bf16_route, want.moe.bf16_route);
  EXPECT_EQ(got.round_costs, want.round_costs);
}

// A value outside the list stops a program before it does anything.
TEST(CpuClasses, BadCapStopsTheProgram) {
  const std::string cmd =
      std::string("TOLVEX_CPU_CAP=sse4 ") + TOLVEX_BINARY_DIR + "/tolvex --help 2>&1; echo \"exit=$?\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_NE(out.find("TOLVEX_CPU_CAP=sse4: expected avx2, avx512"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=2"), std::string::npos) << out;
}
