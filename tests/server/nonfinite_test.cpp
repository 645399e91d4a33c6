// A row of logits that is not finite ends its request with the error line
// and a log line giving the reason, in the plain loop (greedy and sampled)
// and at the prompt's last row; the slot starts over and the next request
// is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cli/fake_engine.h"
#include "line_client.h"
#include "running_server.h"

using namespace tolvex;
using tolvex::testing_server::LineClient;
using Running = tolvex::testing_server::RunningServer<clitest::FakeEngine>;

TEST(ServeNonFinite, ErrorLineWithItsReason) {
  struct Case {
    const char* tail;
    int64_t nan_at;  // position whose row holds a NaN
    size_t tokens;   // T lines before the error line
    const char* reason;
  };
  const Case cases[] = {
      {"", 4, 2, "non-finite logits after 5 tokens (id 0 is nan)"},
      {" SAMPLE 0.8 5 0 0 7", 4, 2, "non-finite logits after 5 tokens (id 0 is nan)"},
      {"", 2, 0, "non-finite logits after 3 tokens (id 0 is nan)"},
  };
  int64_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tail) + " at " + std::to_string(k.nan_at));
    Running r({}, 32, 64, 8);
    r.eng.nan_at = k.nan_at;
    ASSERT_TRUE(r.start());
    LineClient c(r.port());
    c.send("GEN " + std::to_string(id) + " 6 0 3 1 2 3" + k.tail + "\n");
    const std::vector<std::string> rep = c.reply();
    ASSERT_EQ(rep.size(), k.tokens + 1);
    EXPECT_EQ(rep.back(), "D " + std::to_string(id) + " error 3 0 0 0");
    EXPECT_NE(r.log_text().find("serve: req " + std::to_string(id) + " failed: " + k.reason), std::string::npos)
        << r.log_text();
    // The next request starts afresh and is served whole.
    r.eng.nan_at = -1;
    c.send("GEN 99 3 0 2 5 6\n");
    EXPECT_EQ(c.reply().back().rfind("D 99 length 2 3 ", 0), 0u);
    ++id;
  }
}
