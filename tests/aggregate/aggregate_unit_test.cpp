// The pieces of the aggregate operations that need no server: the SQL error made from a server
// error record, the row values of an aggregate, the function list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/aggregate.h"
#include "http/service_error.h"
#include "sql/server_error.h"

namespace {

// Checks two conversions on values built in memory: SqlErrorOf, which turns a server error record
// into a service error, and AggregateRowValue, which turns a driver value into a row value. The
// helper here builds the records for the error tests, with a fixed severity that later shows up in
// the expected message. The row test compares simple values whole and a date-time field by field.
sql::ServerError Record(std::string code, std::string state, std::string message) {
  sql::ServerError r;
  r.Severity = "ERROR";
  r.ErrorCode = std::move(code);
  r.SQLState = std::move(state);
  r.Message = std::move(message);
  return r;
}

TEST(AggregateSqlError, ServerRecordBecomesA422WithItsFields) {
  core::Error server =
      sql::MakeServerError(Record("4566", "42V01", "Relation \"t\" does not exist"));
  // Two layers of wrapping mean the record has to be found down the chain, not just at the top.
  core::Error wrapped =
      core::Error::Wrap(core::Error::Wrap(server, "vertica query failed"), "outer");

  core::Error err = connector::SqlErrorOf(wrapped);
  const http::ServiceError* se = http::FindServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 422);
  EXPECT_EQ(se->Type, "sql error");
  EXPECT_EQ(se->Title, "SQL Error");
  EXPECT_EQ(se->Message, "ERROR 4566: [42V01] Relation \"t\" does not exist");
  // The source is the whole wrapped error, so the context added by both layers is kept beside the
  // short message.
  EXPECT_EQ(se->SourceError.Text(), wrapped.Text());
}

TEST(AggregateSqlError, OtherFailuresPassUnchanged) {
  core::Error network = core::Error::New("read tcp: connection reset by peer");
  // With no server record in the chain the very same error must come back, not a copy of its text.
  EXPECT_TRUE(connector::SqlErrorOf(network).Is(network));
  // A service error made earlier (a translated error) carries its record only as its source.
  core::Error translated =
      http::BadRequestError("x", sql::MakeServerError(Record("3117", "22012", "division by zero")));
  // The service error already present wins: its 400 stays, although the record in its source would
  // otherwise give 422.
  EXPECT_EQ(http::FindServiceError(connector::SqlErrorOf(translated))->HttpCode, 400);
}

TEST(AggregateRowValues, AsTheDriverDeliversThem) {
  using plugin::RowValue;
  EXPECT_EQ(connector::AggregateRowValue(sql::Value()), RowValue());
  EXPECT_EQ(connector::AggregateRowValue(sql::Value(std::int64_t{-7})), RowValue(std::int64_t{-7}));
  EXPECT_EQ(connector::AggregateRowValue(sql::Value(2.5)), RowValue(2.5));
  EXPECT_EQ(connector::AggregateRowValue(sql::Value(true)), RowValue(true));
  EXPECT_EQ(connector::AggregateRowValue(sql::Value("a<b")), RowValue(std::string("a<b")));

  // Binary data as standard Base64 with padding.
  const std::vector<std::pair<std::string, std::string>> bytes = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xff\x00\x10", 3), "/wAQ"}};
  // The last sample holds a zero byte, hence its explicit length of 3. Its bits ff 00 10 regroup
  // into 63, 48, 0 and 16, which are "/wAQ".
  for (const auto& [data, text] : bytes) {
    EXPECT_EQ(connector::AggregateRowValue(sql::Value(sql::Bytes{data})), RowValue(text)) << text;
  }

  sql::DateTime dt;
  // The 1,500,250 microseconds split into one whole second, which stays in utc, and 500,250,000
  // nanoseconds, which go to nanos.
  dt.utc = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{7} +
           std::chrono::microseconds{1'500'250};
  dt.offset = std::chrono::hours{3};
  auto v = connector::AggregateRowValue(sql::Value(dt));
  // The alternative is asserted first because std::get throws on any other.
  ASSERT_TRUE(std::holds_alternative<plugin::DateTime>(v));
  const auto& got = std::get<plugin::DateTime>(v);
  EXPECT_EQ(got.utc, std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                         std::chrono::hours{7} + std::chrono::seconds{1});
  EXPECT_EQ(got.nanos, 500'250'000u);
  // The offset is carried as 10800 seconds beside the time and does not shift utc.
  EXPECT_EQ(got.offsetSeconds, 3 * 3600);
}

}  // namespace
