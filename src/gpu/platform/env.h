// Reading TOLVEX_ switches from the environment.
//
// The readers below never report a value as malformed; each rule maps any
// text to a value (the `tolvex` program checks the switches that take a
// number once at start-up, core/switches.h, and refuses other text there):
//  - set:            the variable exists, whatever its value (the empty one too).
//  - unless "0":     unset gives the caller's default; set, it is on unless the
//                    value is exactly "0" (empty, "00", "0 " and "false" are on).
//  - starts with 0:  set and its first character is '0' ("0", "00", "0x").
//  - non-empty:      set with at least one character.
//  - equals w:       set and byte for byte the word w.
//  - int / int64:    leading white space, an optional sign, then the decimal
//                    digits up to the first other character; 0 without digits;
//                    values beyond the type's range stop at its limit.
//  - decimal:        a floating-point number as strtod reads it; 0 without one
//                    (and for "nan").
//
// Every helper takes the environment to read from; the default is the process
// environment, and tests pass a `MapEnv`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace os {

// Where switches are looked up.
class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The value of `name`, or null when unset. Valid until the source changes.
  virtual const char* find(const char* name) const = 0;
};

// The process environment.
const EnvSource& process_env();

// A fixed set of variables, for tests and for settings read from elsewhere.
class MapEnv : public EnvSource {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset(const std::string& name) { vars_.erase(name); }
  const char* find(const char* name) const override {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : it->second.c_str();
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Parsers of a value text (null counts as no digits).
std::int32_t parse_int(const char* text);
std::int64_t parse_int64(const char* text);
double parse_decimal(const char* text);

// Strict forms, for values a mistake must not slip through: the whole text is
// one number (an optional sign, then decimal digits; no blanks, no trailing
// characters, nothing beyond the type's range), or a finite decimal number as
// strtod reads it with nothing after it. False otherwise, `out` unchanged.
bool parse_whole_int64(const char* text, std::int64_t& out);
bool parse_whole_int(const char* text, std::int32_t& out);
bool parse_whole_decimal(const char* text, double& out);

// The raw value, null when unset.
const char* env_value(const char* name, const EnvSource& env = process_env());

bool env_set(const char* name, const EnvSource& env = process_env());
bool env_unless_zero(const char* name, bool unset_value, const EnvSource& env = process_env());
bool env_starts_with_zero(const char* name, const EnvSource& env = process_env());
bool env_nonempty(const char* name, const EnvSource& env = process_env());
bool env_equals(const char* name, const char* word, const EnvSource& env = process_env());

std::int32_t env_int(const char* name, std::int32_t unset_value, const EnvSource& env = process_env());
std::int64_t env_int64(const char* name, std::int64_t unset_value, const EnvSource& env = process_env());
double env_decimal(const char* name, double unset_value, const EnvSource& env = process_env());

// An int switch with limits: when set, a value below `below` becomes
// `below_value` and a value above `at_most` becomes `at_most`; unset gives
// `unset_value` as it is. E.g. "below 2 becomes 1, at most 64" is
// env_int_limited(name, def, 2, 1, 64).
std::int32_t env_int_limited(const char* name, std::int32_t unset_value, std::int32_t below,
                             std::int32_t below_value, std::int32_t at_most,
                             const EnvSource& env = process_env());

// Sets a variable of the process environment (for the programs that configure
// the engine through it). False when the name is empty or contains '='.
bool env_assign(const char* name, const char* value);

}  // namespace os
