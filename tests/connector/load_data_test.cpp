// The bulk load producer against the Vertica-protocol test server: chunking, errors in the
// stream, and a request that ends early (its statement is cancelled on the server).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "connector/test_server.h"
#include "connector/use_case.h"
#include "logging/recording_logger.h"
#include "sqlbuild/dialect.h"
#include "vertica/driver.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using core::Context;

// What a load-data stream delivered: the chunks as JSON, then the error that ended it.
struct Stream {
  // Chunks are kept as JSON text in arrival order, so a test can compare exact bytes or count rows
  // with RowCounts.
  std::vector<std::string> chunks;
  std::string error;  // innermost text
  // The full text with its outer context, such as "module_use_case useCase read Next failed: ",
  // which tells at which stage the load failed.
  std::string errorText;
  // Set only by a chunk that carries the mark, so it stays false after an error or when the
  // context ends first.
  bool complete = false;
};

// Waits on both channels at once, because the producer may end with either a last chunk or an
// error. It returns at the first complete chunk, at anything from the error channel, or when the
// context ends.
Stream Drain(plugin_use_case::LoadDataStreams streams, const Context& ctx) {
  Stream out;
  while (true) {
    bool stop = false;
    auto which = core::Select(
        ctx,
        core::OnReceive(*streams.Chunks,
                        [&](std::optional<plugin::DataChunk> c) {
                          if (!c) return void(stop = true);
                          out.chunks.push_back(json::Marshal(*c));
                          // The chunk is stored before its mark is looked at, so the final chunk
                          // is in the list too.
                          if (c->Complete) out.complete = stop = true;
                        }),
        core::OnReceive(*streams.Errors, [&](std::optional<core::Error> e) {
          if (e) {
            out.error = e->Innermost().Text();
            out.errorText = e->Text();
          }
          stop = true;
        }));
    // An empty result means the context ended with nothing received. The caller then sees an empty
    // error and complete still false.
    if (!which || stop) return out;
  }
}

class LoadDataOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    vertica::RegisterDriver();
    sqlbuild::RegisterDialect("vertica");
  }
  // Runs one load from start to end with its own service and use case. The 60 s context bounds the
  // whole load, while connectLimit is handed to the service, so a test can shorten it alone.
  Stream Load(std::string sql, std::int64_t limit, ConnectFieldsSpec fields = {},
              std::chrono::milliseconds connectLimit = 20s) {
    auto service = std::make_shared<plugin_service::pluginService>(log, connectLimit);
    plugin_use_case::useCase useCase(service, log);
    auto [ctx, cancel] = Context::WithTimeout(Context(), 60s);
    plugin::LoadDataRequest req{fields.Fields(), SqlField(std::move(sql)), std::nullopt, limit};
    // Draining happens before the return, so the use case, the service and the context outlive the
    // reading of the stream.
    return Drain(useCase.LoadData(ctx, req), ctx);
  }
  logging::RecordingLogger log;
};

// A null data counts as 0 just like an empty list; a test that must tell them apart compares the
// chunk text.
std::vector<std::size_t> RowCounts(const Stream& s) {
  std::vector<std::size_t> counts;
  for (const auto& c : s.chunks) {
    auto data = nlohmann::json::parse(c)["data"];
    counts.push_back(data.is_null() ? 0 : data.size());
  }
  return counts;
}

TEST_F(LoadDataOnServer, ChunksByLimit) {
  struct Case {
    int rows;
    std::int64_t limit;
    std::vector<std::size_t> counts;
  };
  // A row count that is an exact multiple of the limit ends with an empty chunk carrying the
  // complete mark: 4 rows by 2 give 2, 2, 0, while 5 rows give 2, 2, 1. Limit 0 puts all rows in
  // one chunk, and no rows still give one empty chunk.
  const std::vector<Case> cases = {
      {5, 2, {2, 2, 1}}, {4, 2, {2, 2, 0}}, {0, 2, {0}}, {3, 0, {3}}, {0, 0, {0}}, {3, 1, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    Stream s = Load("select g from generate_series(1, " + std::to_string(c.rows) + ") g", c.limit);
    EXPECT_EQ(s.error, "") << c.rows << "/" << c.limit;
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(RowCounts(s), c.counts) << c.rows << "/" << c.limit;
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
      // Exactly the last chunk may be marked complete, since Drain stops at the first mark.
      bool last = i + 1 == s.chunks.size();
      EXPECT_NE(s.chunks[i].find(last ? R"("complete":true)" : R"("complete":false)"), std::string::npos);
    }
  }
  Stream five = Load("select g from generate_series(1, 5) g", 2);
  EXPECT_EQ(five.chunks,
            (std::vector<std::string>{
                R"({"data":[{"g":1},{"g":2}],"progress":0,"total":0,"complete":false,"error":""})",
                R"({"data":[{"g":3},{"g":4}],"progress":0,"total":0,"complete":false,"error":""})",
                R"({"data":[{"g":5}],"progress":0,"total":0,"complete":true,"error":""})"}));
  // With no rows the data is an empty list, not null.
  Stream none = Load("select 1 as g where false", 5);
  EXPECT_EQ(none.chunks, (std::vector<std::string>{
                             R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"}));
}

TEST_F(LoadDataOnServer, FailuresEndTheStreamWithOneError) {
  // A negative limit cannot size a chunk: one error, nothing read.
  long sessions = ServerSessions();
  Stream negative = Load("select 1", -1);
  EXPECT_TRUE(negative.chunks.empty());
  EXPECT_EQ(negative.error, "limit -1 is negative: it must be 0 (one chunk) or a chunk size");

  Stream syntax = Load("selec 1", 2);
  EXPECT_TRUE(syntax.chunks.empty());
  EXPECT_TRUE(syntax.error.starts_with("ERROR 4856: [42601] Syntax error")) << syntax.error;
  EXPECT_TRUE(syntax.errorText.starts_with("module_use_case useCase read Rows failed: "));

  // A value the wire cannot carry (a date before year 0) ends the stream with an error, after
  // the chunks before it.
  Stream year = Load("select id, c_date from sample.all_types where id <= 3 order by id", 1);
  // With one row to a chunk, the two good rows arrive as two chunks before the third row fails.
  EXPECT_EQ(RowCounts(year), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(year.error, "Time.MarshalJSON: year outside of range [0,9999]");

  // The third row divides by zero (g = 3), so the statement fails while running, not when it is
  // parsed.
  Stream byZero = Load("select 1/(g - 3) as x from generate_series(1, 5) g", 1);
  EXPECT_TRUE(byZero.error.starts_with("ERROR 3117: [22012]")) << byZero.error;

  // The connection dropped in the middle: the chunks read so far, then the error, never a
  // chunk marked complete.
  Stream dropped = Load("/*sim:drop_after=5*/ select g from generate_series(1, 10) g", 2);
  // Only full chunks arrive, four rows in two chunks; a partly filled third is not delivered.
  EXPECT_EQ(RowCounts(dropped), (std::vector<std::size_t>{2, 2}));
  EXPECT_FALSE(dropped.complete);
  EXPECT_FALSE(dropped.error.empty());
  EXPECT_TRUE(dropped.errorText.starts_with("module_use_case useCase read Next failed: "))
      << dropped.errorText;

  ConnectFieldsSpec wrong;
  wrong.password = "wrong";
  Stream login = Load("select 1", 2, wrong);
  EXPECT_TRUE(login.chunks.empty());
  EXPECT_EQ(login.error, "[bad request] - Bad request: connect failed, error: FATAL 2248: [28000] "
                         "Authentication failed for username \"" + wrong.login + "\"");

  ConnectFieldsSpec silent;
  silent.port = Env("DV_TEST_VERTICA_SILENT_PORT");
  // The connect limit of 300 ms runs out long before the 60 s context, so the error comes from
  // connecting.
  Stream timeout = Load("select 1", 2, silent, 300ms);
  EXPECT_EQ(timeout.error, "bad credentials or connect timeout");
  // One check for all the failures above: none may leave a session open. It polls because the
  // server may notice a closed connection a little later.
  EXPECT_TRUE(Eventually([&] { return ServerSessions() <= sessions; }));
}

TEST_F(LoadDataOnServer, AnEndedRequestStopsTheProducerAndItsStatement) {
  const std::string marker = "load_cancel_marker";
  auto service = std::make_shared<plugin_service::pluginService>(log);
  plugin_use_case::useCase useCase(service, log);
  // Called before the baseline is taken, so that the threads it starts are not counted as leaked
  // at the end.
  StartProcessWideThreads();
  long fds = OpenFds(), threads = Threads(), sessions = ServerSessions();
  for (bool atHandOver : {true, false}) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    // Slow rows (a millisecond each): the statement is still running when the request ends.
    plugin::LoadDataRequest req{
        ConnectFieldsSpec().Fields(),
        SqlField("select g as " + marker + ", repeat('x', 2000) as filler" +
                 " from generate_series(1, 100000) g, lateral (select pg_sleep(0.001 + g * 0)) s"),
        std::nullopt, 2};
    // At a millisecond a row, 100,000 rows need at least 100 s, so a statement gone within 10 s
    // did not simply finish.
    auto streams = useCase.LoadData(ctx, req);
    auto first = streams.Chunks->Receive(ctx);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    // The marker is a column alias in the SQL, which makes this statement findable. Seeing it run
    // first gives the later count of 0 its meaning.
    EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 1; }, 2s));
    if (!atHandOver) {
      // Take one more so that the producer is between rows, not waiting at a hand-over.
      auto second = streams.Chunks->Receive(ctx);
      ASSERT_TRUE(second.has_value());
    }
    cancel();
    EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 0; }, 10s))
        << "the statement is cancelled on the server (it runs far longer when left alone)";
    // Nothing more arrives.
    auto [probe, stopProbe] = Context::WithTimeout(Context(), 300ms);
    // Needs a fresh context because ctx is already cancelled. Running into the 300 ms timeout is
    // the expected result: neither channel delivers anything, not even an error for the cancel.
    auto more = core::Select(probe, core::OnReceive(*streams.Chunks, nullptr),
                             core::OnReceive(*streams.Errors, nullptr));
    EXPECT_FALSE(more.has_value());
  }
  EXPECT_TRUE(Eventually([&] { return ServerSessions() <= sessions; }, 3s));
  // The service and the use case are still alive here, so descriptors and threads must return to
  // the baseline without their destructors.
  EXPECT_TRUE(Eventually([&] { return OpenFds() == fds && Threads() == threads; }))
      << "fds " << fds << " -> " << OpenFds() << ", threads " << threads << " -> " << Threads();
}

}  // namespace
