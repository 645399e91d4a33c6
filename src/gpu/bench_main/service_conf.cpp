#include "bench_main/service_conf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_io.h"

namespace tolvex {

namespace fs = std::filesystem;

namespace {

const os::EnvSource* g_conf_env = nullptr;

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_key_byte(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// A path that does not or cannot exist counts as absent during the search;
// every other failure to query its status is an error.
bool is_absent(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  const int e = ec.value();
  return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG;
}

// Drops a trailing comment. The scan keeps a quote state so a number sign
// inside quotes stays; "\#" stays as written, backslash included.
std::string strip_comment(const std::string& line) {
  if (line.empty()) return line;
  if (line[0] == '#') return std::string();
  char quote = (line[0] == '\'' || line[0] == '"') ? line[0] : 0;
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' || c == '"') {
      if (quote == 0) quote = c;
      else if (quote == c) quote = 0;
    } else if (c == '#' && quote == 0 && line[i - 1] != '\\') {
      return line.substr(0, i);
    }
  }
  return line;
}

// One reference's replacement: the environment (even when set but empty),
// then an earlier key, then nothing.
std::string lookup_plain(const std::string& name,
                         const std::unordered_map<std::string, std::string>& keys,
                         std::unordered_set<std::string>* used) {
  if (used) used->insert(name);
  if (auto v = env_lookup(name)) return *v;
  auto it = keys.find(name);
  return it == keys.end() ? std::string() : it->second;
}

// Expansion may grow a value without end: a value whose references come back
// from their own replacements doubles with every pass, and lines build on the
// values of earlier ones. Real settings are short, so past these sizes the
// file is refused instead of filling memory.
constexpr size_t kMaxValueBytes = size_t{1} << 20;   // one expanded value
constexpr size_t kMaxTotalBytes = size_t{16} << 20;  // all values of a file

[[noreturn]] void too_long(const std::string* key) {
  throw std::runtime_error("service.conf: the value" + (key ? " of " + *key : std::string()) +
                           " expands beyond " + std::to_string(kMaxValueBytes) + " bytes");
}

// Appends to a pass's output, refusing to grow it past the value limit.
struct Output {
  std::string& text;
  const std::string* key;
  void add(const std::string& s, size_t pos = 0, size_t n = std::string::npos) {
    n = std::min(n, s.size() - pos);
    if (n > kMaxValueBytes - text.size()) too_long(key);
    text.append(s, pos, n);
  }
  void add(char c) {
    if (text.size() >= kMaxValueBytes) too_long(key);
    text.push_back(c);
  }
};

// One left-to-right pass; returns the number of references replaced.
size_t expand_pass(const std::string& in, const std::unordered_map<std::string, std::string>& keys,
                   std::string& text, const std::string* key, std::unordered_set<std::string>* used) {
  text.clear();
  Output out{text, key};
  size_t replaced = 0;
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = in[i];
    if (c != '$' || i + 1 >= n) {
      out.add(char(c));
      ++i;
      continue;
    }
    const unsigned char next = in[i + 1];
    if (next == '{') {
      const size_t close = in.find('}', i + 2);
      if (close == std::string::npos) {
        out.add(in, i);
        return replaced;
      }
      const std::string inner = in.substr(i + 2, close - (i + 2));
      size_t split = inner.find(":-");
      size_t skip = 2;
      if (split == std::string::npos) {
        split = inner.find('-');
        skip = 1;
      }
      if (split == std::string::npos) {
        out.add(lookup_plain(inner, keys, used));
      } else {
        const std::string name = inner.substr(0, split);
        const std::string def = inner.substr(split + skip);
        if (used) used->insert(name);
        if (skip == 2) {
          const std::string v = lookup_plain(name, keys, used);
          out.add(v.empty() ? def : v);
        } else if (auto v = env_lookup(name)) {
          out.add(*v);
        } else {
          auto it = keys.find(name);
          out.add((it == keys.end() || it->second.empty()) ? def : it->second);
        }
      }
      ++replaced;
      i = close + 1;
    } else if (is_ascii_letter(next) || next == '_') {
      size_t e = i + 2;
      while (e < n && is_key_byte(in[e])) ++e;
      out.add(lookup_plain(in.substr(i + 1, e - (i + 1)), keys, used));
      ++replaced;
      i = e;
    } else {
      out.add('$');
      ++i;
    }
  }
  return replaced;
}

// At most 16 passes, each output bounded; key names the value in the message.
std::string expand_bounded(const std::string& value, const std::unordered_map<std::string, std::string>& keys,
                           const std::string* key, std::unordered_set<std::string>* used) {
  std::string cur = value, next;
  for (int pass = 0; pass < 16; ++pass) {
    const size_t replaced = expand_pass(cur, keys, next, key, used);
    cur.swap(next);
    if (replaced == 0) break;
  }
  return cur;
}

[[noreturn]] void bad_integer(const std::string& key, const std::string& text, bool from_env) {
  throw std::runtime_error(std::string("invalid integer in ") + (from_env ? "the environment" : "service.conf") +
                           ": " + key + "=" + text);
}

}  // namespace

void set_conf_env(const os::EnvSource* env) { g_conf_env = env; }

std::optional<std::string> env_lookup(const std::string& name) {
  // No variable can carry an empty name or one holding '=' or NUL; the C
  // lookup would match such a name against the wrong entry.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  const char* v = os::env_value(name.c_str(), g_conf_env ? *g_conf_env : os::process_env());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string trim(const std::string& s) {
  static const char kSpace[] = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string env_string(const std::string& name) { return env_lookup(name).value_or(std::string()); }

fs::path find_service_conf(const std::string& argv0) {
  std::error_code ec;
  std::vector<fs::path> starts;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw fs::filesystem_error("current_path()", ec);
  starts.push_back(cwd);
  fs::path exe = fs::absolute(fs::path(argv0), ec);
  if (!ec) starts.push_back(exe.parent_path());

  for (const fs::path& start : starts) {
    fs::path dir = start;
    for (int visited = 0; visited < 8; ++visited) {
      if (dir.empty()) break;
      const fs::path candidate = dir / "service.conf";
      std::error_code sec;
      const fs::file_status st = fs::status(candidate, sec);
      if (sec) {
        if (!is_absent(sec)) throw fs::filesystem_error("status", candidate, sec);
      } else if (fs::is_regular_file(st)) {
        return candidate;
      }
      fs::path parent = dir.parent_path();
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  throw std::runtime_error("cannot locate service.conf from the current directory or executable");
}

ServiceConf load_service_conf(const fs::path& path) {
  // Only a regular file (a FIFO would hold the program in open), read whole;
  // a read error (an I/O failure) must not pass for a short file.
  os::File file;
  std::string content;
  if (!os::open_read(path.string(), os::ReadMode::buffered, file) || !os::read_all(file, content))
    throw std::runtime_error("cannot open service.conf: " + path.string());
  file.close();
  ServiceConf conf;
  conf.dir = fs::absolute(path).parent_path();

  std::istringstream in(content);
  size_t total = 0;  // bytes of the values stored so far
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    bool valid = true;
    for (unsigned char c : key) valid = valid && is_key_byte(c);
    if (!valid) continue;
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    std::string expanded = expand_bounded(value, conf.values, &key, &conf.referenced);
    if (!conf.values.count(key)) conf.keys.push_back(key);
    std::string& slot = conf.values[key];
    total = total - slot.size() + expanded.size();
    if (total > kMaxTotalBytes)
      throw std::runtime_error("service.conf: the values expand beyond " + std::to_string(kMaxTotalBytes) +
                               " bytes in all (at " + key + ")");
    slot = std::move(expanded);
  }
  return conf;
}

std::string expand_value(const std::string& value,
                         const std::unordered_map<std::string, std::string>& keys) {
  return expand_bounded(value, keys, nullptr, nullptr);
}

std::string conf_get(const ServiceConf& conf, const std::string& key, const std::string& def) {
  if (auto v = env_lookup(key)) return *v;
  auto it = conf.values.find(key);
  return it == conf.values.end() ? def : it->second;
}

int32_t conf_int(const ServiceConf& conf, const std::string& key, int32_t def) {
  const std::optional<std::string> env = env_lookup(key);
  const std::string text = conf_get(conf, key, std::string());
  if (text.empty()) return def;
  const bool from_env = env.has_value();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' ||
                   text[i] == '\f' || text[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) bad_integer(key, text, from_env);
  uint64_t v = 0;
  for (; i < n; ++i) {
    const unsigned char c = text[i];
    if (!is_ascii_digit(c)) bad_integer(key, text, from_env);
    v = v * 10 + (c - '0');
    if (v > uint64_t(INT32_MAX) + 1) v = uint64_t(INT32_MAX) + 1;  // saturate: already out of range
  }
  if (v > uint64_t(INT32_MAX) || (negative && v != 0)) bad_integer(key, text, from_env);
  return int32_t(v);
}

fs::path conf_path(const ServiceConf& conf, const std::string& text) {
  if (text.empty()) return fs::path();
  fs::path p(text);
  if (p.is_absolute()) return p;
  return conf.dir / p;
}

void require_file(const fs::path& path, const std::string& role) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (path.empty() || ec || !fs::is_regular_file(st))
    throw std::runtime_error("missing " + role + ": " + path.string());
}

}  // namespace tolvex
