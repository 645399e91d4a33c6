// Encoding time of the benchmark program's tokenizer on hostile inputs: one
// repeated letter, random letters without spaces (each a single pre-token
// piece), and a letter followed by a long run of alternating combining marks.
// Plain text (words of a fixed list between spaces) is the everyday comparison.
//
// The counter "s_per_MB" is wall time per megabyte (10^6 bytes) of input;
// linear encoding keeps it flat across the sizes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_main/tokenizer.h"
#include "bench_main/unicode_norm.h"
#include "gbench_main.h"

namespace {

using nlohmann::json;

std::string symbols_of(const std::string& bytes) {
  tolvex::ensure_byte_tables();
  std::string s;
  for (unsigned char b : bytes) tolvex::append_utf8(tolvex::byte_to_unicode[b], s);
  return s;
}

// A byte-level vocabulary with merges that keep firing on the inputs below:
// every pair of lowercase letters, a doubling ladder of "a", longer letter
// groups, the two marks and ladders of each mark.
json tokenizer_doc() {
  json vocab = json::object();
  json merges = json::array();
  int32_t next = 0;
  for (int b = 0; b < 256; ++b) vocab[symbols_of(std::string(1, char(b)))] = next++;
  auto merge = [&](const std::string& l, const std::string& r) {
    const std::string ls = symbols_of(l), rs = symbols_of(r);
    if (!vocab.contains(ls + rs)) vocab[ls + rs] = next++;
    merges.push_back(ls + " " + rs);
  };
  for (char x = 'a'; x <= 'z'; ++x)
    for (char y = 'a'; y <= 'z'; ++y) merge(std::string(1, x), std::string(1, y));
  for (size_t n = 2; n <= 64; n *= 2) merge(std::string(n, 'a'), std::string(n, 'a'));
  // Every letter triple, and a quarter of the letter quadruples: tens of
  // thousands of ranks, as in a real vocabulary, so random letters need many
  // distinct merges.
  for (char x = 'a'; x <= 'z'; ++x)
    for (char y = 'a'; y <= 'z'; ++y)
      for (char z = 'a'; z <= 'z'; ++z) merge(std::string{x, y}, std::string(1, z));
  for (char x = 'a'; x <= 'z'; ++x)
    for (char y = 'a'; y <= 'z'; ++y)
      for (char z = 'a'; z <= 'z'; ++z)
        for (char w = 'a'; w <= 'z'; ++w)
          if ((x * 7 + y * 5 + z * 3 + w) % 4 == 0) merge(std::string{x, y}, std::string{z, w});
  const std::string acute = "\xCC\x81", grave_below = "\xCC\x96";
  for (const std::string& m : {acute, grave_below}) {
    merge(m.substr(0, 1), m.substr(1));
    std::string run = m;
    for (int k = 0; k < 5; ++k, run += run) merge(run, run);
  }
  return {{"model", {{"vocab", vocab}, {"merges", merges}}},
          {"added_tokens", json::array({{{"id", next}, {"content", "<|endoftext|>"}, {"special", true}}})}};
}

const tolvex::Tokenizer& tokenizer() {
  static const tolvex::Tokenizer tok = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvex_tok_benchXXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    tolvex::bench::made_by_run(dir);  // removed also when a signal stops the run
    std::ofstream(dir + "/tokenizer.json") << tokenizer_doc().dump();
    tolvex::Tokenizer t;
    std::string err;
    if (!t.load(dir, &err)) std::abort();
    std::filesystem::remove_all(dir);
    tolvex::bench::removed_by_run(dir);
    return t;
  }();
  return tok;
}

enum Kind { kRepeated, kRandomLetters, kMarks, kWords };

std::string make_input(Kind kind, size_t bytes) {
  std::mt19937 rng(11);
  std::string s;
  s.reserve(bytes + 8);
  switch (kind) {
    case kRepeated:
      s.assign(bytes, 'a');
      break;
    case kRandomLetters:
      while (s.size() < bytes) s.push_back(char('a' + rng() % 26));
      break;
    case kMarks:
      s.push_back('a');
      for (size_t k = 0; s.size() + 2 <= bytes; ++k) s += (k % 2) ? "\xCC\x96" : "\xCC\x81";  // U+0316, U+0301
      break;
    case kWords: {
      // Words of a 5000-word list in Zipf frequencies, as in running text.
      std::vector<std::string> words(5000);
      std::vector<double> weight(words.size());
      for (size_t k = 0; k < words.size(); ++k) {
        const size_t len = 1 + rng() % 9;
        for (size_t i = 0; i < len; ++i) words[k].push_back(char('a' + rng() % 26));
        weight[k] = 1.0 / double(k + 1);
      }
      std::discrete_distribution<size_t> pick(weight.begin(), weight.end());
      while (s.size() < bytes) {
        s.push_back(' ');
        s += words[pick(rng)];
      }
      s.resize(bytes);
      break;
    }
  }
  return s;
}

void BM_Encode(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const std::string text = make_input(kind, size_t(state.range(1)));
  const tolvex::Tokenizer& tok = tokenizer();
  size_t ids = 0;
  for (auto _ : state) {
    const std::vector<int32_t> out = tok.encode(text, nullptr);
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["ids"] = double(ids);
  state.counters["s_per_MB"] =
      benchmark::Counter(double(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  static const char* kNames[] = {"repeated_a", "random_letters", "mark_run", "words"};
  state.SetLabel(kNames[kind]);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {kRepeated, kRandomLetters, kMarks, kWords})
    for (int64_t bytes : {100'000, 300'000, 1'000'000}) b->Args({kind, bytes});
}
BENCHMARK(BM_Encode)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }
