// The prefill benchmark: every token file of data/qsa-oracle beside
// service.conf, prefilled from an empty sequence a set number of times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main/bench_report.h"
#include "bench_main/service_conf.h"
#include "engine/engine.h"

namespace tolvex {

// The order key of a token file's stem: its leading number as a signed 64-bit
// value (leading blanks and a sign allowed, anything after the digits
// ignored); INT64_MAX when it has none or it does not fit.
int64_t token_file_key(const std::string& stem);

// The regular files of `dir` named *.tokens (exact case), by key and then by
// file name. Raises "cannot list token directory: DIR" or "no .tokens files
// found in DIR".
std::vector<std::filesystem::path> list_token_files(const std::filesystem::path& dir);

// The ids of a token file. Each value must fit 32 bits signed; raises
// "cannot read token file: ", "invalid token in " or "empty token file: "
// followed by the path.
std::vector<int32_t> read_token_file(const std::filesystem::path& path);

// "" when every id lies in 0 .. vocab - 1, else the message naming the first
// one that does not.
std::string token_vocab_error(const std::vector<int32_t>& ids, int32_t vocab);

// Runs the stage: one line per file and the weighted average on `out`; fills
// the report's prefill fields. Failures are raised as std::runtime_error.
void run_prefill_bench(const ServiceConf& conf, Engine& eng, int32_t maxctx, BenchReport& report, FILE* out);

}  // namespace tolvex
