// service.conf: the benchmark's settings file, its search, line syntax and
// value expansion, and the lookups every benchmark stage uses. An environment
// variable named like a key always wins over the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/env.h"

namespace tolvex {

struct ServiceConf {
  std::filesystem::path dir;                            // absolute; base of relative paths
  std::unordered_map<std::string, std::string> values;  // already expanded
  std::vector<std::string> keys;                        // the file's keys, first line of each first
  std::unordered_set<std::string> referenced;           // names a line's expansion looked up
};

// The environment the settings read: the process environment unless a test
// installs another source (null restores the process environment).
void set_conf_env(const os::EnvSource* env);
// A variable's value, or nothing when it is not set (set but empty is a value).
std::optional<std::string> env_lookup(const std::string& name);

// The path of the service.conf to read, searched from the current directory and
// then from the directory of the executable named by argv0.
std::filesystem::path find_service_conf(const std::string& argv0);
ServiceConf load_service_conf(const std::filesystem::path& path);
std::string expand_value(const std::string& value,
                         const std::unordered_map<std::string, std::string>& keys);

std::string trim(const std::string& s);
std::string env_string(const std::string& name);

std::string conf_get(const ServiceConf& conf, const std::string& key, const std::string& def);
// The integer setting; a bad text is refused naming where it came from: "the
// environment" when a variable of that name is set, else "service.conf".
int32_t conf_int(const ServiceConf& conf, const std::string& key, int32_t def);
std::filesystem::path conf_path(const ServiceConf& conf, const std::string& text);
void require_file(const std::filesystem::path& path, const std::string& role);

}  // namespace tolvex
