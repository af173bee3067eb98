// The connection against a scripted server on loopback: message forms the test server never
// sends (no protocol_version status, type pools, unknown messages, ROLLBACK and FATAL errors).
#include "vertica/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "sql/pool.h"
#include "vertica/driver.h"
#include "vertica/scripted_server.h"
#include "vertica/wire_bytes.h"

namespace vertica {
namespace {

using testing::Peer;
using testing::ScriptedServer;
using testing::WireBytes;
using namespace std::chrono;

// Runs the client against a server whose replies are written out message by message, and checks
// what a caller sees of rows, errors, session state and reuse. A ScriptedServer lambda plays the
// server side of one connection while the test body plays the client; where two lambdas are given,
// the second serves the next connection. Script and client must stay in step, because a Read in
// the script waits for the client's next message. A Read at the end of a script keeps the socket
// open until the client closes, so that a hang-up is not mistaken for the behaviour under test.
// One test uses a plain listening socket instead, to count cancel requests.
TEST(Connection, StartupAndLenientMessageForms) {
  // The script fills both variables through references; they are read after Open has returned,
  // when the login part of the script is over.
  std::map<std::string, std::string> startup;
  std::string password;
  ScriptedServer server([&](Peer& peer) {
    startup = peer.ReadStartup();
    peer.Send('R', WireBytes().U32(3));  // cleartext
    password = peer.Read().second;
    peer.Send('R', WireBytes().U32(0));
    // Without a protocol_version status the client has to assume a version, which is checked
    // against kFixedStartupVersion after the login.
    peer.Send('S', WireBytes().Str("server_version").Str("v7.1.1-0"));  // no protocol_version
    peer.Send('!', WireBytes().Str("a message nobody knows"));
    peer.Send('N', WireBytes().U8('S').Str("NOTICE").U8('M').Str("hello").U8(0));
    peer.Send('K', WireBytes().U32(1234).U32(5678));
    peer.Send('Z', WireBytes().U8('I'));
    // This is the client's own statement, sent inside Open before the test has asked for anything.
    // The +05:30 at the end of the reply is where SessionOffset gets its 5 h 30 min.
    peer.Read();
    peer.SendRows({{"now", 13}}, {"2024-01-01 00:00:00+05:30"});

    EXPECT_EQ(peer.Read().first, 'Q');
    WireBytes t;
    // Two columns, then a pool of one type: number 116 with the name "geometry". The first column
    // refers to entry 0 of that pool, and the second gives type 12 directly, which must come out
    // as TIMESTAMP.
    t.U16(2).U32(1).U32(116).Str("geometry");
    t.Str("shape").U64(0).U16(0).U8(1).U32(0).U16(0xFFFF).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    t.Str("at").U64(0).U16(0).U8(0).U32(12).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    // A notice, a parameter status and an unknown message arrive between the row messages. The
    // client has to take them in without ending the result or counting them as rows.
    peer.Send('N', WireBytes().U8('S').Str("WARNING").U8('M').Str("careful").U8(0));
    peer.Send('S', WireBytes().Str("timezone").Str("Asia/Kolkata"));
    // Each value is preceded by its length in bytes. The first is six characters of escaped text,
    // a backslash with 001 and then two backslashes, which decode to the two bytes 0x01 and
    // backslash. The second is the 19 characters of the timestamp.
    peer.Send('D', WireBytes().U16(2).U32(6).Raw("\\001\\\\").U32(19).Raw("2024-05-01 10:00:00"));
    peer.Send('?', WireBytes());
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
    EXPECT_EQ(peer.Read().first, 'X');  // terminate on close
  });

  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(startup["user"], "u");
  EXPECT_EQ(startup["database"], "db");
  EXPECT_EQ(startup["protocol_version"], std::to_string(protocol::kRequestedVersion));
  EXPECT_FALSE(startup["client_type"].empty());
  EXPECT_EQ(startup["autocommit"], "on");
  // The password message carries its terminating zero byte, so the expected string is built with
  // an explicit length of 3.
  EXPECT_EQ(password, std::string("pw\0", 3));
  EXPECT_EQ((*conn)->ProtocolVersion(), protocol::kFixedStartupVersion);  // assumed 3.5
  EXPECT_EQ((*conn)->BackendKey().pid, 1234u);
  EXPECT_EQ((*conn)->SessionOffset(), hours(5) + minutes(30));

  // The statement text is free, since the script answers whatever arrives; the columns come from
  // the row description sent above.
  auto rows = (*conn)->Query(core::Context::Background(), "select shape, at from places", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ((*rows)->Columns().size(), 2u);
  EXPECT_EQ((*rows)->Columns()[0].DatabaseTypeName, "geometry");
  EXPECT_EQ((*rows)->Columns()[1].DatabaseTypeName, "TIMESTAMP");
  auto more = (*rows)->Next();
  ASSERT_TRUE(more.has_value() && *more) << (more ? "no row" : more.error().Text());
  EXPECT_EQ(*(*rows)->Get(0), sql::Value(sql::Bytes{"\x01\\"}));
  sys_days may1 = 2024y / 5 / 1;
  // A DateTime holds the UTC instant and the offset. 10:00 on the wall clock at +05:30 is 04:30
  // UTC.
  sql::DateTime want{may1 + hours(10) - (hours(5) + minutes(30)), hours(5) + minutes(30)};
  EXPECT_EQ(*(*rows)->Get(1), sql::Value(want));
  more = (*rows)->Next();
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  (*rows)->Close();
  // The result is destroyed before the connection is asked about reuse, so the answer describes a
  // connection with no statement open on it.
  rows->reset();
  EXPECT_TRUE((*conn)->Reusable());
  // The status that came in the middle of the result is kept with the session's parameters.
  EXPECT_EQ((*conn)->Parameters().at("timezone"), "Asia/Kolkata");
  (*conn)->Close();
}

// Login can end by an authentication code the client reports itself, by an error message from the
// server, or by a closed socket. Each must make Open fail with its own exact text.
TEST(Connection, LoginFailures) {
  struct Case {
    const char* name;
    // These scripts return right after their last message, which closes the connection from the
    // server's side.
    std::function<void(Peer&)> script;
    const char* wantText;
  };
  std::vector<Case> cases = {
      {"expired password",
       [](Peer& p) {
         p.ReadStartup();
         p.Send('R', WireBytes().U32(9));
       },
       "vertica: the password for user u has expired"},
      {"unsupported method",
       [](Peer& p) {
         p.ReadStartup();
         p.Send('R', WireBytes().U32(7));
       },
       "vertica: unsupported authentication method 7 requested by the server"},
      {"refused",
       [](Peer& p) {
         p.ReadStartup();
         // An error is a list of fields, each a letter and a string, ended by a zero byte. S, V, C
         // and M become the severity, code, bracketed state and message in "FATAL 2248: [28000]
         // ...".
         p.Send('E', WireBytes()
                         .U8('S')
                         .Str("FATAL")
                         .U8('C')
                         .Str("28000")
                         .U8('M')
                         .Str("Authentication failed for username \"u\"")
                         .U8('V')
                         .Str("2248")
                         .U8(0));
       },
       "FATAL 2248: [28000] Authentication failed for username \"u\""},
      {"hang-up", [](Peer& p) { p.ReadStartup(); }, "vertica: the server closed the connection"},
  };
  for (auto& c : cases) {
    // A fresh server for each case keeps one failed login from using up the script of the next.
    ScriptedServer server(c.script);
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().Text(), c.wantText) << c.name;
  }
}

// Severity alone does not end a session. After ERROR and ROLLBACK the server still sends its ready
// message and the connection stays usable, while after FATAL it hangs up and the connection must
// be refused for reuse.
TEST(Connection, ErrorSeveritiesDecideReuse) {
  for (const char* severity : {"ERROR", "ROLLBACK", "FATAL"}) {
    ScriptedServer server([&](Peer& peer) {
      peer.AcceptLogin();
      peer.Read();
      peer.Send('E', WireBytes().U8('S').Str(severity).U8('M').Str("no").U8('V').Str("5446").U8(0));
      // Compared as a string_view because == on two char pointers would compare addresses.
      // Returning here leaves out the ready message.
      if (std::string_view(severity) == "FATAL") return;  // hangs up
      peer.Send('Z', WireBytes().U8('I'));
      peer.Read();
    });
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto rows = (*conn)->Query(core::Context::Background(), "drop view v", {});
    ASSERT_FALSE(rows.has_value());
    // Find reaches the structured server error inside the general one; a null result would mean
    // the severity had been lost on the way.
    const auto* rec = rows.error().Find<sql::ServerError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Severity, severity);
    EXPECT_EQ((*conn)->Reusable(), std::string_view(severity) != "FATAL") << severity;
    (*conn)->Close();
  }
}

// The second statement here fails on the server. Its row must not be handed out as part of the
// first result, and its error must come from the Next that follows the first statement's last row.
TEST(Connection, LaterStatementsOfAMultiStatementTextAreDrained) {
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    peer.Read();
    WireBytes t;
    t.U16(1).U32(0).Str("a").U64(0).U16(0).U8(0).U32(6).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("1"));
    peer.Send('C', WireBytes().Str("SELECT"));
    // The same description is sent again, so a client that looked only at column shapes could not
    // tell the second result from more rows of the first.
    peer.Send('T', t);
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("2"));
    peer.Send('E',
              WireBytes().U8('S').Str("ERROR").U8('M').Str("second failed").U8('V').Str("1").U8(0));
    peer.Send('Z', WireBytes().U8('I'));
    peer.Read();
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto rows = (*conn)->Query(core::Context::Background(), "select 1 as a; select 2 as a", {});
  ASSERT_TRUE(rows.has_value());
  auto first = (*rows)->Next();
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(*(*rows)->Get(0), sql::Value(1));
  // This call passes the end of the first statement and reads on to the server's error. That error
  // is reported in preference to the client's own complaint about a second statement with rows.
  auto end = (*rows)->Next();
  ASSERT_FALSE(end.has_value());
  // The brackets are empty because the error was sent without a C field.
  EXPECT_EQ(end.error().Text(), "ERROR 1: [] second failed");
  rows->reset();
  // Reading on to the ready message leaves nothing of the second statement in the stream, so the
  // connection can serve another one.
  EXPECT_TRUE((*conn)->Reusable());
  (*conn)->Close();
}

// A row description of `n` INT columns named c0, c1, ...
WireBytes IntColumns(int n) {
  WireBytes t;
  // The zero after the column count is an empty type pool, so the columns below give their type
  // numbers directly.
  t.U16(static_cast<std::uint16_t>(n)).U32(0);
  for (int i = 0; i < n; ++i) {
    t.Str("c" + std::to_string(i)).U64(0).U16(0).U8(0).U32(6).U16(8).U16(1).U16(0);
    t.U32(0xFFFFFFFF).U16(0);
  }
  return t;
}

// Bytes no server should send fail the statement and end the connection, without holding
// memory for a length the server only declared and without making up values.
TEST(Connection, MalformedRowsFailTheStatementAndDropTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after the row description of three columns
  };
  // Every entry breaks a rule of the three-column description: a body far longer than what
  // follows, 1 or 4 values instead of 3, a length of 0xFFFFFFFE, which is -2 as a signed number
  // where -1 marks NULL, and two bytes left over after three complete values.
  const Case cases[] = {
      {"a 1 GiB row declared", WireBytes().U8('D').U32(0x40000000).Raw("ab").str()},
      {"fewer values than columns", WireBytes::Message('D', WireBytes().U16(1).U32(1).Raw("1"))},
      {"more values than columns",
       WireBytes::Message(
           'D',
           WireBytes().U16(4).U32(1).Raw("1").U32(1).Raw("2").U32(1).Raw("3").U32(1).Raw("4"))},
      {"a length below -1",
       WireBytes::Message('D', WireBytes().U16(3).U32(1).Raw("1").U32(0xFFFFFFFE).U32(0))},
      {"bytes after the last value",
       WireBytes::Message(
           'D', WireBytes().U16(3).U32(1).Raw("1").U32(1).Raw("2").U32(1).Raw("3").Raw("zz"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Peer& peer) {
      peer.AcceptLogin();
      peer.Read();
      peer.Send('T', IntColumns(3));
      // The case holds a finished message, or the start of one, so it goes out as it is and no
      // second header is put around it.
      peer.Send(c.bytes);
      // The script goes on as if the row had been good, so in the cases with complete messages the
      // failure can come only from the row itself. After the 1 GiB header these bytes count as
      // part of the body, and a client waiting for the rest would wait forever.
      peer.Send('C', WireBytes().Str("SELECT"));
      peer.Send('Z', WireBytes().U8('I'));
      peer.Read();  // until the client hangs up
    });
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto rows = (*conn)->Query(core::Context::Background(), "select 1, 2, 3", {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    auto next = (*rows)->Next();
    // A missing value means an error. A clean end of rows would fail here too, since it would hide
    // the damage.
    EXPECT_FALSE(next.has_value()) << "a row was delivered";
    rows->reset();
    EXPECT_FALSE((*conn)->Reusable());
    (*conn)->Close();
  }
}

// Rows already received are not delivered once the context ends: the next row fails with
// the cancellation, and the server is asked to cancel the statement.
TEST(Connection, CancellingStopsRowsAlreadyBuffered) {
  std::promise<std::string> cancelRequest;
  // The cancel request needs a connection of its own because the first is busy with the rows,
  // hence a second script.
  ScriptedServer server({[&](Peer& peer) {
                           peer.AcceptLogin();
                           peer.Read();
                           // Each row takes 12 bytes: a 5-byte header, a 2-byte count, a 4-byte
                           // length and one digit. 200000 of them make about 2.4 MB, sent in one
                           // go so that rows are waiting at the client when the context ends.
                           std::string burst = WireBytes::Message('T', IntColumns(1));
                           const std::string row =
                               WireBytes::Message('D', WireBytes().U16(1).U32(1).Raw("7"));
                           for (int i = 0; i < 200000; ++i) burst += row;
                           peer.Send(burst);  // ends when the client hangs up
                         },
                         [&](Peer& peer) {
                           std::string bytes = peer.ReadRaw(16);
                           cancelRequest.set_value(bytes);
                         }});
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto rows = (*conn)->Query(ctx, "select 7 from many", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Reading 100 rows first shows that the stream works and leaves the cancel to fall well inside
  // the result.
  for (int i = 0; i < 100; ++i) {
    auto next = (*rows)->Next();
    ASSERT_TRUE(next.has_value() && *next) << i;
  }
  cancel();
  auto next = (*rows)->Next();
  ASSERT_FALSE(next.has_value()) << "a row came after the cancel";
  EXPECT_TRUE(next.error().Is(core::ContextCanceled())) << next.error().Text();
  rows->reset();
  // Unread rows are still on their way, so the stream is at no point where a new statement could
  // start.
  EXPECT_FALSE((*conn)->Reusable());
  (*conn)->Close();
  auto arrived = cancelRequest.get_future();
  // The request may arrive after Next has returned, so the test waits for it, for at most 10
  // seconds.
  ASSERT_EQ(arrived.wait_for(seconds(10)), std::future_status::ready);
  // Length 16, the cancel code, then the session's process id and key from login.
  EXPECT_EQ(arrived.get(), WireBytes().U32(16).U32(80877102).U32(7).U32(8).str());
}

// A simple query may hold several statements: those without rows before the one with rows
// run and are passed over; a second statement with rows fails the query instead of being
// dropped.
TEST(Connection, StatementsBeforeTheRowsAreRunAndPassedOver) {
  // One connection serves three texts in turn, each answered up to its ready message, which also
  // shows that none of them leaves anything behind for the next.
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    EXPECT_EQ(peer.Read().first, 'Q');  // set ...; select ...
    peer.Send('C', WireBytes().Str("SET"));
    peer.Send('T', IntColumns(1));
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("1"));
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("2"));
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
    EXPECT_EQ(peer.Read().first, 'Q');  // set ...; set ...
    peer.Send('C', WireBytes().Str("SET"));
    peer.Send('C', WireBytes().Str("SET"));
    peer.Send('Z', WireBytes().U8('I'));
    EXPECT_EQ(peer.Read().first, 'Q');  // select ...; select ...
    // Both results are complete and free of errors, so the failure expected for this text has to
    // come from the client.
    peer.Send('T', IntColumns(1));
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("3"));
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('T', IntColumns(1));
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("4"));
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
    peer.Read();
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Gives the first column of all rows, or the first error, whether Query or a later Next reports
  // it. Values read before an error are dropped with it.
  auto readAll = [&](std::string_view sql) {
    std::vector<sql::Value> got;
    auto rows = (*conn)->Query(core::Context::Background(), sql, {});
    if (!rows) return core::Result<std::vector<sql::Value>>(core::Fail(rows.error()));
    for (;;) {
      auto next = (*rows)->Next();
      if (!next) return core::Result<std::vector<sql::Value>>(core::Fail(next.error()));
      if (!*next) break;
      got.push_back(*(*rows)->Get(0));
    }
    return core::Result<std::vector<sql::Value>>(got);
  };
  auto first = readAll("set x = 1; select c0 from t");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, (std::vector<sql::Value>{1, 2}));
  auto none = readAll("set x = 1; set y = 2");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // A text without any result still succeeds: the first Next reports the end.
  EXPECT_TRUE(none->empty());
  auto two = readAll("select 3; select 4");
  ASSERT_FALSE(two.has_value());
  // The search leaves the rest of the wording free and fixes only the part that tells the user
  // what went wrong.
  EXPECT_NE(two.error().Text().find("more than one statement that returns rows"), std::string::npos)
      << two.error().Text();
  // The refusal is made by the client, which has still read on to the ready message.
  EXPECT_TRUE((*conn)->Reusable());
  (*conn)->Close();
}

// Many interruptions at once do not start a thread each: a few senders work through them,
// and every request still reaches the server.
TEST(CancelRequests, ManyAtOnceUseAFewSendersAndAllArrive) {
  constexpr int kRequests = 64;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname below reads it back
  // for the senders.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog has room for all 64 requests, so none depends on how fast the accept loop runs.
  ASSERT_EQ(::listen(listener, kRequests), 0);
  PeerAddress peer;
  // getsockname takes the size of the buffer in this field and writes the length of the address
  // back into it.
  peer.len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len);
  std::atomic<int> received{0};
  std::thread server([&] {
    for (int i = 0; i < kRequests; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      Peer p(fd);
      // The first 8 of the 16 bytes, the length and the cancel code, are the same for all
      // requests. The process id and key after them are left out because the id changes with i.
      if (p.ReadRaw(16).substr(0, 8) == WireBytes().U32(16).U32(80877102).str()) ++received;
    }
  });
  std::size_t mostSenders = 0;
  for (int i = 0; i < kRequests; ++i) {
    SendCancelRequestAsync(peer, protocol::BackendKey{static_cast<std::uint32_t>(i), 1});
    // Sampled after each hand-over, when the queue is most likely to be growing; the highest count
    // seen is checked against the limit of 4.
    mostSenders = std::max(mostSenders, CancelSendersRunning());
  }
  // The server thread ends after 64 connections, so the join is what waits for the requests still
  // being sent.
  server.join();
  ::close(listener);
  EXPECT_EQ(received.load(), kRequests);
  EXPECT_LE(mostSenders, 4u);
}

TEST(Pool, PingReplacesAnIdleConnectionTheServerDropped) {
  // A ping reaches the server as a simple query and is content with a completion and a ready
  // message, without any row.
  auto answerPing = [](Peer& peer) {
    EXPECT_EQ(peer.Read().first, 'Q');
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
  };
  std::promise<void> hungUp;
  // The first script serves the connection that gets dropped, the second the one the pool opens in
  // its place.
  ScriptedServer server({[&](Peer& peer) {
                           peer.AcceptLogin();
                           answerPing(peer);
                           ::shutdown(peer.Fd(), SHUT_RDWR);
                           // Set after the shutdown, so the second ping cannot start while the old
                           // connection still works.
                           hungUp.set_value();
                         },  // hangs up while the connection is idle in the pool
                         [&](Peer& peer) {
                           peer.AcceptLogin();
                           answerPing(peer);
                           peer.Read();
                         }});
  RegisterDriver();
  auto pool = sql::Pool::Open("vertica", server.Url());
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(pool->Ping(core::Context::Background()).has_value());
  EXPECT_EQ(pool->OpenConnections(), 1u);
  ASSERT_EQ(hungUp.get_future().wait_for(seconds(10)), std::future_status::ready);
  auto again = pool->Ping(core::Context::Background());
  EXPECT_TRUE(again.has_value()) << again.error().Text();
  // The count is back at 1: the dead connection was replaced, not kept beside the new one.
  EXPECT_EQ(pool->OpenConnections(), 1u);
  ASSERT_TRUE(pool->Close().has_value());
}

// The server names a new session zone in the middle of a result (as it does after SET TIME
// ZONE in the same statement text): the TIMESTAMP values after the status take the new zone's
// offset at their own time; a zone the database does not know falls back to the offset the
// session showed at login.
TEST(Connection, ATimeZoneStatusMidResultAppliesToTheValuesAfterIt) {
  // Steps depend on their order, since a zone stays in force until the next status. The third has
  // no status and still expects Berlin, now at its winter offset of one hour.
  struct Step {
    const char* zone;  // a status before the value, or nullptr
    const char* value;
    seconds offset;
  };
  const std::vector<Step> steps = {
      {nullptr, "2024-07-01 12:00:00", -hours(3)},  // the login offset
      {"Europe/Berlin", "2024-07-01 12:00:00", hours(2)},
      {nullptr, "2024-01-15 12:00:00", hours(1)},
      {"+05:30", "2024-07-01 12:00:00", hours(5) + minutes(30)},
      {"Nowhere/Unknown", "2024-07-01 12:00:00", -hours(3)},
      {"America/New_York", "2024-01-15 12:00:00", -hours(5)},
  };
  ScriptedServer server([&](Peer& peer) {
    // The session shows -03 at login, the offset expected before any zone is named and again after
    // the unknown one.
    peer.AcceptLogin("-03");
    EXPECT_EQ(peer.Read().first, 'Q');
    WireBytes t;
    t.U16(1).U32(0).Str("t").U64(0).U16(0).U8(0).U32(12).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    // Statuses and rows go out back to back, so a client that applied the latest zone to rows
    // already received would give earlier values the wrong offset.
    for (const Step& step : steps) {
      if (step.zone) peer.Send('S', WireBytes().Str("timezone").Str(step.zone));
      peer.Send('D', WireBytes().U16(1).U32(std::strlen(step.value)).Raw(step.value));
    }
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
    peer.Read();
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto rows = (*conn)->Query(core::Context::Background(), "select t from times", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.zone ? step.zone : "-") + " " + step.value);
    auto more = (*rows)->Next();
    ASSERT_TRUE(more.has_value() && *more);
    auto v = (*rows)->Get(0);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    const auto* dt = v->As<sql::DateTime>();
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(dt->offset, step.offset);
    // Each text says 12:00:00, so the local time modulo one day must be 12 hours whatever the
    // offset; a new zone moves the UTC instant and not the clock reading.
    EXPECT_EQ(dt->Local().time_since_epoch() % days(1), hours(12));  // the wall clock stays
  }
  auto more = (*rows)->Next();
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  (*rows)->Close();
  (*conn)->Close();
}

}  // namespace
}  // namespace vertica
