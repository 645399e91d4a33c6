// What the CPU offers the kernels, read once, and the one switch that caps it.
//
// Every run-time choice of an instruction set (the wide row dots, the ht
// decode, the bf16 pair products, the vector expf, the BLAS libraries' own
// kernels) asks `features()`, never the CPU directly, so that one setting,
// TOLVEX_CPU_CAP, makes any machine run the engine as a smaller one would:
//
//   avx2          AVX2, FMA, F16C (laptops, desktops, Zen 2/3 servers)
//   avx512        + AVX-512 F/BW/VL/DQ (Skylake-SP class: no VBMI, VNNI, BF16)
//   avx512-vbmi   + VBMI, VBMI2, VNNI where present (Ice Lake class)
//   avx512-bf16   + AVX-512-BF16 and AMX where present (every feature)
//
// A cap only takes away: a CPU below it stays what it is. The cap is read at
// start-up, before the BLAS libraries run anything (their kernels are chosen
// once), and a value outside the list stops the program with a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::cpu {

struct Features {
  bool avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512dq = false;
  bool avx512vbmi = false, avx512vbmi2 = false, avx512vnni = false;
  bool avx512bf16 = false, amx = false;

  // AVX2 with FMA and F16C: the smallest unit the vector bodies are written for.
  bool avx2_unit() const { return avx2 && fma && f16c; }
  // AVX-512 F/BW/VL/DQ on top of it: the wide bodies.
  bool avx512_unit() const { return avx2_unit() && avx512f && avx512bw && avx512vl && avx512dq; }
  bool operator==(const Features&) const = default;
};

// The classes of x86-64 CPU the engine's routes are chosen for, smallest first.
enum class Class { Base, Avx2, Avx512, Avx512Vbmi, Avx512Bf16 };

// The class a feature set belongs to (the largest whose units it has all of).
Class class_of(const Features& f);
// "base", "avx2", "avx512", "avx512-vbmi", "avx512-bf16".
const char* class_name(Class c);
// A cap's value by name ("native" and "" are no cap: nullopt with ok).
struct CapValue {
  bool ok = false;
  std::optional<Class> cap;
};
CapValue parse_cap(std::string_view s);
// The features of f that a CPU of class `cap` at most has.
Features capped(Features f, Class cap);

// The CPU's own features (CPUID).
Features detected();
// The features the engine uses: detected(), capped by TOLVEX_CPU_CAP.
const Features& features();
// The cap in force (nullopt: none).
std::optional<Class> cap_in_force();

// The message for a TOLVEX_CPU_CAP value that is not a class name.
std::string cap_error(std::string_view value);

}  // namespace tolvex::cpu
