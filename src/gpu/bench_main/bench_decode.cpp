/*
 * Times speculative decoding over a fixed set of chat prompts and fills the decode part of the
 * benchmark report. The engine and tokenizer are vetted first; then each scenario is encoded,
 * checked against the context limit and run several times from a reset engine, with only the
 * generation step on the clock. Samples add up in one DecodeSums per scenario, which gives the
 * printed row and is then merged into the total behind the averages. Prefill must come before
 * generation, because it supplies the last token from which generation continues.
 */
#include "bench_main/bench_decode.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "bench_main/bench_check.h"
#include "bench_main/tokenizer.h"

namespace tolvex {

const BenchScenario kBenchScenarios[kBenchScenarioCount] = {
    {"python-code",
     "Write a correct Python function that parses a CSV file, validates an integer column, and returns the rows "
     "sorted by that column. Explain the time complexity briefly."},
    {"creative-writing",
     "Write a short original science-fiction scene about a mechanic repairing a weather satellite during an "
     "unexpected solar storm. Use vivid but concise prose."},
    {"common-sense-qa",
     "Answer this common-sense question in two or three sentences: Why should a person dry a wet floor before "
     "walking across it?"},
};

// The text ends with an opened assistant turn, so the tokens generated next are the reply.
std::string chat_prompt(const std::string& user_text) {
  return "<|im_start|>user\n" + user_text + "<|im_end|>\n<|im_start|>assistant\n";
}

// An empty string means that the tokenizer fits. Finding the highest id is enough, since every
// other id lies below it: with a vocabulary of 1000, a top id of 999 passes and 1000 is reported.
// Added tokens are scanned too because their ids may lie above the ordinary ones.
std::string tokenizer_vocab_error(const Tokenizer& tok, int32_t vocab) {
  int32_t top = -1;
  std::string what;
  for (const auto& [text, id] : tok.vocab)
    if (id > top) top = id, what = "token";
  for (const AddedToken& a : tok.added_tokens)
    if (a.id > top) top = a.id, what = "added token \"" + a.content + "\"";
  if (top < vocab) return "";
  return "its " + what + " id " + std::to_string(top) + " is outside the model vocabulary of " +
         std::to_string(vocab) + " ids";
}

// Zero selects the default of 4, and larger settings are capped at 8: 0 gives 4, 6 stays 6, 12
// gives 8.
int32_t decode_gamma(int32_t setting) { return setting == 0 ? 4 : std::min(setting, 8); }

// Prompt and generated tokens share one context, and filling it exactly is allowed: 4000 + 96 fits
// in 4096, 4000 + 97 does not. Negative counts are taken as 0 before widening, as they would
// otherwise turn into huge unsigned values.
bool decode_case_fits(size_t prompt, int32_t tokens, int32_t maxctx) {
  return uint64_t(prompt) + uint64_t(std::max(tokens, 0)) <= uint64_t(std::max(maxctx, 0));
}

// The upper clamp bound is itself raised to 0, because std::clamp needs bounds in order. With 5
// proposed and 7 accepted, 5 are counted as accepted.
void DecodeSums::add_sample(size_t tokens, double secs, const SpecStats& st) {
  generated += tokens;
  seconds += secs;
  // A driver never accepts more than it proposed; a count outside that is
  // clamped rather than shown as an acceptance above 100%.
  accepted += std::clamp<int64_t>(st.accepted, 0, std::max<int64_t>(st.proposed, 0));
  proposed += std::max<int64_t>(st.proposed, 0);
  plain += uint64_t(std::max<int32_t>(st.plain, 0));
}

// Merges raw counts, not ratios, so a scenario weighs in the total by its size: 30 of 40 and 10 of
// 60 accepted become 40 of 100, not the mean of 75% and 17%.
void DecodeSums::add(const DecodeSums& o) {
  generated += o.generated;
  seconds += o.seconds;
  accepted += o.accepted;
  proposed += o.proposed;
  plain += o.plain;
}

// Returns false, with a message on err and the report untouched, when the MTP weights or a fitting
// tokenizer are missing. Bad settings, an oversized prompt and failed checks throw instead, and by
// then the report may be partly filled.
bool run_decode_bench(const ServiceConf& conf, Engine& eng, int32_t maxctx, BenchReport& report, FILE* out,
                      FILE* err) {
  if (!eng.mtp_ready()) {
    std::fprintf(err, "MTP decode benchmark skipped: no usable MTP weights are loaded.\n");
    return false;
  }
  const std::filesystem::path dir = conf_path(conf, conf_get(conf, "TOKENIZER_DIR", ""));
  Tokenizer tok;
  std::string why;
  bool loaded = !dir.empty() && tok.load(dir.string(), &why);
  if (loaded) {
    // A prompt id past the model's rows would be read outside the embedding
    // table: such a tokenizer belongs to another model.
    why = tokenizer_vocab_error(tok, eng.vocab());
    loaded = why.empty();
  }
  if (!loaded) {
    std::fprintf(err, "MTP decode benchmark skipped: cannot load tokenizer from %s: %s\n", dir.string().c_str(),
                 why.c_str());
    return false;
  }
  const int32_t repeats = conf_int(conf, "BENCH_DECODE_REPEATS", 2);
  const int32_t tokens = conf_int(conf, "BENCH_DECODE_TOKENS", 128);
  if (repeats == 0 || tokens == 0)
    throw std::runtime_error("BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive");
  const int32_t gamma = decode_gamma(conf_int(conf, "MTP_GAMMA", 4));

  report.decode_ran = true;
  report.gamma = gamma;
  report.decode_tokens = tokens;
  report.decode_repeats = repeats;
  std::fprintf(out, "\nTG / MTP decode benchmark (greedy, gamma=%d, %d generated tokens)\n", gamma, tokens);
  std::fprintf(out, "  %-18s %7s %10s %12s %12s %14s\n", "scenario", "prompt", "decode", "MTP accept", "plain tok",
               "samples");
  std::fflush(out);

  DecodeSums total;
  std::vector<int32_t> generated;
  for (const BenchScenario& sc : kBenchScenarios) {
    const std::vector<int32_t> ids = tok.encode(chat_prompt(sc.user_text), nullptr);
    // Tested before the engine is touched for this scenario, but rows of earlier scenarios may
    // already have been printed.
    if (!decode_case_fits(ids.size(), tokens, maxctx))
      throw std::runtime_error(std::string("decode case exceeds MAX_CONTEXT: ") + sc.name);
    DecodeSums sums;
    for (int32_t r = 0; r < repeats; ++r) {
      eng.set_mtp_follow(true);
      // Every repeat resets the engine and prefills the whole prompt again, so no sample continues
      // from the context of the one before.
      eng.reset_state();
      const int32_t last = eng.prefill(ids.data(), int32_t(ids.size()), 0, true, true);
      // Waiting here keeps unfinished prefill work out of the timed span; the second wait, before
      // t1, puts all queued generation work into it.
      eng.synchronize();
      check_stage(eng, std::string("the prompt prefill of scenario ") + sc.name);
      const auto t0 = std::chrono::steady_clock::now();
      const SpecStats st = eng.gen_spec(generated, last, tokens, gamma);
      eng.synchronize();
      const auto t1 = std::chrono::steady_clock::now();
      // Both checks run after t1 has been read, so they cost no measured time.
      check_no_fault(std::string("the decode of scenario ") + sc.name);
      check_ids(generated, eng.vocab(), std::string("the decode of scenario ") + sc.name);
      // The sample counts the tokens actually returned, not the number requested.
      sums.add_sample(generated.size(), double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9,
                      st);
    }
    check_finite(sums.rate(), std::string("decode rate of scenario ") + sc.name);
    // A scenario whose driver proposed nothing has no acceptance of its own
    // ("-") and adds nothing to the total's.
    std::fprintf(out, "  %-18s %7zu %10.1f %s %12zu %14d\n", sc.name, ids.size(), sums.rate(),
                 accept_cell(sums.drafted(), sums.acceptance(), 12).c_str(), size_t(sums.plain), repeats);
    std::fflush(out);
    report.decode_rows.push_back(
        {sc.name, uint64_t(ids.size()), sums.rate(), sums.acceptance(), sums.drafted(), sums.plain});
    total.add(sums);
  }
  report.decode_average = total.rate();
  report.accept_average = total.acceptance();
  report.decode_drafted = total.drafted();
  report.plain_tokens = total.plain;
  check_finite(report.decode_average, "decode average");
  // With nothing drafted there is no ratio to show, so the summary prints a dash instead of a
  // misleading 0%.
  if (total.drafted())
    std::fprintf(out, "TG average: %.1f tok/s; MTP acceptance average: %.1f%% (weighted); %zu of %zu tokens from "
                 "plain steps\n",
                 report.decode_average, 100.0 * report.accept_average, size_t(total.plain), size_t(total.generated));
  else
    std::fprintf(out, "TG average: %.1f tok/s; MTP acceptance average: - (nothing drafted); %zu of %zu tokens from "
                 "plain steps\n",
                 report.decode_average, size_t(total.plain), size_t(total.generated));
  return true;
}

}  // namespace tolvex
