#include "platform/cpu_features.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// OpenBLAS chooses its kernels once, when it is loaded, from OPENBLAS_CORETYPE
// or the CPU; a build with every kernel set (Debian's) exports the calls that
// choose again. Weak: a build without them is left as it chose.
extern "C" {
char* openblas_get_corename(void) __attribute__((weak));
void gotoblas_dynamic_init(void) __attribute__((weak));
void gotoblas_dynamic_quit(void) __attribute__((weak));
}

namespace tolvex::cpu {

Class class_of(const Features& f) {
  if (!f.avx2_unit()) return Class::Base;
  if (!f.avx512_unit()) return Class::Avx2;
  if (f.avx512bf16) return Class::Avx512Bf16;
  if (f.avx512vbmi) return Class::Avx512Vbmi;
  return Class::Avx512;
}

const char* class_name(Class c) {
  switch (c) {
    case Class::Base: return "base";
    case Class::Avx2: return "avx2";
    case Class::Avx512: return "avx512";
    case Class::Avx512Vbmi: return "avx512-vbmi";
    case Class::Avx512Bf16: return "avx512-bf16";
  }
  return "?";
}

CapValue parse_cap(std::string_view s) {
  if (s.empty() || s == "native") return {true, std::nullopt};
  for (Class c : {Class::Avx2, Class::Avx512, Class::Avx512Vbmi, Class::Avx512Bf16})
    if (s == class_name(c)) return {true, c};
  return {};
}

Features capped(Features f, Class cap) {
  if (cap < Class::Avx512Bf16) f.avx512bf16 = f.amx = false;
  if (cap < Class::Avx512Vbmi) f.avx512vbmi = f.avx512vbmi2 = f.avx512vnni = false;
  if (cap < Class::Avx512) f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = false;
  if (cap < Class::Avx2) f.avx2 = f.fma = f.f16c = false;
  return f;
}

Features detected() {
  Features f;
#if defined(__x86_64__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.f16c = __builtin_cpu_supports("f16c");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512dq = __builtin_cpu_supports("avx512dq");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  f.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  f.avx512bf16 = __builtin_cpu_supports("avx512bf16");
  f.amx = __builtin_cpu_supports("amx-tile") && __builtin_cpu_supports("amx-bf16");
#endif
  return f;
}

std::string cap_error(std::string_view value) {
  return "TOLVEX_CPU_CAP=" + std::string(value) +
         ": expected avx2, avx512, avx512-vbmi, avx512-bf16 or native (the largest instruction-set class the engine "
         "may use)";
}

namespace {

struct State {
  Features f;
  std::optional<Class> cap;
};

State read_state() {
  State s;
  s.f = detected();
  const char* v = std::getenv("TOLVEX_CPU_CAP");
  const CapValue c = parse_cap(v ? v : "");
  if (!c.ok) {
    std::fprintf(stderr, "%s\n", cap_error(v).c_str());
    std::exit(2);
  }
  s.cap = c.cap;
  if (s.cap) s.f = capped(s.f, *s.cap);
  return s;
}

const State& state() {
  static const State s = read_state();
  return s;
}

// The kernel set OpenBLAS may keep under the cap ("" when its own fits).
const char* openblas_core_for(const char* core, Class cap) {
  auto is = [&](const char* n) { return strcasecmp(core, n) == 0; };
  const bool avx512 = is("SkylakeX") || is("Cooperlake") || is("SapphireRapids");
  const bool bf16 = is("Cooperlake") || is("SapphireRapids");
  if (cap < Class::Avx512 && avx512) return "Haswell";
  if (cap < Class::Avx512Bf16 && bf16) return "SkylakeX";
  return "";
}

// Runs before main (after the libraries' own start-up, before any of their
// calls): a bad cap stops the program here, and OpenBLAS is made to choose
// its kernels again when those it chose use more than the cap allows.
__attribute__((constructor)) void apply_cap_at_start() {
  const State& s = state();
  if (!s.cap || !openblas_get_corename || !gotoblas_dynamic_init || !gotoblas_dynamic_quit) return;
  const char* core = openblas_get_corename();
  const char* want = openblas_core_for(core ? core : "", *s.cap);
  if (!*want) return;
  setenv("OPENBLAS_CORETYPE", want, 1);
  gotoblas_dynamic_quit();
  gotoblas_dynamic_init();
}

}  // namespace

const Features& features() { return state().f; }

std::optional<Class> cap_in_force() { return state().cap; }

}  // namespace tolvex::cpu
