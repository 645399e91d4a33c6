/*
 * Formats the collected results as the text block printed at the end of a run. summary_text
 * appends line after line to one string through addf and does no measuring or averaging itself, so
 * the averages must already be in the report. The column widths of the heading, row and TOTAL
 * formats have to be changed together to stay aligned.
 */
#include "bench_main/bench_report.h"

#include <cstdarg>
#include <cstdio>

namespace tolvex {

namespace {

// The attribute lets the compiler check the arguments against the format; 2 and 3 are the
// positions of `fmt` and the first variadic argument.
void addf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void addf(std::string& s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call below uses up `ap`, so the writing call needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A negative result is a formatting error; then, as for empty output, `s` stays as it was.
  if (n > 0) {
    const size_t at = s.size();
    // vsnprintf also writes a closing NUL, so one extra character is reserved and cut off again:
    // 10 characters plus "abc" grow to 14, then shrink to 13.
    s.resize(at + size_t(n) + 1);
    std::vsnprintf(s.data() + at, size_t(n) + 1, fmt, ap2);
    s.resize(at + size_t(n));
  }
  va_end(ap2);
}

}  // namespace

const char* plural_s(int32_t count) { return count == 1 ? "" : "s"; }

std::string accept_cell(bool drafted, double accept, int width) {
  char b[64];
  // The percent sign takes one column, so the number gets width - 1. A share of 0.75 at width 12
  // becomes seven blanks and "75.0%".
  if (drafted)
    std::snprintf(b, sizeof b, "%*.1f%%", width - 1, 100.0 * accept);
  else
    std::snprintf(b, sizeof b, "%*s", width, "-");
  return b;
}

std::string summary_text(const BenchReport& r) {
  std::string s;
  s += "\n================ Benchmark Summary ================\n";
  addf(s, "Model       : %s (%s)\n", r.model.c_str(), r.format.c_str());
  addf(s, "Max context : %d tokens\n", r.max_context);
  addf(s, "\nPrefill (%d sample%s per file)\n", r.prefill_repeats, plural_s(r.prefill_repeats));
  addf(s, "  %-18s %10s %12s\n", "token file", "tokens", "tok/s");
  for (const PrefillResult& p : r.prefill_rows)
    addf(s, "  %-18s %10zu %12.1f\n", p.file.c_str(), size_t(p.tokens), p.tok_per_s);
  addf(s, "  %-18s %10s %12.1f  (weighted average over %zu files)\n", "TOTAL", "-", r.prefill_average,
       r.prefill_rows.size());
  // The decode fields are read only when the stage ran; otherwise they still hold their zero
  // defaults.
  if (r.decode_ran) {
    addf(s, "\nDecode / TG (greedy, gamma=%d, %d generated tokens, %d sample%s per scenario)\n", r.gamma,
         r.decode_tokens, r.decode_repeats, plural_s(r.decode_repeats));
    addf(s, "  %-18s %10s %12s %12s %12s\n", "scenario", "prompt", "tok/s", "MTP accept", "plain tok");
    for (const DecodeResult& d : r.decode_rows)
      addf(s, "  %-18s %10zu %12.1f %s %12zu\n", d.scenario.c_str(), size_t(d.prompt_tokens), d.tok_per_s,
           accept_cell(d.drafted, d.accept, 12).c_str(), size_t(d.plain_tokens));
    addf(s, "  %-18s %10s %12.1f %s %12zu  (weighted average)\n", "TOTAL", "-", r.decode_average,
         accept_cell(r.decode_drafted, r.accept_average, 12).c_str(), size_t(r.plain_tokens));
  } else {
    s += "\nDecode / TG : skipped (no usable MTP weights or tokenizer)\n";
  }
  s += "===================================================\n";
  return s;
}

}  // namespace tolvex
