/*
 * Measures how fast the engine prefills stored token sequences. run_prefill_bench takes the sorted
 * paths from list_token_files, and for each one reads the ids, checks them against the context and
 * the vocabulary, and times the repeated prefills. Files are read and checked one at a time, so a
 * bad file ends the stage after the rows of earlier files were printed. Rates go to `out` as they
 * arrive and into the report for the final summary.
 */
#include "bench_main/bench_prefill.h"

#include "bench_main/bench_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolvex {

namespace fs = std::filesystem;

int64_t token_file_key(const std::string& stem) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise send a good stem to the end of the list.
  errno = 0;
  const char* s = stem.c_str();
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  // "12_long" gives 12 and "007" gives 7, while "abc" has no digits and sorts after the numbered
  // files.
  if (end == s || errno == ERANGE) return INT64_MAX;
  return int64_t(v);
}

std::vector<fs::path> list_token_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error("cannot list token directory: " + dir.string());
  struct Entry {
    int64_t key;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", dir, ec);
    const fs::path p = it->path();
    // The status follows symbolic links; an entry removed meanwhile (or a
    // link to nothing) is absent, any other failure (a link loop, a folder
    // without search permission) is reported, never taken for "no file".
    std::error_code sec;
    const fs::file_status st = fs::status(p, sec);
    if (sec && sec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("directory_entry::status", p, sec);
    // Only a vanished entry can still have `sec` set here, and it is skipped like a wrong
    // extension or a folder.
    if (sec || p.extension() != ".tokens" || !fs::is_regular_file(st)) continue;
    files.push_back({token_file_key(p.stem().string()), p.filename().string(), p});
  }
  if (files.empty()) throw std::runtime_error("no .tokens files found in " + dir.string());
  // Sorting by number puts "2.tokens" before "10.tokens", which sorting by name would not. Equal
  // keys such as "01" and "1" fall back to the file name, so the order does not depend on how the
  // directory lists its entries.
  std::sort(files.begin(), files.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (Entry& e : files) out.push_back(std::move(e.path));
  return out;
}

std::vector<int32_t> read_token_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read token file: " + path.string());
  std::vector<int32_t> ids;
  std::string line;
  // Newlines are missing from the set because getline already removes them; '\r' is in it so that
  // files with CRLF line ends parse.
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == ',';
  };
  while (std::getline(in, line)) {
    const char* p = line.c_str();  // ends at the first NUL of the line
    for (;;) {
      while (separator(*p)) ++p;
      if (*p == '\0') break;
      errno = 0;
      char* end = nullptr;
      // long long, then bounded: every value must be a 32-bit id whatever
      // width `long` has.
      const long long v = std::strtoll(p, &end, 10);
      // 2147483648 is refused here, but -1 passes, since it fits 32 bits; token_vocab_error turns
      // negative ids away later.
      if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw std::runtime_error("invalid token in " + path.string());
      ids.push_back(int32_t(v));
      p = end;
    }
  }
  // getline stops the loop both at the end of the file and on a read error. Without this test a
  // file cut short by an error would be measured as a shorter prompt.
  if (in.bad()) throw std::runtime_error("cannot read token file: " + path.string());
  if (ids.empty()) throw std::runtime_error("empty token file: " + path.string());
  return ids;
}

// With a vocabulary of 900, the ids 5, 900 give "token 900 at position 1 ...": positions count
// from 0 and the vocabulary size itself is already out of range.
std::string token_vocab_error(const std::vector<int32_t>& ids, int32_t vocab) {
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] < 0 || ids[i] >= vocab)
      return "token " + std::to_string(ids[i]) + " at position " + std::to_string(i) +
             " is outside the model vocabulary";
  return "";
}

void run_prefill_bench(const ServiceConf& conf, Engine& eng, int32_t maxctx, BenchReport& report, FILE* out) {
  const int32_t repeats = conf_int(conf, "BENCH_PREFILL_REPEATS", 2);
  if (repeats == 0) throw std::runtime_error("BENCH_PREFILL_REPEATS must be positive");
  const std::vector<fs::path> files = list_token_files(conf.dir / "data" / "qsa-oracle");
  uint64_t total_tokens = 0;
  double total_seconds = 0;
  for (const fs::path& path : files) {
    const std::vector<int32_t> ids = read_token_file(path);
    // The clamp to 0 matters because a negative maxctx converted to size_t would become a huge
    // limit. A file of exactly maxctx ids fits.
    if (ids.size() > size_t(std::max(maxctx, 0)))
      throw std::runtime_error("token file exceeds MAX_CONTEXT: " + path.string());
    const std::string bad = token_vocab_error(ids, eng.vocab());
    if (!bad.empty()) throw std::runtime_error(bad);
    const std::string stem = path.stem().string();
    double seconds = 0;
    for (int32_t r = 0; r < repeats; ++r) {
      // Each sample starts from a reset sequence, and the reset lies before the first clock
      // reading, so its cost is not counted.
      eng.set_mtp_follow(false);
      eng.reset_state();
      const auto t0 = std::chrono::steady_clock::now();
      eng.prefill(ids.data(), int32_t(ids.size()), 0, true, true);
      // The second clock reading has to follow this call, so that the time spent waiting in it
      // belongs to the sample. check_stage comes after the reading and stays untimed.
      eng.synchronize();
      const auto t1 = std::chrono::steady_clock::now();
      seconds += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
      check_stage(eng, "the prefill of token file " + stem);
    }
    const uint64_t tokens = uint64_t(ids.size()) * uint64_t(repeats);
    const double rate = double(tokens) / seconds;
    // A measured time of 0 would make the rate infinite; checking here keeps such a figure out of
    // both the output and the report.
    check_finite(rate, "prefill rate of token file " + stem);
    std::fprintf(out, "  %-18s %7zu tokens  %8.1f tok/s\n", stem.c_str(), ids.size(), rate);
    std::fflush(out);
    report.prefill_rows.push_back({stem, uint64_t(ids.size()), rate});
    total_tokens += tokens;
    total_seconds += seconds;
  }
  // Dividing the sums weights each file by its tokens. 1000 tokens in 1 s and 3000 in 6 s give
  // 4000 / 7 = 571.4 tok/s, whereas the mean of the two rates would be 750.
  report.prefill_average = double(total_tokens) / total_seconds;
  check_finite(report.prefill_average, "prefill average");
  report.prefill_repeats = repeats;
  std::fprintf(out, "Prefill average: %.1f tok/s (weighted over %zu files, %d samples each)\n",
               report.prefill_average, files.size(), repeats);
}

}  // namespace tolvex
