// service.conf: line syntax, expansion, lookups and the file search.
#include "bench_main/service_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "../fifo_guard.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace tolvex;

namespace {

using Env = std::map<std::string, std::string>;

// Installs a fake environment for the life of the object.
struct FakeEnv {
  explicit FakeEnv(const Env& env) {
    for (const auto& [k, v] : env) vars.set(k, v);
    set_conf_env(&vars);
  }
  ~FakeEnv() { set_conf_env(nullptr); }
  os::MapEnv vars;
};

// Runs the test body with the working directory changed, restoring it after.
struct ScopedCwd {
  explicit ScopedCwd(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
  fs::path old;
};

ServiceConf load_text(const fixture::TempDir& dir, const std::string& text) {
  fixture::write_file(dir.path() / "service.conf", text);
  return load_service_conf(dir.path() / "service.conf");
}

struct LineCase {
  const char* name;
  std::string file;
  Env env;
  std::map<std::string, std::optional<std::string>> expect;  // nullopt: key absent
};

}  // namespace

TEST(ServiceConf, LineSyntaxAndExpansion) {
  const std::vector<LineCase> cases = {
      {"trailing comment", "A = 1 # note\n", {}, {{"A", "1"}}},
      {"comment lines", "#A=1\n   # B=1\n", {}, {{"A", std::nullopt}, {"B", std::nullopt}}},
      {"hash inside single quotes", "A='x # y'\n", {}, {{"A", "x # y"}}},
      {"apostrophe opens a quote", "A=it's # note\n", {}, {{"A", "it's # note"}}},
      {"escaped hash keeps backslash", "A=x\\#y\n", {}, {{"A", "x\\#y"}}},
      {"quote at line start", "'A=1 # x\n\"B=2 # y\"\n", {}, {{"A", std::nullopt}, {"B", std::nullopt}}},
      {"empty double quotes", "A=\"\"\n", {}, {{"A", ""}}},
      {"mismatched quotes stay", "A=\"x'\n", {}, {{"A", "\"x'"}}},
      {"lone quote byte", "A=\"\n", {}, {{"A", "\""}}},
      {"quoted inside not trimmed", "A=\" x \"\n", {}, {{"A", " x "}}},
      {"more equals in value", "A=b=c\n", {}, {{"A", "b=c"}}},
      {"bad lines skipped",
       "=1\nA B=2\nA-B=3\nnoequals\nC=4\n",
       {},
       {{"", std::nullopt}, {"A B", std::nullopt}, {"A-B", std::nullopt}, {"C", "4"}}},
      {"byte-order mark spoils first key", "\xEF\xBB\xBF" "A=1\nB=2\n", {}, {{"A", std::nullopt}, {"B", "2"}}},
      {"digit-led key, CRLF, tabs", "\t9K_ey\t=\tv \r\n", {}, {{"9K_ey", "v"}}},
      {"vertical tab is not trimmed", "A=\vx\n", {}, {{"A", "\vx"}}},
      {"later line wins", "A=1\nA=2\n", {}, {{"A", "2"}}},
      {"braced reference", "A=1\nB=${A}x\n", {}, {{"B", "1x"}}},
      {"reference before definition", "B=${A}\nA=1\n", {}, {{"B", ""}}},
      {"plain reference stops at non-name byte", "A=1\nB=$A-x $Ab\n", {}, {{"B", "1-x "}}},
      {"environment wins over keys", "A=1\nB=$A\n", {{"A", "env"}}, {{"B", "env"}}},
      {"environment empty still wins", "A=1\nB=$A.\n", {{"A", ""}}, {{"B", "."}}},
      {"unset and empty key: both defaults", "X=\nA=${X:-d}\nB=${X-d}\n", {}, {{"A", "d"}, {"B", "d"}}},
      {"env empty: colon form defaults, hyphen form empty",
       "A=${X:-d}\nB=${X-d}\n",
       {{"X", ""}},
       {{"A", "d"}, {"B", ""}}},
      {"hyphen form with set key", "X=v\nB=${X-d}\n", {}, {{"B", "v"}}},
      {"default that is a reference", "Y=7\nA=${X:-$Y}\n", {}, {{"A", "7"}}},
      {"nested braces end at first close", "X=1\nA=${X:-${Y}}\n", {}, {{"A", "1}"}}},
      {"double dollar before value 5", "A=5\nB=$$A\n", {}, {{"B", "$5"}}},
      {"double dollar before a name value", "N=Q\nQ=w\nB=$$N\n", {}, {{"B", "w"}}},
      {"dollar digit, trailing dollar, open brace",
       "A=$1 x$\nB=${A\nC=a$ b\n",
       {},
       {{"A", "$1 x$"}, {"B", "${A"}, {"C", "a$ b"}}},
      {"single-quoted values expand", "A=1\nB='$A'\n", {}, {{"B", "1"}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    FakeEnv env(c.env);
    const ServiceConf conf = load_text(dir, c.file);
    EXPECT_EQ(conf.dir, dir.path());
    for (const auto& [key, want] : c.expect) {
      auto it = conf.values.find(key);
      if (!want) {
        EXPECT_EQ(it, conf.values.end()) << key;
      } else {
        ASSERT_NE(it, conf.values.end()) << key;
        EXPECT_EQ(it->second, *want) << key;
      }
    }
  }
}

TEST(ServiceConf, ExpansionPasses) {
  FakeEnv env({});
  std::unordered_map<std::string, std::string> keys = {{"L", "$L"}, {"P", "${P}x"}, {"E", ""}};
  // A reference that reproduces itself keeps the passes going until the 16th.
  EXPECT_EQ(expand_value("$L", keys), "$L");
  EXPECT_EQ(expand_value("${P}", keys), "${P}" + std::string(16, 'x'));
  EXPECT_EQ(expand_value("a$E$E$", keys), "a$");
  EXPECT_EQ(expand_value("${}", keys), "");
  EXPECT_EQ(expand_value("${:-z}", keys), "z");
  EXPECT_EQ(expand_value("$", keys), "$");
}

TEST(ServiceConf, ConfIntTable) {
  struct Case {
    const char* file;
    Env env;
    int32_t want;  // -1: error expected
  };
  const std::vector<Case> cases = {
      {"", {}, 7},                        // absent: default
      {"K=\n", {}, 7},                    // empty: default
      {"K=+5\n", {}, 5},
      {"K=-0\n", {}, 0},
      {"K=2147483647\n", {}, 2147483647},
      {"K=\v\f42\n", {}, 42},             // leading white space beyond the trim set
      {"K=-1\n", {}, -1},
      {"K=1x\n", {}, -1},
      {"K=0x10\n", {}, -1},
      {"K=2147483648\n", {}, -1},
      {"K=99999999999999999999999\n", {}, -1},
      {"K=+\n", {}, -1},
      {"K=1\n", {{"K", "0"}}, 0},         // the environment wins
      {"K=1\n", {{"K", " 3"}}, 3},
      {"K=1\n", {{"K", "3 "}}, -1},       // raw: no trimming of environment values
      {"K=1\n", {{"K", ""}}, 7},          // set but empty: default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fixture::TempDir dir;
    FakeEnv env(c.env);
    const ServiceConf conf = load_text(dir, c.file);
    if (c.want >= 0) {
      EXPECT_EQ(conf_int(conf, "K", 7), c.want);
    } else {
      const std::string text = conf_get(conf, "K", "");
      try {
        conf_int(conf, "K", 7);
        ADD_FAILURE() << "no error for " << text;
      } catch (const std::runtime_error& e) {
        // The source is named: the environment's value wins over the file's.
        const char* source = c.env.empty() ? "service.conf" : "the environment";
        EXPECT_EQ(std::string(e.what()), std::string("invalid integer in ") + source + ": K=" + text);
      }
    }
  }
}

TEST(ServiceConf, KvPagedEmptyKeepsDefault) {
  fixture::TempDir dir;
  FakeEnv env({});
  const ServiceConf conf = load_text(dir, "KV_PAGED=\n");
  EXPECT_EQ(conf_get(conf, "KV_PAGED", "z"), "");
  EXPECT_EQ(conf_int(conf, "KV_PAGED", 1), 1);
  EXPECT_EQ(conf_get(conf, "MISSING", "z"), "z");
}

TEST(ServiceConf, PathsAndRequiredFiles) {
  fixture::TempDir dir;
  FakeEnv env({});
  const ServiceConf conf = load_text(dir, "M=weights/base.zrw\n");
  EXPECT_EQ(conf_path(conf, "/abs/x.zrw"), fs::path("/abs/x.zrw"));
  EXPECT_EQ(conf_path(conf, conf_get(conf, "M", "")), dir.path() / "weights/base.zrw");
  EXPECT_EQ(conf_path(conf, ""), fs::path());

  auto missing = [](const fs::path& p, const std::string& role) -> std::string {
    try {
      require_file(p, role);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "ok";
  };
  EXPECT_EQ(missing(fs::path(), "model file"), "missing model file: ");
  EXPECT_EQ(missing(dir.path() / "nope", "model file"), "missing model file: " + (dir.path() / "nope").string());
  EXPECT_EQ(missing(dir.path(), "model file"), "missing model file: " + dir.path().string());  // a directory
  EXPECT_EQ(missing(dir.path() / "service.conf", "model file"), "ok");
  fs::create_symlink(dir.path() / "service.conf", dir.path() / "link");
  EXPECT_EQ(missing(dir.path() / "link", "model file"), "ok");  // followed
}

TEST(ServiceConf, OpenFailures) {
  fixture::TempDir dir;
  try {
    load_service_conf(dir.path() / "absent.conf");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open service.conf: " + (dir.path() / "absent.conf").string());
  }
  // A directory opens but cannot be read: an error, not an empty configuration.
  EXPECT_THROW(load_service_conf(dir.path()), std::runtime_error);
}

TEST(ServiceConf, SpecialFilesRefusedWithoutWaiting) {
  fixture::TempDir dir;
  FakeEnv env({});
  fifo_guard::Fifo fifo((dir.path() / "service.conf").string());
  std::string err;
  EXPECT_TRUE(fifo.run([&] {
    try {
      load_service_conf(fifo.path());
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
  })) << "waited on the pipe";
  EXPECT_EQ(err, "cannot open service.conf: " + fifo.path());
}

namespace {

std::string load_error(const fixture::TempDir& dir, const std::string& text) {
  try {
    load_text(dir, text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(ServiceConf, ExpansionThatKeepsGrowingIsRefused) {
  fixture::TempDir dir;
  FakeEnv env({});
  // Unclosed braced references keep their defined meaning: the rest of the
  // value stays as written, and lines that repeat one stay small.
  const ServiceConf conf = load_text(dir, "A=${A}${A}${\nA=${A}${A}${\nA=${A}${A}${\n");
  EXPECT_EQ(conf.values.at("A"), "${${${${${${${");
  // A stored text with an unclosed "${" that a later line closes: every pass
  // of the fourth line multiplies the value (before, the fifth line ran out
  // of memory with std::bad_alloc).
  const std::string growing = "A=}}{${A:-\nA=A$AA$A}\nA=:-$$$A\nA=:-$A\nA=:-$A\n";
  EXPECT_EQ(load_error(dir, growing), "service.conf: the value of A expands beyond 1048576 bytes");
  EXPECT_EQ(load_text(dir, "A=}}{${A:-\nA=A$AA$A}\nA=:-$$$A\n").values.at("A").size(), 128u);

  // expand_value alone: a value that quadruples with every pass.
  const std::unordered_map<std::string, std::string> keys = {{"Q", "$Q$Q$Q$Q"},
                                                             {"H", std::string(1 << 19, 'h')}};
  try {
    expand_value("$Q", keys);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "service.conf: the value expands beyond 1048576 bytes");
  }
  EXPECT_EQ(expand_value("$H$H", keys).size(), size_t(1) << 20);  // exactly the limit
  EXPECT_THROW(expand_value("$H$H.", keys), std::runtime_error);

  // Values of 1 MiB each, stored under many keys: the file as a whole is bounded too.
  std::string file = "A=x\n";
  for (int i = 0; i < 20; ++i) file += "A=$A$A\n";  // 2^20 bytes
  for (int i = 1; i <= 15; ++i) file += "B" + std::to_string(i) + "=$A\n";
  EXPECT_EQ(load_text(dir, file).values.size(), 16u);  // exactly 16 MiB in all
  for (int i = 0; i < 40; ++i) file += "B1=$A\n";    // replacing a value adds nothing
  EXPECT_EQ(load_error(dir, file), "(no error)");
  EXPECT_EQ(load_error(dir, file + "B16=$A\n"), "service.conf: the values expand beyond 16777216 bytes in all (at B16)");
}

TEST(ServiceConf, RealEnvironment) {
  set_conf_env(nullptr);
  ::setenv("TOLVEX_TEST_CONF_X", "", 1);
  ::unsetenv("TOLVEX_TEST_CONF_Y");
  EXPECT_EQ(env_lookup("TOLVEX_TEST_CONF_X"), std::optional<std::string>(""));
  EXPECT_EQ(env_lookup("TOLVEX_TEST_CONF_Y"), std::nullopt);
  EXPECT_EQ(env_lookup("TOLVEX_TEST_CONF_X=1"), std::nullopt);
  EXPECT_EQ(env_string("TOLVEX_TEST_CONF_Y"), "");
  fixture::TempDir dir;
  const ServiceConf conf = load_text(dir, "A=${TOLVEX_TEST_CONF_X-d}\nB=${TOLVEX_TEST_CONF_Y-d}\n");
  EXPECT_EQ(conf.values.at("A"), "");
  EXPECT_EQ(conf.values.at("B"), "d");
  ::setenv("TOLVEX_TEST_CONF_Y", "late", 1);  // read at each call, after the load
  EXPECT_EQ(conf_get(conf, "TOLVEX_TEST_CONF_Y", ""), "late");
  ::unsetenv("TOLVEX_TEST_CONF_X");
  ::unsetenv("TOLVEX_TEST_CONF_Y");
}

TEST(ServiceConf, TrimSet) {
  EXPECT_EQ(trim(" \t\r\nab c\n\r\t "), "ab c");
  EXPECT_EQ(trim("\v x \f"), "\v x \f");
  EXPECT_EQ(trim("   "), "");
}

// The search: 8 directories from the working directory, then 8 from the
// executable's directory.
TEST(ServiceConfSearch, ClimbsFromWorkingDirectoryThenExecutable) {
  fixture::TempDir root, exe_root;
  // levels[0] = root, levels[8] = root/a/b/c/d/e/f/g/h, the working directory.
  fs::path deep = root.path();
  std::vector<fs::path> levels{deep};
  for (const char* d : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    deep /= d;
    levels.push_back(deep);
  }
  fs::create_directories(deep);
  fs::path bin = exe_root.path() / "x" / "bin";
  fs::create_directories(bin);

  // Found two levels up (the grandparent of the working directory).
  fixture::write_file(levels[6] / "service.conf", "A=near\n");
  {
    ScopedCwd cwd(deep);
    EXPECT_EQ(find_service_conf("/nonexistent/prog"), levels[6] / "service.conf");
  }
  fs::remove(levels[6] / "service.conf");

  // 8 levels above the working directory is the 9th directory: not visited,
  // so the executable's directory is searched next.
  fixture::write_file(levels[0] / "service.conf", "A=far\n");
  fixture::write_file(bin / "service.conf", "A=exe\n");
  {
    ScopedCwd cwd(deep);
    EXPECT_EQ(find_service_conf((bin / "tolvex-bench").string()), bin / "service.conf");
    const ServiceConf conf = load_service_conf(find_service_conf((bin / "tolvex-bench").string()));
    EXPECT_EQ(conf.dir, bin);
    EXPECT_EQ(conf.values.at("A"), "exe");
    // A relative argv0 is made absolute against the working directory.
    const fs::path rel = fs::relative(bin, deep) / "tolvex-bench";
    ASSERT_TRUE(rel.is_relative());
    EXPECT_EQ(find_service_conf(rel.string()).parent_path().lexically_normal(), bin);
  }
  // One level less deep, the 8th directory is root itself.
  {
    ScopedCwd cwd(levels[7]);
    EXPECT_EQ(find_service_conf((bin / "tolvex-bench").string()), levels[0] / "service.conf");
  }
  // A directory named service.conf is not a file.
  fs::remove(bin / "service.conf");
  fs::create_directory(bin / "service.conf");
  {
    ScopedCwd cwd(deep);
    try {
      find_service_conf((bin / "tolvex-bench").string());
      ADD_FAILURE() << "found something";
    } catch (const fs::filesystem_error&) {
      ADD_FAILURE() << "file-system error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot locate service.conf from the current directory or executable");
    }
    // An empty argv0 cannot be made absolute: only the working directory is searched.
    EXPECT_THROW(find_service_conf(""), std::runtime_error);
  }
}

TEST(ServiceConfSearch, StatusFailureIsAnError) {
  fixture::TempDir root;
  // A symbolic-link loop exists but its status cannot be had.
  fs::create_symlink(root.path() / "service.conf", root.path() / "service.conf");
  ScopedCwd cwd(root.path());
  try {
    find_service_conf("/nonexistent/prog");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("status"), std::string::npos) << e.what();
  }
}
