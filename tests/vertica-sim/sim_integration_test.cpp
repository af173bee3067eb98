// vertica-sim against hand-built protocol messages: startup variants, the extended flow as the
// Go driver drives it (Flush, no Sync), result layouts, fault modes, cancel requests and many
// clients at once. Needs scripts/test-env; skipped without it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include "raw_client.h"
#include "types.h"

namespace vsim::testing {
namespace {

using namespace std::chrono_literals;

// Fixture shared by the tests below. The Send* helpers only write a message and read nothing back,
// so answers pile up until a later Receive or ReceiveUntilReady collects them. That lets a test
// choose where Flush or Sync goes and check the exact sequence of answer types.
class SimTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so no test works with an env_
  // that was not filled in.
  void SetUp() override {
    auto env = ServerFromEnv();
    if (!env) GTEST_SKIP() << "DV_TEST_VERTICA_* not set: run scripts/test-env up";
    env_ = *env;
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A failed login is therefore recorded and the client is still handed back. Destroying the
  // returned pointer closes the connection, which some tests rely on.
  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>(env_.host, env_.port);
    auto after_login = c->Login(env_.user, env_.password, env_.database);
    EXPECT_EQ(Types(after_login).back(), 'Z') << Types(after_login);
    return c;
  }

  // Appends the terminating zero byte that protocol strings carry. Cstr("") is thus a single zero
  // byte, which is how the empty statement or portal name is sent.
  static std::string Cstr(const std::string& s) { return s + '\0'; }
  static std::string Be16(int16_t v) {
    MessageWriter w;
    w.I16(v);
    return w.buffer();
  }
  static std::string Be32(int32_t v) {
    MessageWriter w;
    w.I32(v);
    return w.buffer();
  }

  // The trailing zero count declares no parameter types, so the server has to infer them from the
  // SQL. ParseComplete ('1') is not read here and turns up at the front of whatever is received
  // next.
  void SendParse(RawClient& c, const std::string& name, const std::string& sql) {
    c.Send('P', Cstr(name) + Cstr(sql) + Be16(0));
  }
  void SendDescribeStatement(RawClient& c, const std::string& name) {
    // The leading 'S' selects a prepared statement rather than a portal, so the answer includes
    // the parameter description as well as the row layout.
    c.Send('D', std::string(1, 'S').append(Cstr(name)));
  }
  // Bind with text values (std::nullopt = NULL), Vertica layout with type ids.
  void SendBind(RawClient& c, const std::string& stmt,
                const std::vector<std::optional<std::string>>& values) {
    // Empty portal name, statement name, zero format codes (so the values are text), then the
    // value count. Binding {"41"} to the empty name gives 1+1+2+2 bytes here, 4 for the type id,
    // 4+2 for the value and 2 at the end, 18 in all.
    std::string body = Cstr("") + Cstr(stmt) + Be16(0) + Be16(static_cast<int16_t>(values.size()));
    // The type ids come as one block before the first value, not interleaved with the values. They
    // say VARCHAR whatever type the statement inferred, so converting the text is left to the
    // server.
    for (size_t i = 0; i < values.size(); ++i) body += Be32(vtype::kVarchar);
    for (const auto& v : values) {
      // NULL is the length -1 with no bytes after it, which keeps it distinct from an empty string
      // of length 0.
      body += v ? Be32(static_cast<int32_t>(v->size())) + *v : Be32(-1);
    }
    // Zero result format codes: the columns come back as text, which is why the tests compare
    // values as strings.
    body += Be16(0);
    c.Send('B', body);
  }
  // Runs the unnamed portal that SendBind fills. The row limit 0 means no limit, so one Execute
  // delivers the whole result.
  void SendExecute(RawClient& c) { c.Send('E', Cstr("") + Be32(0)); }
  // Parse `sql` as `name`, Describe the statement `describe_name` and Flush; the four answers
  // of a Describe that succeeds.
  std::vector<Message> ParseAndDescribe(RawClient& c, const std::string& name,
                                        const std::string& sql, const std::string& describe_name) {
    SendParse(c, name, sql);
    SendDescribeStatement(c, describe_name);
    c.Send('H');
    std::vector<Message> described;
    // Flush brings no ReadyForQuery, so the end has to be found by counting. Four messages are
    // '1', 't', 'T' and 'm'; with a statement that fails there would be fewer to read, so error
    // cases send these messages themselves.
    for (int i = 0; i < 4; ++i) described.push_back(*c.Receive());
    return described;
  }
  // Bind, Execute and Sync; the answers up to ReadyForQuery.
  std::vector<Message> BindAndRun(RawClient& c, const std::string& stmt,
                                  const std::vector<std::optional<std::string>>& values) {
    // Nothing is drained first, so answers to messages sent earlier lead the returned list. After
    // one SendParse the result starts with "12", after two with "112", and after a Close with "3".
    SendBind(c, stmt, values);
    SendExecute(c);
    c.Send('S');
    return c.ReceiveUntilReady();
  }
  // The same after parsing `sql` as the unnamed statement.
  std::vector<Message> ParseAndRun(RawClient& c, const std::string& sql,
                                   const std::vector<std::optional<std::string>>& values = {}) {
    SendParse(c, "", sql);
    return BindAndRun(c, "", values);
  }

  // The first ErrorResponse among the messages, as fields.
  static std::map<char, std::string> ErrorOf(const std::vector<Message>& messages) {
    // With no error the map is empty, and looking up a field in it yields an empty string. Tests
    // use this to compare against an expected SQLSTATE of "" for success.
    for (const auto& m : messages) {
      if (m.type == 'E') return m.Fields();
    }
    return {};
  }
  static std::vector<std::vector<std::optional<std::string>>> Rows(
      const std::vector<Message>& messages) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    // Rows of several statements in one query string end up in a single list, in order of arrival.
    // A statement without rows adds nothing, so an empty list does not tell "no rows" from
    // "failed"; check ErrorOf or Types for that.
    for (const auto& m : messages) {
      if (m.type == 'D') rows.push_back(m.Values());
    }
    return rows;
  }

  // Set once in SetUp and only read afterwards, which is what lets the client threads of
  // ManyClientsAtOnce share it without a lock.
  ServerEnv env_;
};

TEST_F(SimTest, StartupAnswersSslAndLoadBalanceRequestsWithN) {
  RawClient c(env_.host, env_.port);
  c.SendUntyped(std::string("\x04\xD2\x16\x2F", 4));  // SSLRequest
  // The answer is one bare byte without a length word, so it has to be read with ReceiveByte and
  // not as a message. The connection then continues on the same socket, first with another request
  // and then with the login.
  EXPECT_EQ(c.ReceiveByte(), 'N');
  // The explicit length matters: built from the pointer alone, the string would stop at the first
  // zero byte and hold two bytes instead of four.
  c.SendUntyped(std::string("\x04\xD3\x00\x00", 4));  // LoadBalanceRequest
  EXPECT_EQ(c.ReceiveByte(), 'N');
  auto after = c.Login(env_.user, env_.password, env_.database);
  EXPECT_EQ(Types(after).back(), 'Z');
}

TEST_F(SimTest, ProtocolVersionIsNegotiatedDownToTheServers) {
  struct Case {
    uint32_t requested;
    std::string reported;
  };
  // Up to 0x00030010 the requested version is echoed, above that the server's own is reported.
  // 0x0003000F is 196608 + 15 = 196623; 0x00030020 would be 196640 but is answered with 196624,
  // the value of 0x00030010.
  for (const Case& c :
       {Case{0x0003000F, "196623"}, Case{0x00030010, "196624"}, Case{0x00030020, "196624"}}) {
    RawClient client(env_.host, env_.port);
    auto after = client.Login(env_.user, env_.password, env_.database, c.requested);
    ASSERT_EQ(Types(after).back(), 'Z');
    EXPECT_EQ(client.parameters["protocol_version"], c.reported) << c.requested;
    EXPECT_EQ(client.parameters["standard_conforming_strings"], "on");
    EXPECT_FALSE(client.parameters["timezone"].empty());
    EXPECT_NE(client.backend_pid, 0u);
  }
}

TEST_F(SimTest, EveryLoginMethodOfTheUsersFile) {
  struct Case {
    std::string user, password;
    int32_t code;
  };
  // Each user is tied to a different authentication method, and auth_code shows which one the
  // server really asked for. Without that check a login that fell back to another method would
  // still pass.
  const Case cases[] = {
      {"dbadmin", "dbpass", kAuthSha512},           {"md5user", "md5pass", kAuthMd5},
      {"plainuser", "plainpass", kAuthCleartext},   {"hashuser", "hashpass", kAuthHash},
      {"hashmd5user", "hashmd5pass", kAuthHashMd5},
  };
  for (const auto& c : cases) {
    RawClient ok(env_.host, env_.port);
    EXPECT_EQ(Types(ok.Login(c.user, c.password, env_.database)).back(), 'Z') << c.user;
    EXPECT_EQ(ok.auth_code, c.code) << c.user;
    // The wrong password is tried on a fresh connection, since the first one is already logged in.
    // Exactly "E" is expected, so neither parameters nor ReadyForQuery may come before or after
    // the refusal.
    RawClient wrong(env_.host, env_.port);
    EXPECT_EQ(Types(wrong.Login(c.user, c.password + "x", env_.database)), "E") << c.user;
  }
}

TEST_F(SimTest, LoginFailuresEndTheConnectionWithFatalErrors) {
  struct Case {
    std::string user, password, database, sqlstate, code;
  };
  // A wrong password and an unknown user give the same SQLSTATE and code, so these two do not
  // reveal which one it was. The unknown database is tried with valid credentials and has its own
  // pair.
  const Case cases[] = {
      {env_.user, "wrong", env_.database, "28000", "2248"},
      {"nobody", "x", env_.database, "28000", "2248"},
      {env_.user, env_.password, "other_db", "3D000", "3794"},
  };
  for (const auto& c : cases) {
    RawClient client(env_.host, env_.port);
    auto messages = client.Login(c.user, c.password, c.database);
    ASSERT_EQ(Types(messages), "E") << c.user << "/" << c.database;
    auto e = messages[0].Fields();
    EXPECT_EQ(e['S'], "FATAL");
    EXPECT_EQ(e['C'], c.sqlstate);
    EXPECT_EQ(e['V'], c.code);
    EXPECT_FALSE(client.Receive(5s)) << "connection must be closed";
  }
  // An empty password, an empty database name and the name in capitals are all fine.
  RawClient empty(env_.host, env_.port);
  EXPECT_EQ(Types(empty.Login("emptyuser", "", "")).back(), 'Z');
  std::string upper = env_.database;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // plain char can hold for bytes above 127.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  RawClient capitals(env_.host, env_.port);
  EXPECT_EQ(Types(capitals.Login(env_.user, env_.password, upper)).back(), 'Z');
}

TEST_F(SimTest, MalformedInputEndsOnlyThatConnection) {
  // A message with a forged length word: type byte (none when 0), length, body.
  auto framed = [](char type, int32_t length, const std::string& body) {
    std::string out;
    // Startup messages have no type byte, so 0 leaves it out. The length word counts itself but
    // not the type byte, which makes 4 the smallest valid length.
    if (type != 0) out.push_back(type);
    out += Be32(length);
    out += body;
    return out;
  };
  auto before_login = [&](const std::string& bytes) {
    RawClient c(env_.host, env_.port);
    c.SendRaw(bytes);
    // Reads until nothing more arrives. Whether an error is sent first is left open; what matters
    // is that the connection comes to an end.
    while (c.Receive(5s)) {
    }  // an error or nothing, then the server closes; it must not wait for more
  };
  before_login(framed(0, 3, ""));                           // below the minimum length
  // Announces a gigabyte (1 << 30 bytes) and sends four. The server has to refuse on the length
  // word alone, because waiting for the rest would hang this client.
  before_login(framed(0, 1 << 30, "xxxx"));                 // far too large
  before_login(framed(0, 12, Be32(0x00090000) + Be32(0)));  // unknown major version
  // The length is honest here: 4 for itself, 4 for the version and 8 for the text. Only the zero
  // byte that should end the parameter name is absent, so the string scan has to stop at the end
  // of the body.
  before_login(framed(0, 16, Be32(kFixedStartupVersion) + "user" + "abcd"));  // no terminator

  auto after_login = [&](const std::string& bytes) {
    auto c = Connect();
    // The Sync goes out in the same write as the bad bytes, so sending it does not depend on how
    // quickly the server closes.
    c->SendRaw(bytes + framed('S', 4, ""));  // Sync: answered unless the session was ended
    while (c->Receive(5s)) {
    }
  };
  after_login(framed('B', 4 + 6, Cstr("") + Cstr("") + Be16(1000)));  // counts beyond the body
  after_login(framed('B', 4 + 8, Cstr("") + Cstr("") + Be16(0) + Be16(1) + Be32(-5)));
  after_login(framed('P', 4 + 3, "abc"));  // no terminators
  after_login(framed('z', 4, ""));         // unknown message type
  after_login(framed('Q', -5, ""));        // negative length

  // A new client still gets its answer after the broken connections above, so none of them took
  // the server process down.
  auto c = Connect();
  EXPECT_EQ(Rows(c->Query("SELECT 42")),
            (std::vector<std::vector<std::optional<std::string>>>{{"42"}}));
}

TEST_F(SimTest, RowDescriptionCarriesTableOriginAndUserDefinedTypes) {
  auto c = Connect();
  auto messages = c->Query(
      "SELECT id, c_geometry, c_geography, 1 AS one FROM "
      "(SELECT 7 AS id, * FROM sample.binary_spatial) s LIMIT 0");
  // LIMIT 0 asks for the layout without data: a RowDescription and a CommandComplete with no
  // DataRow between them.
  ASSERT_EQ(Types(messages), "TCZ");
  // The body is read strictly by position. Each read moves the reader on, so a field added or left
  // out here shifts everything after it.
  MessageReader r(messages[0].body);
  EXPECT_EQ(r.I16(), 4);
  // User-defined types are listed once ahead of the columns, each as a base type id and a name.
  // Columns then refer to them by index, counted from 0.
  ASSERT_EQ(r.U32(), 2u);  // pool: geometry, geography
  EXPECT_EQ(r.U32(), vtype::kLongVarbinary);
  EXPECT_EQ(r.CString(), "geometry");
  EXPECT_EQ(r.U32(), vtype::kLongVarbinary);
  EXPECT_EQ(r.CString(), "geography");
  // id: an expression, no table.
  EXPECT_EQ(r.CString(), "id");
  // Eight zero bytes mean no source table, and then no schema and table names follow. For a column
  // with a table they do, as read for c_geometry below.
  EXPECT_EQ(r.Bytes(8), std::string(8, '\0'));
  r.I16();
  // This flag says how to read the next number: 0 means a built-in type id, 1 means an index into
  // the pool above.
  EXPECT_EQ(r.U8(), 0);
  EXPECT_EQ(r.U32(), vtype::kInteger);
  EXPECT_EQ(r.I16(), 8);
  // These fields are not checked, but they have to be consumed to reach the name of the next
  // column.
  r.I16();
  r.I16();
  r.I32();
  r.I16();
  // c_geometry: from sample.binary_spatial, pool entry 0.
  EXPECT_EQ(r.CString(), "c_geometry");
  EXPECT_NE(r.Bytes(8), std::string(8, '\0'));
  EXPECT_EQ(r.CString(), "sample");
  EXPECT_EQ(r.CString(), "binary_spatial");
  // The position in the source table, not in this result, where c_geometry is only the second
  // column.
  EXPECT_EQ(r.I16(), 4);  // attribute number
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.failed());
}

TEST_F(SimTest, SimpleQueryFlows) {
  auto c = Connect();
  // A string with no statement in it gets 'I' (EmptyQueryResponse) instead of a CommandComplete,
  // and a lone comment counts as no statement.
  EXPECT_EQ(Types(c->Query("")), "IZ");
  EXPECT_EQ(Types(c->Query("-- only a comment")), "IZ");
  // Each statement has its own T, D and C, but the string as a whole gets a single ReadyForQuery.
  EXPECT_EQ(Types(c->Query("SELECT 1; SELECT 2, 3")), "TDCTDCZ");
  // Vertica's CommandComplete carries no tag for SELECT and INSERT, the words otherwise.
  struct Case {
    std::string sql, types, tag, first_value;
  };
  // The cases share one session and build on each other, so their order matters. INSERT and UPDATE
  // answer with a result row holding the number of rows changed: "2" for the two inserted values,
  // "1" for the one row with id 2.
  const Case cases[] = {
      {"CREATE TEMPORARY TABLE raw_t (id int)", "CZ", "CREATE TABLE", ""},
      {"INSERT INTO raw_t VALUES (1), (2)", "TDCZ", "", "2"},
      {"SELECT id FROM raw_t WHERE id = 1", "TDCZ", "", "1"},
      {"UPDATE raw_t SET id = 3 WHERE id = 2", "TDCZ", "UPDATE", "1"},
      {"CREATE TEMPORARY TABLE raw_t2 AS SELECT * FROM raw_t", "CZ", "CREATE TABLE", ""},
  };
  for (const auto& tc : cases) {
    auto messages = c->Query(tc.sql);
    ASSERT_EQ(Types(messages), tc.types) << tc.sql;
    // CommandComplete is the last message but one, just ahead of ReadyForQuery. For SELECT and
    // INSERT its body is the lone zero byte of an empty string.
    EXPECT_EQ(messages[messages.size() - 2].body, Cstr(tc.tag)) << tc.sql;
    if (!tc.first_value.empty()) EXPECT_EQ(Rows(messages)[0][0], tc.first_value) << tc.sql;
  }
  // An error stops the rest of the string; the session stays usable.
  auto failed = c->Query("SELECT 1; SELECT * FROM no_such_table; SELECT 3");
  EXPECT_EQ(Types(failed), "TDCEZ");
  EXPECT_EQ(ErrorOf(failed)['C'], "42V01");
  EXPECT_EQ(Types(c->Query("SELECT 4")), "TDCZ");
  // Warnings arrive as notices.
  auto notice = c->Query("DO $$BEGIN RAISE WARNING 'careful'; END$$");
  ASSERT_EQ(Types(notice), "NCZ");
  EXPECT_EQ(notice[0].Fields()['S'], "WARNING");
  // The notice text was raised as 'careful'; the simulator delivers it with a capital first
  // letter.
  EXPECT_EQ(notice[0].Fields()['M'], "Careful");
}

TEST_F(SimTest, TransactionsBehaveAsVerticasDo) {
  auto c = Connect();
  ASSERT_EQ(Types(c->Query("CREATE TEMPORARY TABLE raw_tx (id int)")), "CZ");
  // Counts over the same connection, so it sees rows this session has inserted but not yet
  // committed. It is a lambda so that every call runs the query anew.
  auto count = [&] { return Rows(c->Query("SELECT count(*) FROM raw_tx"))[0][0]; };

  // With autocommit off a statement opens a transaction that ROLLBACK undoes.
  auto set = c->Query("SET SESSION AUTOCOMMIT TO OFF");
  ASSERT_EQ(Types(set), "SCZ");  // the new setting before CommandComplete
  MessageReader status(set[0].body);
  EXPECT_EQ(status.CString(), "auto_commit");
  EXPECT_EQ(status.CString(), "off");
  auto inserted = c->Query("INSERT INTO raw_tx VALUES (1)");
  EXPECT_EQ(inserted.back().body, "T");  // ReadyForQuery: in a transaction
  c->Query("ROLLBACK");
  EXPECT_EQ(count(), "0");

  // A failing statement inside a transaction is undone alone; the transaction goes on.
  c->Query("INSERT INTO raw_tx VALUES (1)");
  auto failed = c->Query("INSERT INTO raw_tx VALUES ('not a number')");
  EXPECT_EQ(ErrorOf(failed)['C'], "22V02");
  // The status stays 'T'. PostgreSQL itself would report 'E' here and refuse further statements
  // until a rollback.
  EXPECT_EQ(failed.back().body, "T");
  c->Query("INSERT INTO raw_tx VALUES (2)");
  c->Query("COMMIT");
  // The rows 1 and 2 are there; the failed insert between them left nothing and did not take row 1
  // with it.
  EXPECT_EQ(count(), "2");

  // Prepared statements that fail to parse, or need a second try, keep the transaction too.
  SendParse(*c, "", "SELEC ?");
  c->Send('S');
  auto bad_parse = c->ReceiveUntilReady();
  EXPECT_EQ(Types(bad_parse), "EZ");
  EXPECT_EQ(bad_parse.back().body, "T");
  SendParse(*c, "", "INSERT INTO raw_tx SELECT 4 WHERE ? IS NULL");
  // The NULL makes the WHERE true, so one row is inserted and its count arrives as the 'D'. There
  // is no 'T' because nothing was described, and a statement that returns rows ends in 's' here
  // where others end in 'C'.
  EXPECT_EQ(Types(BindAndRun(*c, "", {std::nullopt})), "12DsZ");
  c->Query("COMMIT");
  // Rows 1, 2 and 4: the Parse that failed before did not cost the transaction anything.
  EXPECT_EQ(count(), "3");

  ASSERT_EQ(Types(c->Query("SET SESSION AUTOCOMMIT TO ON")), "SCZ");
  c->Query("INSERT INTO raw_tx VALUES (3)");
  EXPECT_EQ(c->Query("SELECT 1").back().body, "I");

  // Prepared, the setting is described as a statement without rows and switched at Execute.
  SendParse(*c, "ac", "SET SESSION AUTOCOMMIT TO OFF");
  SendDescribeStatement(*c, "ac");
  auto prepared_off = BindAndRun(*c, "ac", {});
  ASSERT_EQ(Types(prepared_off), "1tnm2SCZ");
  // Index 5 is the 'S' in "1tnm2SCZ". It comes after BindComplete ('2'), so Parse and Describe
  // alone report no change of the setting.
  MessageReader prepared_status(prepared_off[5].body);
  EXPECT_EQ(prepared_status.CString(), "auto_commit");
  EXPECT_EQ(prepared_status.CString(), "off");
  EXPECT_EQ(c->Query("INSERT INTO raw_tx VALUES (5)").back().body, "T");
  SendParse(*c, "ac", "SET SESSION AUTOCOMMIT TO ON");  // replaces the statement, commits
  auto prepared_on = BindAndRun(*c, "ac", {});
  EXPECT_EQ(Types(prepared_on), "12SCZ");
  EXPECT_EQ(prepared_on.back().body, "I");
  // Rows 1, 2, 4, 3 and 5. The last was inserted with autocommit off and was committed by
  // switching it on again, without a COMMIT.
  EXPECT_EQ(count(), "5");
}

TEST_F(SimTest, TimeZoneChangesAreReportedBeforeCommandComplete) {
  auto c = Connect();
  auto messages = c->Query("SET TIMEZONE TO 'Asia/Kolkata'");
  ASSERT_EQ(Types(messages), "SCZ");
  MessageReader r(messages[0].body);
  EXPECT_EQ(r.CString(), "timezone");
  EXPECT_EQ(r.CString(), "Asia/Kolkata");
  EXPECT_EQ(messages[1].body, Cstr("SET"));
  auto ts = c->Query("SELECT c_timestamptz FROM sample.all_types WHERE id = 1");
  // The same instant as the Berlin value further down: 15:45:30+05:30 and 12:15:30+02 are both
  // 10:15:30 UTC. Only the session's zone differs, so the text proves that the setting reached the
  // query.
  EXPECT_EQ(Rows(ts)[0][0], "2024-05-01 15:45:30+05:30");

  // The same order when the statement is prepared; nothing more is reported at Sync.
  auto prepared = ParseAndRun(*c, "SET TIMEZONE TO 'America/New_York'");
  ASSERT_EQ(Types(prepared), "12SCZ");
  MessageReader p(prepared[2].body);
  EXPECT_EQ(p.CString(), "timezone");
  EXPECT_EQ(p.CString(), "America/New_York");
  // Setting the same zone again changes nothing and reports nothing.
  EXPECT_EQ(Types(c->Query("SET TIMEZONE TO 'America/New_York'")), "CZ");

  // A SET TIME ZONE at the head of a statement string is reported before the rows of the
  // statements after it, which already run in the new zone.
  auto head = c->Query("SET TIME ZONE 'Europe/Berlin'; SELECT c_timestamptz FROM "
                       "sample.all_types WHERE id = 1");
  ASSERT_EQ(Types(head), "SCTDCZ");
  MessageReader berlin(head[0].body);
  EXPECT_EQ(berlin.CString(), "timezone");
  EXPECT_EQ(berlin.CString(), "Europe/Berlin");
  EXPECT_EQ(Rows(head)[0][0], "2024-05-01 12:15:30+02");
  // A SET that fails runs nothing after it.
  auto failed = c->Query("SET TIME ZONE 'No/Such_Zone'; SELECT 1");
  EXPECT_EQ(Types(failed), "EZ");
  EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
}

// A table name of this test process, so runs side by side do not meet.
std::string OwnTable(const std::string& stem) {
  // The process id sets apart test processes running at the same time on one machine; within one
  // process the stem has to be unique.
  return stem + "_" + std::to_string(::getpid());
}

TEST_F(SimTest, DdlCommitsOnItsOwn) {
  // Ordinary tables rather than temporary ones, because a second session has to look at them after
  // the first has gone.
  const std::string table = OwnTable("raw_ddl");
  const std::string other = OwnTable("raw_ddl_other");
  {
    auto c = Connect();
    ASSERT_EQ(Types(c->Query("SET SESSION AUTOCOMMIT TO OFF")), "SCZ");
    // DDL leaves no transaction open behind it.
    auto created = c->Query("CREATE TABLE " + table + " (id int)");
    ASSERT_EQ(Types(created), "CZ");
    EXPECT_EQ(created[0].body, Cstr("CREATE TABLE"));
    EXPECT_EQ(created[1].body, "I");
    // DML opens one; the next DDL commits it together with itself.
    EXPECT_EQ(c->Query("INSERT INTO " + table + " VALUES (1)").back().body, "T");
    // This commits row 1 as well, since the ALTER ends the transaction that the INSERT opened.
    EXPECT_EQ(c->Query("ALTER TABLE " + table + " ADD COLUMN note varchar(10)").back().body,
              "I");
    EXPECT_EQ(c->Query("INSERT INTO " + table + " VALUES (2)").back().body, "T");
    // Prepared DDL commits too.
    SendParse(*c, "ddl", "CREATE TABLE " + other + " (id int)");
    auto prepared = BindAndRun(*c, "ddl", {});
    EXPECT_EQ(Types(prepared), "12CZ");
    EXPECT_EQ(prepared.back().body, "I");
    EXPECT_EQ(c->Query("INSERT INTO " + table + " VALUES (3)").back().body, "T");
    // A failing DDL statement still commits what came before it.
    auto failed = c->Query("CREATE TABLE " + table + " (id int)");
    EXPECT_EQ(ErrorOf(failed)['C'], "42710");
    // 'I' although the statement failed: the commit comes before the DDL runs, so row 3 is kept
    // while the CREATE itself has no effect.
    EXPECT_EQ(failed.back().body, "I");
    EXPECT_EQ(c->Query("INSERT INTO " + table + " VALUES (4)").back().body, "T");
  }  // closed without COMMIT: only the last insert is lost

  auto check = Connect();
  // A second session sees committed rows only. Row 4 was still in an open transaction when the
  // first one closed, and note is NULL because no insert gave it a value.
  EXPECT_EQ(Rows(check->Query("SELECT id, note FROM " + table + " ORDER BY id")),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"1", std::nullopt}, {"2", std::nullopt}, {"3", std::nullopt}}));
  // An empty error map means the SELECT worked, so the table made by the prepared CREATE was
  // committed too.
  EXPECT_TRUE(ErrorOf(check->Query("SELECT * FROM " + other)).empty());
  EXPECT_EQ(Types(check->Query("DROP TABLE " + table + "; DROP TABLE " + other)), "CCZ");
}

TEST_F(SimTest, BindWithEmptyNameUsesTheStatementParsedLast) {
  auto c = Connect();
  // Parse a named statement, then Describe and Bind it by the empty name.
  EXPECT_EQ(Types(ParseAndDescribe(*c, "named", "SELECT ?::int + 1 AS next", "")), "1tTm");
  auto first = BindAndRun(*c, "", {"41"});
  ASSERT_EQ(Types(first), "2DsZ");
  EXPECT_EQ(Rows(first)[0][0], "42");

  // The latest Parse wins, named or not.
  SendParse(*c, "", "SELECT 'unnamed'");
  SendParse(*c, "later", "SELECT 'later'");
  auto second = BindAndRun(*c, "", {});
  // Two ParseComplete answers lead the list because both Parse messages were sent before anything
  // was read.
  ASSERT_EQ(Types(second), "112DsZ");
  EXPECT_EQ(Rows(second)[0][0], "later");
  // Named statements are still found by their names.
  EXPECT_EQ(Rows(BindAndRun(*c, "named", {"1"}))[0][0], "2");

  // Once the statement parsed last is closed, the empty name refers to nothing.
  c->Send('C', std::string(1, 'S').append(Cstr("later")));
  auto gone = BindAndRun(*c, "", {});
  // CloseComplete, then a single error from Bind. The Execute after it is skipped and adds no
  // second error.
  ASSERT_EQ(Types(gone), "3EZ");
  EXPECT_EQ(ErrorOf(gone)['C'], "26000");
  EXPECT_EQ(ErrorOf(gone)['M'], "Prepared statement \"\" does not exist");
}

TEST_F(SimTest, ParameterValuesAreCheckedAtBind) {
  auto c = Connect();
  // The conversion error answers Bind itself (Flush, no Execute yet); Execute is skipped and
  // Sync gives the one ReadyForQuery.
  SendParse(*c, "", "SELECT id FROM sample.all_types WHERE id = ? AND c_date <= ?");
  SendBind(*c, "", {"abc", "2024-01-01"});
  // Flush makes the server hand over what it has so far. With Sync the test could not tell whether
  // the error came from Bind or from a later step.
  c->Send('H');
  auto parsed = c->Receive();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, '1');
  auto error = c->Receive();
  ASSERT_TRUE(error);
  ASSERT_EQ(error->type, 'E');
  EXPECT_EQ(error->Fields()['C'], "22V02");
  EXPECT_EQ(error->Fields()['V'], "3681");
  EXPECT_EQ(error->Fields()['M'], "Invalid input syntax for type integer: \"abc\"");
  SendExecute(*c);
  c->Send('S');
  EXPECT_EQ(Types(c->ReceiveUntilReady()), "Z");

  struct Case {
    std::vector<std::optional<std::string>> values;
    std::string types;    // messages after Bind up to ReadyForQuery
    std::string sqlstate;  // of the error, if any
  };
  // Parse is not repeated, so these cases also show that a refused Bind leaves the statement
  // usable. The 20-digit number is beyond the 64-bit maximum 9223372036854775807 and is out of
  // range rather than bad syntax. Comparing with NULL is never true, hence no 'D' in the last
  // case.
  const Case cases[] = {
      {{"1", "2024-12-31"}, "2DsZ", ""},
      {{"1", "not a date"}, "EZ", "22007"},
      {{"99999999999999999999", "2024-12-31"}, "EZ", "22003"},
      {{std::nullopt, std::nullopt}, "2sZ", ""},
  };
  for (const auto& tc : cases) {
    auto messages = BindAndRun(*c, "", tc.values);
    EXPECT_EQ(Types(messages), tc.types) << tc.sqlstate;
    EXPECT_EQ(ErrorOf(messages)['C'], tc.sqlstate);
  }

  // Inside a transaction a refused value leaves the transaction and its work alone.
  c->Query("CREATE TEMPORARY TABLE raw_bind (id int)");
  c->Query("SET SESSION AUTOCOMMIT TO OFF");
  c->Query("INSERT INTO raw_bind VALUES (1)");
  auto refused = ParseAndRun(*c, "INSERT INTO raw_bind VALUES (?)", {"x"});
  EXPECT_EQ(Types(refused), "1EZ");
  EXPECT_EQ(refused.back().body, "T");
  // Binds the statement parsed for the refused value once more, this time with a valid number.
  EXPECT_EQ(Types(BindAndRun(*c, "", {"2"})), "2DsZ");
  c->Query("COMMIT");
  EXPECT_EQ(Rows(c->Query("SELECT count(*) FROM raw_bind"))[0][0], "2");
}

TEST_F(SimTest, ErrorCodesForNotNullAndMissingSchema) {
  auto c = Connect();
  c->Query("CREATE TEMPORARY TABLE raw_not_null (a int NOT NULL)");
  struct Case {
    std::string sql;
    std::string sqlstate, code, message;
  };
  // Names in the messages appear without their SQL quoting: the outer quotes go and a doubled
  // quote becomes one, so the quoted schema and table are reported as Odd "Schema".No.Such.Table.
  // A name written without a schema is reported without one.
  const Case cases[] = {
      {"INSERT INTO raw_not_null VALUES (NULL)", "22004", "2501",
       "Cannot set a NOT NULL column (a) to a NULL value in INSERT/UPDATE statement"},
      {"SELECT * FROM no_such_schema.t", "3F000", "4650",
       "Schema \"no_such_schema\" does not exist"},
      {"SELECT * FROM sample.no_such_table", "42V01", "4566",
       "Relation \"sample.no_such_table\" does not exist"},
      {"SELECT * FROM no_such_table", "42V01", "4566", "Relation \"no_such_table\" does not exist"},
      {"SELECT * FROM \"Odd \"\"Schema\"\"\".\"No.Such.Table\"", "42V01", "4566",
       "Relation \"Odd \"Schema\".No.Such.Table\" does not exist"},
      {"SELECT * FROM pg_temp.no_such_table", "42V01", "4566",
       "Relation \"pg_temp.no_such_table\" does not exist"},
      {"CREATE TABLE no_such_schema.t (a int)", "3F000", "4650",
       "Schema \"no_such_schema\" does not exist"},
  };
  for (const auto& tc : cases) {
    // Both flows must give the same SQLSTATE, code and message for a statement, so each case runs
    // once as a simple query and once through Parse, Bind and Execute.
    for (bool extended : {false, true}) {
      std::vector<Message> messages;
      if (extended) {
        messages = ParseAndRun(*c, tc.sql);
      } else {
        messages = c->Query(tc.sql);
      }
      auto e = ErrorOf(messages);
      EXPECT_EQ(e['C'], tc.sqlstate) << tc.sql << " extended=" << extended;
      EXPECT_EQ(e['V'], tc.code) << tc.sql;
      EXPECT_EQ(e['M'], tc.message) << tc.sql;
    }
  }
}

TEST_F(SimTest, CopyIsRefusedAsUnsupported) {
  auto c = Connect();
  c->Query("CREATE TEMPORARY TABLE raw_copy (id int)");
  const std::string copies[] = {
      "COPY raw_copy FROM STDIN",
      "copy raw_copy FROM STDIN DELIMITER ',' ENCLOSED BY '\"'",  // Vertica-only options
      "COPY raw_copy FROM LOCAL '/tmp/rows.csv'",
      "COPY (SELECT 1) TO STDOUT",
  };
  for (const auto& sql : copies) {
    auto messages = c->Query(sql);
    ASSERT_EQ(Types(messages), "EZ") << sql;
    auto e = ErrorOf(messages);
    EXPECT_EQ(e['C'], "0A000") << sql;
    // Position 0 means the message starts with this text; whatever follows it is left open.
    EXPECT_EQ(e['M'].find("COPY is not supported"), 0u) << e['M'];
    EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ") << "usable after " << sql;
  }
  // A COPY later in a statement string reaches PostgreSQL: still the same error, not a cancel.
  auto later = c->Query("SELECT 1; COPY raw_copy FROM STDIN");
  // The first SELECT has already been answered when the COPY is reached, so its T, D and C stay in
  // front of the error.
  EXPECT_EQ(Types(later), "TDCEZ");
  EXPECT_EQ(ErrorOf(later)['C'], "0A000");
  // Prepared: refused at Parse.
  auto prepared = ParseAndRun(*c, "COPY raw_copy FROM STDIN");
  EXPECT_EQ(Types(prepared), "EZ");
  EXPECT_EQ(ErrorOf(prepared)['C'], "0A000");
  EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
}

// A COPY into a table that does not exist fails as the same missing relation (or schema) a
// SELECT from it does, before any refusal; the table of an accepted lookup is still refused.
TEST_F(SimTest, CopyIntoAMissingTableIsAMissingRelation) {
  auto c = Connect();
  struct Case {
    std::string copy, select;
  };
  const Case cases[] = {
      {"COPY no_such_tab(a) FROM STDIN", "SELECT * FROM no_such_tab"},
      {"/* load */ copy NO_SUCH_TAB FROM LOCAL '/tmp/rows.csv'", "SELECT * FROM no_such_tab"},
      {"COPY sample.no_such_tab (a, b) FROM STDIN", "SELECT * FROM sample.no_such_tab"},
      {"COPY no_such_schema.t FROM STDIN", "SELECT * FROM no_such_schema.t"},
      {"COPY \"Missing \"\"Quoted\"\"\" FROM STDIN", "SELECT * FROM \"Missing \"\"Quoted\"\"\""},
  };
  for (const auto& tc : cases) {
    // The expected fields come from the server's own answer to the SELECT instead of being spelled
    // out, so the two errors are compared whatever their exact wording.
    auto reference = ErrorOf(c->Query(tc.select));
    // Had the SELECT succeeded, the fields would be empty and a COPY error lacking them would
    // match. This stops the test before that.
    ASSERT_FALSE(reference['C'].empty()) << tc.select;
    for (bool extended : {false, true}) {
      SCOPED_TRACE(tc.copy + (extended ? " (extended)" : ""));
      auto messages = extended ? ParseAndRun(*c, tc.copy) : c->Query(tc.copy);
      ASSERT_EQ(Types(messages), "EZ");
      auto e = ErrorOf(messages);
      EXPECT_EQ(e['C'], reference['C']);
      EXPECT_EQ(e['V'], reference['V']);
      EXPECT_EQ(e['M'], reference['M']);
      EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
    }
  }
  // The loop only compares two answers with each other; this fixes the actual SQLSTATE and code
  // for one of them.
  auto plain = ErrorOf(c->Query("COPY no_such_tab(a) FROM STDIN"));
  EXPECT_EQ(plain['C'], "42V01");
  EXPECT_EQ(plain['V'], "4566");

  // Inside an open transaction the lookup leaves the transaction as it was.
  c->Query("SET SESSION AUTOCOMMIT TO OFF");
  c->Query("CREATE TEMPORARY TABLE copy_in_tx (id int)");
  c->Query("INSERT INTO copy_in_tx VALUES (1)");
  EXPECT_EQ(ErrorOf(c->Query("COPY no_such_tab FROM STDIN"))['C'], "42V01");
  EXPECT_EQ(ErrorOf(c->Query("COPY copy_in_tx FROM STDIN"))['C'], "0A000");
  auto rows = Rows(c->Query("SELECT count(*) FROM copy_in_tx"));
  ASSERT_EQ(rows.size(), 1u);
  // The row inserted before the two failed COPY statements is still visible, so neither the lookup
  // of a missing table nor that of an existing one rolled the transaction back.
  EXPECT_EQ(rows[0][0], "1");
  c->Query("ROLLBACK");
  c->Query("SET SESSION AUTOCOMMIT TO ON");
}

TEST_F(SimTest, NodesViewShowsOneUpNode) {
  auto c = Connect();
  for (const char* sql :
       {"SELECT node_name, node_state, node_address, export_address FROM nodes",
        "SELECT node_name, node_state, node_address, export_address FROM v_catalog.nodes"}) {
    auto rows = Rows(c->Query(sql));
    ASSERT_EQ(rows.size(), 1u) << sql;
    EXPECT_EQ(rows[0][0], "v_" + env_.database + "_node0001");
    EXPECT_EQ(rows[0][1], "UP");
    EXPECT_EQ(rows[0][2], "127.0.0.1");
    EXPECT_EQ(rows[0][3], "127.0.0.1");
  }
  auto count = c->Query("SELECT count(*) FROM nodes WHERE node_state = 'UP'");
  EXPECT_EQ(Rows(count)[0][0], "1");
}

TEST_F(SimTest, ExtendedFlowWithFlushOnlyThenSimpleQuery) {
  auto c = Connect();
  auto described = ParseAndDescribe(
      *c, "s1", "SELECT id, c_varchar FROM sample.all_types WHERE id = ? OR c_varchar = ?", "s1");
  ASSERT_EQ(Types(described), "1tTm");
  // The parameter description has the count and the pool of user types, then for each parameter a
  // flag, a type id and two further fields. The types are inferred from the columns the parameters
  // are compared with.
  MessageReader params(described[1].body);
  EXPECT_EQ(params.I16(), 2);
  EXPECT_EQ(params.U32(), 0u);  // empty pool
  EXPECT_EQ(params.U8(), 0);
  EXPECT_EQ(params.U32(), vtype::kInteger);
  params.I32();
  params.I16();
  EXPECT_EQ(params.U8(), 0);
  EXPECT_EQ(params.U32(), vtype::kVarchar);
  EXPECT_EQ(described[3].body, Cstr("SELECT") + Be16(0) + Cstr(""));

  // Go-style: Bind, Execute, Flush and no Sync; the rows must come anyway.
  SendBind(*c, "s1", {"1", "O'Brien – ü \"q\" %_"});
  SendExecute(*c);
  c->Send('H');
  std::vector<Message> executed;
  while (executed.empty() || executed.back().type != 's') executed.push_back(*c->Receive());
  EXPECT_EQ(Types(executed), "2DDs");
  EXPECT_EQ(Rows(executed)[1][1], "O'Brien – ü \"q\" %_");
  // The 's' has been read, so anything still arriving would be an answer nobody asked for.
  EXPECT_FALSE(c->Readable(200ms)) << "no ReadyForQuery without Sync";

  // A simple query straight after the exchange without Sync must get only its own answers, with
  // nothing left over from before.
  auto after = c->Query("SELECT 5");
  EXPECT_EQ(Types(after), "TDCZ");

  // Closing the statement answers CloseComplete.
  c->Send('C', std::string(1, 'S').append(Cstr("s1")));
  c->Send('S');
  EXPECT_EQ(Types(c->ReceiveUntilReady()), "3Z");
}

TEST_F(SimTest, ExtendedFlowErrorsSkipToSync) {
  auto c = Connect();
  SendParse(*c, "bad", "SELEC ?");
  SendDescribeStatement(*c, "bad");
  c->Send('H');
  auto error = c->Receive();
  ASSERT_TRUE(error);
  ASSERT_EQ(error->type, 'E');
  EXPECT_EQ(error->Fields()['V'], "4856");
  SendBind(*c, "bad", {"1"});  // skipped until Sync
  c->Send('S');
  EXPECT_EQ(Types(c->ReceiveUntilReady()), "Z");

  // Wrong parameter count; a parameter without context is taken as VARCHAR; bytea escapes.
  SendParse(*c, "", "SELECT ? IS NULL, ?::bytea");
  SendDescribeStatement(*c, "");
  SendBind(*c, "", {std::nullopt});
  c->Send('S');
  auto mismatch = c->ReceiveUntilReady();
  // The statement has two parameters and Bind brings one value. Parse and Describe have been
  // answered by then, so the error follows their four messages.
  EXPECT_EQ(Types(mismatch), "1tTmEZ");
  // Eight bytes: a, the four characters \134, b, and the raw bytes 1 and 255. The server turns
  // \134 into one backslash, so the value has five bytes. On the way back the backslash is doubled
  // and the two unprintable bytes become \001 and \377.
  auto rows = BindAndRun(*c, "", {std::nullopt, std::string("a\\134b\001\xff", 8)});
  ASSERT_EQ(Types(rows), "2DsZ");
  EXPECT_EQ(Rows(rows)[0][0], "t");
  EXPECT_EQ(Rows(rows)[0][1], "a\\\\b\\001\\377");
}

TEST_F(SimTest, DropAfterClosesTheConnectionMidResult) {
  for (bool extended : {false, true}) {
    auto c = Connect();
    const std::string sql = "/*sim:drop_after=3*/ SELECT g FROM generate_series(1, 100000) g";
    std::vector<Message> messages;
    if (extended) {
      SendParse(*c, "", sql);
      SendBind(*c, "", {});
      SendExecute(*c);
      c->Send('S');
    } else {
      MessageWriter w;
      w.CString(sql);
      c->Send('Q', w.buffer());
    }
    while (auto m = c->Receive()) messages.push_back(*m);
    // Three rows and then the end of the connection, with no error and no ReadyForQuery even
    // though Sync was sent. The extended flow has no 'T' because the portal was not described.
    EXPECT_EQ(Types(messages), extended ? "12DDD" : "TDDD") << "extended=" << extended;
  }
}

TEST_F(SimTest, RowDelayIsCutShortByACancelRequest) {
  auto c = Connect();
  MessageWriter q;
  // At 300 ms a row, 1000 rows take 300 seconds. The limit of 30 rows checked below corresponds to
  // about 9 seconds of output.
  q.CString("/*sim:row_delay_ms=300*/ SELECT g FROM generate_series(1, 1000) g");
  c->Send('Q', q.buffer());
  ASSERT_EQ(c->Receive()->type, 'T');
  // Waiting for the first row makes sure that the statement is running when the cancel goes out.
  // Sent earlier, the cancel could arrive before there is anything to stop.
  ASSERT_EQ(c->Receive()->type, 'D');

  // The request goes over a connection of its own, as the protocol requires, and the client passed
  // along tells it which session is meant.
  SendCancelRequest(env_.host, env_.port, *c);

  auto rest = c->ReceiveUntilReady();
  ASSERT_FALSE(rest.empty());
  // Left alone the rows run five minutes; a few seconds' worth allows for a busy machine.
  EXPECT_LE(Rows(rest).size(), 30u) << Types(rest);
  auto e = ErrorOf(rest);
  EXPECT_EQ(e['C'], "57014");
  EXPECT_EQ(e['M'], "Execution canceled by operator");
  EXPECT_EQ(Types(c->Query("SELECT 1")), "TDCZ");
}

// Active statements on PostgreSQL whose text contains `marker`, or -1 when it cannot tell.
int ActiveStatements(const std::string& conninfo, const std::string& marker) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  // Stays -1 when the connection or the query fails, so a check for 0 running statements cannot
  // pass merely because PostgreSQL was out of reach.
  int count = -1;
  if (PQstatus(pg) == CONNECTION_OK) {
    // The view also shows the last query of idle sessions, hence the filter on the state. This
    // query contains the marker itself, hence the exclusion of its own backend. The marker is put
    // in as it stands, so it has to be plain text without quotes or LIKE wildcards.
    std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
        "%' AND pid <> pg_backend_pid()";
    PGresult* r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) count = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  // Needed even when the connection failed, because libpq allocates the connection object in that
  // case too.
  PQfinish(pg);
  return count;
}

// Polls until `marker`'s statement count is `expected` (at most 5 s); returns the last count.
int WaitForActiveStatements(const std::string& conninfo, const std::string& marker, int expected) {
  int count = -1;
  // Fifty tries with 100 ms between them make up the 5 seconds; the connection that each try opens
  // adds to that. The loop ends at the first match.
  for (int i = 0; i < 50; ++i) {
    count = ActiveStatements(conninfo, marker);
    if (count == expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return count;
}

TEST_F(SimTest, CancelRequestStopsTheStatementOnPostgres) {
  if (env_.pg_conninfo.empty()) GTEST_SKIP() << "DV_TEST_PG_CONNINFO not set";
  auto c = Connect();
  MessageWriter q;
  q.CString("SELECT pg_sleep(30) /* raw-cancel-probe */");
  c->Send('Q', q.buffer());
  // The statement must be visible on PostgreSQL before it is cancelled. Otherwise the final count
  // of 0 could mean that it never started.
  ASSERT_EQ(WaitForActiveStatements(env_.pg_conninfo, "raw-cancel-probe", 1), 1);

  // A cancel with the wrong key is ignored.
  SendCancelRequest(env_.host, env_.port, *c, 1);
  EXPECT_FALSE(c->Readable(300ms));

  SendCancelRequest(env_.host, env_.port, *c);
  auto rest = c->ReceiveUntilReady();  // well before the 30 s sleep would end
  EXPECT_EQ(ErrorOf(rest)['C'], "57014");

  // Checked once without polling: by the time the client has its ReadyForQuery, the statement must
  // already be gone from PostgreSQL.
  EXPECT_EQ(ActiveStatements(env_.pg_conninfo, "raw-cancel-probe"), 0);
}

// The statement shapes the service sends (catalogue, column probe, paging, aggregates) run
// on the fixture as written and give the expected rows.
TEST_F(SimTest, ServiceStatementsRunOnTheFixture) {
  using Row = std::vector<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::optional<std::string>> params;
    std::vector<Row> rows;
  };
  // OFFSET and LIMIT sit in the inner query over tables and views, so a page is counted in tables
  // and not in columns. Of the four matches the second and third are taken, and the outer join
  // expands them to 2 + 5 = 7 column rows.
  const std::string catalogue_page =
      "SELECT f.table_schema, f.table_name, f.column_name, vct.pg_name as data_type\n"
      "FROM (SELECT table_schema, table_name, column_name, data_type_id FROM v_catalog.columns\n"
      "      UNION ALL SELECT table_schema, table_name, column_name, data_type_id\n"
      "      FROM v_catalog.view_columns) f\n"
      "JOIN (SELECT n.table_schema, n.table_name FROM (SELECT table_schema, table_name FROM\n"
      "      v_catalog.tables UNION ALL SELECT table_schema, table_name FROM v_catalog.views) n\n"
      "      WHERE n.table_name ILIKE ?\n"
      "      ORDER BY n.table_schema, n.table_name\n"
      "      OFFSET 1 LIMIT 2\n"
      "     ) t ON t.table_schema = f.table_schema AND t.table_name = f.table_name\n"
      "JOIN v_catalog.types vct on f.data_type_id = vct.type_id\n"
      "ORDER BY f.table_schema, f.table_name, f.column_name, vct.pg_name;";
  // An empty row list is an expectation too: the column probe must succeed and return nothing. In
  // the row page, ids 10 down to 1 with an offset of 1 and a limit of 2 leave 9 and 8.
  const Case cases[] = {
      {"catalogue count",
       "SELECT count(*) FROM (SELECT table_name FROM v_catalog.tables UNION ALL SELECT "
       "table_name FROM v_catalog.views) AS t WHERE t.table_name ILIKE ?;",
       {"%sales%"},
       {{"4"}}},
      {"catalogue page (SALES_2024, pre_sales, sales, sales_by_region; 2nd and 3rd)",
       catalogue_page,
       {"%sales%"},
       {{"sample", "pre_sales", "id", "int8"},
        {"sample", "pre_sales", "note", "varchar"},
        {"sample", "sales", "amount", "numeric"},
        {"sample", "sales", "customer", "varchar"},
        {"sample", "sales", "id", "int8"},
        {"sample", "sales", "region", "varchar"},
        {"sample", "sales", "sold_on", "date"}}},
      {"catalogue type names of every type",
       "SELECT c.column_name, c.data_type, c.data_type_id, vct.pg_name FROM v_catalog.columns c "
       "JOIN v_catalog.types vct ON vct.type_id = c.data_type_id WHERE c.table_name = ? "
       "AND c.column_name IN ('c_numeric', 'c_varchar', 'c_interval', 'c_interval_ym', "
       "'c_long_varbinary') ORDER BY c.ordinal_position",
       {"all_types"},
       {{"c_numeric", "numeric(12,3)", "16", "numeric"},
        {"c_varchar", "varchar(50)", "9", "varchar"},
        {"c_interval", "interval day to second", "14", "interval"},
        {"c_interval_ym", "interval year to month", "114", "interval"},
        {"c_long_varbinary", "long varbinary(1048576)", "116", "bytea"}}},
      {"spatial columns in the catalogue",
       "SELECT column_name, data_type, pg_name FROM v_catalog.columns c JOIN v_catalog.types t "
       "ON t.type_id = c.data_type_id WHERE table_name = 'spatial_only' ORDER BY 1",
       {},
       {{"c_geography", "geography(1048576)", "geography"},
        {"c_geometry", "geometry(1048576)", "geometry"}}},
      {"column probe", "SELECT * FROM (select 1 as a, 'x' as b) t  WHERE 1 = 0", {}, {}},
      {"row page",
       "select * from (SELECT id FROM \"sample\".\"sales\") t  order by \"id\" desc OFFSET 1 "
       "LIMIT 2 ",
       {},
       {{"9"}, {"8"}}},
      {"row total", "SELECT COUNT(*) FROM (SELECT * FROM \"sample\".\"sales\") t ", {}, {{"10"}}},
      {"aggregate with join, filters, grouping, ordering",
       "SELECT \"region\", \"total\", \"manager\" FROM (SELECT \"sample\".\"sales\".\"region\" "
       "AS \"region\", SUM(\"sample\".\"sales\".\"amount\") AS \"total\", "
       "\"sample\".\"regions\".\"manager\" AS \"manager\" FROM \"sample\".\"sales\" LEFT JOIN "
       "\"sample\".\"regions\" ON (\"sample\".\"regions\".\"code\" = "
       "\"sample\".\"sales\".\"region\") WHERE ((\"sample\".\"sales\".\"amount\" > 100) AND "
       "(\"sample\".\"sales\".\"region\" IN ('north', 'south'))) GROUP BY "
       "\"sample\".\"sales\".\"region\", \"sample\".\"regions\".\"manager\") AS \"t1\" ORDER BY "
       "\"total\" DESC LIMIT 10",
       {},
       {{"north", "420.00", "Ann"}, {"south", "150.00", "Bob"}}},
      {"median and distinct count in a WITH",
       "WITH recent AS (SELECT * FROM \"sample\".\"sales\") SELECT \"med\", \"buyers\" FROM "
       "(SELECT APPROXIMATE_MEDIAN(\"amount\") AS \"med\", COUNT(DISTINCT "
       "\"recent\".\"customer\") AS \"buyers\" FROM \"recent\") AS \"t1\"",
       {},
       {{"99.99", "4"}}},
      {"first, last and distinct as functions",
       "SELECT FIRST(\"s\".\"region\"), LAST(\"s\".\"region\"), COUNT(DISTINCT(\"s\".\"region\")) "
       "FROM (SELECT * FROM sample.sales ORDER BY id) s",
       {},
       {{"north", "west", "4"}}},
  };
  auto c = Connect();
  for (const auto& tc : cases) {
    std::vector<Message> messages;
    // Statements without parameters go through the simple flow and the others through the extended
    // one, so the table covers both.
    if (tc.params.empty()) {
      messages = c->Query(tc.sql);
    } else {
      messages = ParseAndRun(*c, tc.sql, tc.params);
    }
    // Checked apart from the rows, since a failed statement also yields no rows and would look
    // right where none are expected.
    EXPECT_TRUE(ErrorOf(messages).empty()) << tc.name << ": " << ErrorOf(messages)['M'];
    EXPECT_EQ(Rows(messages), tc.rows) << tc.name;
  }
}

TEST_F(SimTest, ClientHangingUpStopsTheStatementOnPostgres) {
  if (env_.pg_conninfo.empty()) GTEST_SKIP() << "DV_TEST_PG_CONNINFO not set";
  {
    auto c = Connect();
    MessageWriter q;
    q.CString("SELECT pg_sleep(30) /* raw-hangup-probe */");
    c->Send('Q', q.buffer());
    ASSERT_EQ(WaitForActiveStatements(env_.pg_conninfo, "raw-hangup-probe", 1), 1);
  }  // the client closes its socket without a word
  // Polls, unlike the cancel test: with the client gone there is no answer to show when the server
  // has noticed and stopped the statement.
  EXPECT_EQ(WaitForActiveStatements(env_.pg_conninfo, "raw-hangup-probe", 0), 0);
}

TEST_F(SimTest, SilentListenerAcceptsAndNeverAnswers) {
  if (env_.silent_port == 0) GTEST_SKIP() << "DV_TEST_VERTICA_SILENT_PORT not set";
  RawClient c(env_.host, env_.silent_port);
  c.SendUntyped(RawClient::StartupBody(env_.user, env_.database));
  // Connecting works and the startup message is taken, but no byte may come back within half a
  // second. This is the endpoint for trying out client timeouts.
  EXPECT_FALSE(c.Readable(500ms));
}

TEST_F(SimTest, ManyClientsAtOnce) {
  constexpr int kClients = 16;
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, as they are joined before the test returns.
    threads.emplace_back([&, i] {
      RawClient c(env_.host, env_.port);
      if (Types(c.Login(env_.user, env_.password, env_.database)).back() != 'Z') return;
      auto rows = Rows(
          c.Query("SELECT count(*) + " + std::to_string(i) + " FROM sample.sales, pg_sleep(0.2)"));
      if (rows.size() == 1 && rows[0][0] == std::to_string(10 + i)) ++correct;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(correct.load(), kClients);
}

TEST_F(SimTest, MillionRowsAreStreamed) {
  auto c = Connect();
  MessageWriter q;
  q.CString("SELECT * FROM bench.million_rows");
  c->Send('Q', q.buffer());
  long rows = 0;
  std::string last;
  // Counts the rows as they arrive and drops them, because ReceiveUntilReady would keep a million
  // messages in memory.
  while (auto m = c->Receive()) {
    if (m->type == 'D') {
      ++rows;
    } else if (m->type == 'Z') {
      break;
    } else {
      // Collects the type of anything that is not a row. "TC" at the end means one row
      // description, one completion and no error or notice in between.
      last.push_back(m->type);
    }
  }
  EXPECT_EQ(rows, 1000000);
  EXPECT_EQ(last, "TC");
}

}  // namespace
}  // namespace vsim::testing
