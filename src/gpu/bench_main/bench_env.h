// The benchmark's engine set-up: the profile of TOLVEX_ switches written into
// the process environment (the engine reads them as it builds its objects),
// and the choice of the weight files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main/service_conf.h"

namespace tolvex {

struct WeightSet {
  std::string format;                        // "zrw" or "gguf"
  std::filesystem::path model;               // base file or first GGUF shard
  std::vector<std::filesystem::path> extra;  // overlays, in load order (zrw only)
  std::filesystem::path mtp;                 // the MTP weight file; empty when none
};

// Writes a variable of the process environment; an empty value removes it
// (POSIX keeps empty variables, which would read as set).
void set_env(const std::string& name, const std::string& value);
void clear_env(const std::string& name);
// Sets `var` to the key's text when that is not empty; else leaves it.
void conf_to_env(const ServiceConf& conf, const std::string& var, const std::string& key);

// The settings checked before anything is set or loaded: every integer
// setting that has a value is parsed (a bad one names its source, the
// environment or service.conf, with the key), the counts that must be
// positive are checked, and each key of the file that is neither a setting
// of the benchmark nor used by another line's expansion is reported on `err`
// as unknown (a misspelt key would otherwise leave its default in force
// without a word).
void check_settings(const ServiceConf& conf, FILE* err);

// The fixed profile plus the switches taken from the settings, in order.
void apply_engine_profile(const ServiceConf& conf);

// Whether two paths name the same file (device and inode); false when either
// cannot be queried.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The weight format and files; warnings and the GGUF start line go to `err`.
WeightSet choose_weight_set(const ServiceConf& conf, FILE* err);

}  // namespace tolvex
