// The /*sim:repeat=N*/ directive of the running simulator: a result's rows arrive N times in
// order before one completion, in both query flows; a result too large to keep is refused
// with an error and the session goes on; a cancel request stops a long replay. Needs
// scripts/test-env; skipped without it.
#include <gtest/gtest.h>

#include "raw_client.h"

namespace vsim::testing {
namespace {

class SimRepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ServerFromEnv();
    if (!env) GTEST_SKIP() << "DV_TEST_VERTICA_* not set: run scripts/test-env up";
    env_ = *env;
  }

  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>(env_.host, env_.port);
    auto after_login = c->Login(env_.user, env_.password, env_.database);
    EXPECT_EQ(Types(after_login).back(), 'Z') << Types(after_login);
    return c;
  }

  // Runs `sql` through the simple flow or through Parse/Bind/Execute/Sync; every answer up
  // to ReadyForQuery.
  static std::vector<Message> Run(RawClient& c, const std::string& sql, bool extended) {
    if (!extended) return c.Query(sql);
    MessageWriter parse;
    parse.CString("");
    parse.CString(sql);
    parse.I16(0);
    c.Send('P', parse.buffer());
    MessageWriter bind;
    bind.CString("");
    bind.CString("");
    bind.I16(0);
    bind.I16(0);
    bind.I16(0);
    c.Send('B', bind.buffer());
    MessageWriter execute;
    execute.CString("");
    execute.I32(0);
    c.Send('E', execute.buffer());
    c.Send('S');
    return c.ReceiveUntilReady();
  }

  // The first value of every DataRow, in order.
  static std::vector<std::string> FirstValues(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.type == 'D') out.push_back(m.Values().at(0).value_or("NULL"));
    }
    return out;
  }

  // The first ErrorResponse among the messages, as fields.
  static std::map<char, std::string> ErrorOf(const std::vector<Message>& messages) {
    for (const auto& m : messages) {
      if (m.type == 'E') return m.Fields();
    }
    return {};
  }

  static std::string Compact(const std::string& types) {
    // "TDDDDC" -> "TD*4C": keeps failure messages short for long results.
    std::string out;
    for (size_t i = 0; i < types.size();) {
      size_t j = i;
      while (j < types.size() && types[j] == types[i]) ++j;
      out += types[i];
      if (j - i > 1) out += "*" + std::to_string(j - i);
      i = j;
    }
    return out;
  }

  ServerEnv env_;
};

TEST_F(SimRepeatTest, RowsArriveNTimesBeforeOneCompletion) {
  struct Case {
    const char* sql;
    int rows;     // rows of one run of the statement
    int times;    // copies expected
  };
  // 5,000 rows make about 90 KB, more than one write batch, so a copy is cut mid-message;
  // a single small row goes out many copies per write.
  const Case cases[] = {
      {"/*sim:repeat=3*/ SELECT g, 'value ' || g FROM generate_series(1, 5000) g", 5000, 3},
      {"/*sim:repeat=2000*/ SELECT 7", 1, 2000},
      {"/* note */ /*sim:repeat=4, row_delay_ms=0*/ SELECT g FROM generate_series(1, 3) g", 3, 4},
      {"/*sim:repeat=1*/ SELECT g FROM generate_series(1, 3) g", 3, 1},
      {"/*sim:repeat=0*/ SELECT g FROM generate_series(1, 3) g", 3, 1},
      {"/*sim:repeat=5*/ SELECT g FROM generate_series(1, 0) g", 0, 5},
  };
  auto c = Connect();
  for (bool extended : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.sql) + (extended ? " (extended)" : " (simple)"));
      auto answer = Run(*c, k.sql, extended);
      std::string expected_types = extended ? "12" : "T";
      expected_types += std::string(static_cast<size_t>(k.rows * k.times), 'D');
      expected_types += extended ? "sZ" : "CZ";
      ASSERT_EQ(Compact(Types(answer)), Compact(expected_types));

      // Copy after copy in the statement's order (the rows are 1..rows, or 7).
      auto values = FirstValues(answer);
      for (size_t i = 0; i < values.size(); ++i) {
        std::string want = k.rows == 1 ? "7" : std::to_string(i % static_cast<size_t>(k.rows) + 1);
        ASSERT_EQ(values[i], want) << "row " << i;
      }
    }
  }
}

TEST_F(SimRepeatTest, EveryResultOfAStringIsRepeated) {
  auto c = Connect();
  auto answer = c->Query("/*sim:repeat=2*/ SELECT 1; SELECT 2");
  EXPECT_EQ(Types(answer), "TDDCTDDCZ");
  EXPECT_EQ(FirstValues(answer), (std::vector<std::string>{"1", "1", "2", "2"}));
}

TEST_F(SimRepeatTest, AResultPastTheKeepLimitIsRefused) {
  // 300 rows of 1 MiB: past the 256 MiB the server keeps for repeating.
  const std::string big =
      "/*sim:repeat=2*/ SELECT repeat('x', 1048576) FROM generate_series(1, 300)";
  auto c = Connect();
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "simple");
    auto answer = Run(*c, big, extended);
    EXPECT_EQ(Types(answer), extended ? "12EZ" : "TEZ");
    auto e = ErrorOf(answer);
    EXPECT_EQ(e['C'], "54000");
    EXPECT_NE(e['M'].find("256 MiB"), std::string::npos) << e['M'];
    EXPECT_NE(e['M'].find("repeat"), std::string::npos) << e['M'];
    // The session goes on.
    EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
  }
}

TEST_F(SimRepeatTest, ACancelRequestStopsTheReplay) {
  auto c = Connect();
  // 100 MB of copies at most if the cancel went unheard.
  MessageWriter q;
  q.CString("/*sim:repeat=1000000*/ SELECT g, repeat('y', 80) FROM generate_series(1, 1) g");
  c->Send('Q', q.buffer());
  ASSERT_EQ(c->Receive()->type, 'T');
  ASSERT_EQ(c->Receive()->type, 'D');

  SendCancelRequest(env_.host, env_.port, *c);

  auto rest = c->ReceiveUntilReady();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().type, 'Z');
  EXPECT_LT(FirstValues(rest).size(), 999999u);
  EXPECT_EQ(ErrorOf(rest)['C'], "57014");
  EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
}

}  // namespace
}  // namespace vsim::testing
