// The connection against a scripted server on loopback: message forms the test server never
// sends (no protocol_version status, type pools, unknown messages, ROLLBACK and FATAL errors).
#include "vertica/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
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

TEST(Connection, StartupAndLenientMessageForms) {
  std::map<std::string, std::string> startup;
  std::string password;
  ScriptedServer server([&](Peer& peer) {
    startup = peer.ReadStartup();
    peer.Send('R', WireBytes().U32(3));  // cleartext
    password = peer.Read().second;
    peer.Send('R', WireBytes().U32(0));
    peer.Send('S', WireBytes().Str("server_version").Str("v7.1.1-0"));  // no protocol_version
    peer.Send('!', WireBytes().Str("a message nobody knows"));
    peer.Send('N', WireBytes().U8('S').Str("NOTICE").U8('M').Str("hello").U8(0));
    peer.Send('K', WireBytes().U32(1234).U32(5678));
    peer.Send('Z', WireBytes().U8('I'));
    peer.Read();
    peer.SendRows({{"now", 13}}, {"2024-01-01 00:00:00+05:30"});

    EXPECT_EQ(peer.Read().first, 'Q');
    WireBytes t;
    t.U16(2).U32(1).U32(116).Str("geometry");
    t.Str("shape").U64(0).U16(0).U8(1).U32(0).U16(0xFFFF).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    t.Str("at").U64(0).U16(0).U8(0).U32(12).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    peer.Send('N', WireBytes().U8('S').Str("WARNING").U8('M').Str("careful").U8(0));
    peer.Send('S', WireBytes().Str("timezone").Str("Asia/Kolkata"));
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
  EXPECT_EQ(password, std::string("pw\0", 3));
  EXPECT_EQ((*conn)->ProtocolVersion(), protocol::kFixedStartupVersion);  // assumed 3.5
  EXPECT_EQ((*conn)->BackendKey().pid, 1234u);
  EXPECT_EQ((*conn)->SessionOffset(), hours(5) + minutes(30));

  auto rows = (*conn)->Query(core::Context::Background(), "select shape, at from places", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ((*rows)->Columns().size(), 2u);
  EXPECT_EQ((*rows)->Columns()[0].DatabaseTypeName, "geometry");
  EXPECT_EQ((*rows)->Columns()[1].DatabaseTypeName, "TIMESTAMP");
  auto more = (*rows)->Next();
  ASSERT_TRUE(more.has_value() && *more) << (more ? "no row" : more.error().Text());
  EXPECT_EQ(*(*rows)->Get(0), sql::Value(sql::Bytes{"\x01\\"}));
  sys_days may1 = 2024y / 5 / 1;
  sql::DateTime want{may1 + hours(10) - (hours(5) + minutes(30)), hours(5) + minutes(30)};
  EXPECT_EQ(*(*rows)->Get(1), sql::Value(want));
  more = (*rows)->Next();
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  (*rows)->Close();
  rows->reset();
  EXPECT_TRUE((*conn)->Reusable());
  EXPECT_EQ((*conn)->Parameters().at("timezone"), "Asia/Kolkata");
  (*conn)->Close();
}

TEST(Connection, LoginFailures) {
  struct Case {
    const char* name;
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
    ScriptedServer server(c.script);
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().Text(), c.wantText) << c.name;
  }
}

TEST(Connection, ErrorSeveritiesDecideReuse) {
  for (const char* severity : {"ERROR", "ROLLBACK", "FATAL"}) {
    ScriptedServer server([&](Peer& peer) {
      peer.AcceptLogin();
      peer.Read();
      peer.Send('E', WireBytes().U8('S').Str(severity).U8('M').Str("no").U8('V').Str("5446").U8(0));
      if (std::string_view(severity) == "FATAL") return;  // hangs up
      peer.Send('Z', WireBytes().U8('I'));
      peer.Read();
    });
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto rows = (*conn)->Query(core::Context::Background(), "drop view v", {});
    ASSERT_FALSE(rows.has_value());
    const auto* rec = rows.error().Find<sql::ServerError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Severity, severity);
    EXPECT_EQ((*conn)->Reusable(), std::string_view(severity) != "FATAL") << severity;
    (*conn)->Close();
  }
}

TEST(Connection, LaterStatementsOfAMultiStatementTextAreDrained) {
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    peer.Read();
    WireBytes t;
    t.U16(1).U32(0).Str("a").U64(0).U16(0).U8(0).U32(6).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    peer.Send('D', WireBytes().U16(1).U32(1).Raw("1"));
    peer.Send('C', WireBytes().Str("SELECT"));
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
  auto end = (*rows)->Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Text(), "ERROR 1: [] second failed");
  rows->reset();
  EXPECT_TRUE((*conn)->Reusable());
  (*conn)->Close();
}

TEST(Pool, PingReplacesAnIdleConnectionTheServerDropped) {
  auto answerPing = [](Peer& peer) {
    EXPECT_EQ(peer.Read().first, 'Q');
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
  };
  ScriptedServer server({[&](Peer& peer) {
                           peer.AcceptLogin();
                           answerPing(peer);
                         },  // then hangs up while the connection is idle in the pool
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
  std::this_thread::sleep_for(milliseconds(50));  // let the first script end and close
  auto again = pool->Ping(core::Context::Background());
  EXPECT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(pool->OpenConnections(), 1u);
  ASSERT_TRUE(pool->Close().has_value());
}

}  // namespace
}  // namespace vertica
