/*
 * Checks the protocol layer byte by byte, without a server. Messages to the server are built by
 * the Append functions and compared with bytes put together by WireBytes; messages from the server
 * are put together the same way and handed to the parsers. Between the two sits FrameBuffer, which
 * takes bytes in by Feed, or by WritableSpace followed by Commit, and gives out whole messages
 * through Next. Next has three outcomes the tests keep apart: an error, an empty optional when
 * more bytes are needed, and a message. The parsers are also given truncated or contradictory
 * bodies, which they must refuse.
 */
#include "vertica/protocol.h"

#include <gtest/gtest.h>

#include "vertica/wire_bytes.h"

namespace vertica::protocol {
namespace {

using testing::WireBytes;

TEST(FrontendMessages, StartupCarriesBinaryProtocolVersionAndTextPairs) {
  std::string out;
  AppendStartup(out, 0x0003000F, {{"user", "dbadmin"}, {"database", "vdb"}});
  WireBytes body;
  // The fixed number comes first, then the requested version as a name with a binary value and a
  // zero byte, then the text pairs. A last zero byte ends the list.
  body.U32(0x00030005)
      .Str("protocol_version")
      .U32(0x0003000F)
      .U8(0)
      .Str("user")
      .Str("dbadmin")
      .Str("database")
      .Str("vdb")
      .U8(0);
  WireBytes expected;
  // The startup message has no type byte, and its length counts its own four bytes: the body here
  // is 53 bytes, so the length is 57.
  expected.U32(static_cast<std::uint32_t>(body.str().size() + 4)).Raw(body.str());
  EXPECT_EQ(out, expected.str());
}

TEST(FrontendMessages, FixedLayouts) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Runs an appender on an empty string and returns what it wrote, so plain functions and lambdas
  // with arguments fit the same table.
  auto build = [](auto fn) {
    std::string s;
    fn(s);
    return s;
  };
  // A length counts itself and the body but not the type byte: "select 1" with its terminator is 9
  // bytes, so the length is 13 (0x0D) and the message 14 bytes. The cancel request has no type
  // byte, so its 16 covers everything. The raw literals need explicit sizes because they contain
  // zero bytes, which would otherwise end the string early.
  std::vector<Case> cases = {
      {"cancel request",
       build([](std::string& s) { AppendCancelRequest(s, 0x01020304, 0xA0B0C0D0); }),
       std::string("\x00\x00\x00\x10\x04\xD2\x16\x2E\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 16)},
      {"terminate", build(AppendTerminate), std::string("X\x00\x00\x00\x04", 5)},
      {"sync", build(AppendSync), std::string("S\x00\x00\x00\x04", 5)},
      {"flush", build(AppendFlush), std::string("H\x00\x00\x00\x04", 5)},
      {"query", build([](std::string& s) { AppendQuery(s, "select 1"); }),
       std::string("Q\x00\x00\x00\x0Dselect 1\x00", 14)},
      {"password", build([](std::string& s) { AppendPassword(s, "pw"); }),
       std::string("p\x00\x00\x00\x07pw\x00", 8)},
      {"parse", build([](std::string& s) { AppendParse(s, "s1", "select ?"); }),
       WireBytes::Message('P', WireBytes().Str("s1").Str("select ?").U16(0))},
      {"describe", build([](std::string& s) { AppendDescribeStatement(s, "s1"); }),
       WireBytes::Message('D', WireBytes().U8('S').Str("s1"))},
      {"execute", build([](std::string& s) { AppendExecute(s, "", 0); }),
       WireBytes::Message('E', WireBytes().Str("").U32(0))},
      {"close", build([](std::string& s) { AppendCloseStatement(s, "s1"); }),
       WireBytes::Message('C', WireBytes().U8('S').Str("s1"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FrontendMessages, BindPutsTypeOidsBeforeValuesAndMarksNull) {
  std::string out;
  std::vector<std::uint32_t> oids = {9, 6};
  std::vector<std::optional<std::string>> values = {std::string("it's 100%"), std::nullopt};
  AppendBind(out, "", "s1", oids, values);
  WireBytes body;
  // After the portal and statement names come a zero word, the value count and then all type OIDs
  // together, ahead of the first value.
  body.Str("").Str("s1").U16(0).U16(2).U32(9).U32(6);
  // Each value is its length and its bytes, with no quoting: "it's 100%" is 9 bytes. A null is the
  // length 0xFFFFFFFF with nothing after it.
  body.U32(9).Raw("it's 100%").U32(0xFFFFFFFF).U16(0);
  EXPECT_EQ(out, WireBytes::Message('B', body));
}

TEST(FrameBuffer, CutsMessagesFedInPieces) {
  std::string stream = WireBytes::Message('Z', WireBytes().U8('I')) +
                       WireBytes::Message('C', WireBytes().Str("SELECT"));
  FrameBuffer frames;
  std::vector<std::pair<char, std::string>> got;
  for (char c : stream) {  // one byte at a time: the worst split
    frames.Feed(std::string_view(&c, 1));
    // Drains the buffer after each byte. An empty optional only means that the message is not
    // complete yet, so the loop goes back to feeding.
    for (;;) {
      auto m = frames.Next();
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      if (!*m) break;
      got.emplace_back((*m)->type, std::string((*m)->body));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<char, std::string>{'Z', "I"}));
  // The terminator belongs to the body, so the expected string is given as 7 bytes, not 6.
  EXPECT_EQ(got[1], (std::pair<char, std::string>{'C', std::string("SELECT\0", 7)}));
  EXPECT_EQ(frames.Buffered(), 0u);
}

TEST(FrameBuffer, RefusesImpossibleLengths) {
  // A length includes its own four bytes, so 0 and 3 cannot be real; the last one is far beyond
  // what a data row may have.
  for (std::uint32_t len : {0u, 3u, 0x7FFFFFFFu}) {
    FrameBuffer frames;
    frames.Feed(WireBytes().U8('D').U32(len).str());
    auto m = frames.Next();
    EXPECT_FALSE(m.has_value()) << len;
  }
}

// A declared length is a claim, not bytes: the buffer holds what arrived (about twice at
// most), and a length beyond the limit of its kind of message fails from the header alone.
TEST(FrameBuffer, DeclaredLengthsDoNotReserveMemory) {
  FrameBuffer frames;
  // The header claims 200 MiB but only two body bytes follow. The claim is within the limit for a
  // data row, so Next asks for more and does not fail.
  frames.Feed(WireBytes().U8('D').U32(200u << 20).Raw("ab").str());
  auto m = frames.Next();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(*m);
  EXPECT_LT(frames.Capacity(), std::size_t{1} << 20);
  // At most 64 rounds of 64 KiB, 4 MiB in all, so the message stays incomplete and Next must keep
  // succeeding without one.
  for (int i = 0; i < 64; ++i) {
    // The span may be larger than the size asked for, so the fill is capped. Only what Commit
    // reports counts as received.
    std::span<char> space = frames.WritableSpace(16 * 1024);
    std::size_t n = std::min<std::size_t>(space.size(), 64 * 1024);
    std::fill_n(space.data(), n, 'x');
    frames.Commit(n);
    ASSERT_TRUE(frames.Next().has_value());
  }
  // Growth may double the storage, with 1 MiB of slack, but must follow the bytes received and not
  // the declared 200 MiB.
  EXPECT_LE(frames.Capacity(), 2 * frames.Buffered() + (std::size_t{1} << 20));
}

TEST(FrameBuffer, EachKindOfMessageHasItsLimit) {
  struct Case {
    char type;
    std::size_t bodyLength;
    bool allowed;
  } cases[] = {
      {'D', FrameBuffer::kMaxDataRow, true},
      {'D', FrameBuffer::kMaxDataRow + 1, false},
      {'D', 0x40000000, false},
      {'T', FrameBuffer::kMaxDescription, true},
      {'T', FrameBuffer::kMaxDescription + 1, false},
      {'E', FrameBuffer::kMaxDescription, true},
      {'S', FrameBuffer::kMaxControl, true},
      {'S', FrameBuffer::kMaxControl + 1, false},
      {'Z', 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.bodyLength));
    FrameBuffer frames;
    // Only the five header bytes are fed, so an allowed case yields no message yet, just no error.
    // The 4 is the length field counting itself; the limits are on the body alone.
    frames.Feed(WireBytes().U8(c.type).U32(static_cast<std::uint32_t>(c.bodyLength + 4)).str());
    auto m = frames.Next();
    EXPECT_EQ(m.has_value(), c.allowed);
    if (!m.has_value()) {
      EXPECT_NE(m.error().Text().find("larger than the limit"), std::string::npos)
          << m.error().Text();
    }
  }
}

TEST(FrameBuffer, LargeMessageIsAssembledWhole) {
  std::string big(300000, 'x');
  std::string stream = WireBytes::Message('D', WireBytes().Raw(big));
  FrameBuffer frames;
  std::size_t fed = 0;
  std::optional<std::string> body;
  while (!body) {
    // Uses the write-in-place path: ask for space, fill part of it, commit that part. With 777
    // bytes a round, the 300005-byte stream takes 387 rounds, and the last one brings 83 bytes.
    std::span<char> space = frames.WritableSpace(1000);
    std::size_t n = std::min<std::size_t>({space.size(), 777, stream.size() - fed});
    std::copy_n(stream.data() + fed, n, space.data());
    frames.Commit(n);
    fed += n;
    auto m = frames.Next();
    ASSERT_TRUE(m.has_value());
    if (*m) body = std::string((*m)->body);
  }
  EXPECT_EQ(*body, big);
}

TEST(BackendMessages, AuthenticationRequests) {
  // The body is the method code, a four-byte salt, then the user salt with its length in front.
  auto sha = ParseAuthentication(
      WireBytes().U32(66048).Raw("\xAA\xBB\xCC\xDD").U32(16).Raw("0123456789abcdef").str());
  ASSERT_TRUE(sha.has_value());
  EXPECT_EQ(sha->code, auth::kHashSha512);
  EXPECT_EQ(sha->salt, "\xAA\xBB\xCC\xDD");
  EXPECT_EQ(sha->userSalt, "0123456789abcdef");

  // MD5 as the server sends it: salt first, then the same user-salt tail as the hash methods.
  auto md5 = ParseAuthentication(
      WireBytes().U32(5).Raw("\x01\x02\x03\x04").U32(16).Raw("0123456789abcdef").str());
  ASSERT_TRUE(md5.has_value());
  EXPECT_EQ(md5->code, auth::kMd5);
  EXPECT_EQ(md5->salt, "\x01\x02\x03\x04");

  // A cleartext request is the code alone, so a missing salt is no error here.
  auto clear = ParseAuthentication(WireBytes().U32(3).str());
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->code, auth::kCleartext);

  // A hash request with half a salt, and a body too short to hold the four-byte code, are both
  // refused.
  EXPECT_FALSE(ParseAuthentication(WireBytes().U32(66048).Raw("\x01\x02").str()).has_value());
  EXPECT_FALSE(ParseAuthentication(WireBytes().U16(0).str()).has_value());
}

TEST(BackendMessages, StatusKeyAndReady) {
  // The value arrives as text: 196623 is 0x0003000F, the version the startup test sends in binary.
  auto ps = ParseParameterStatus(WireBytes().Str("protocol_version").Str("196623").str());
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(ps->first, "protocol_version");
  EXPECT_EQ(ps->second, "196623");
  // The process id is above the largest signed 32-bit number, 2147483647, so it must be kept
  // unsigned.
  auto key = ParseBackendKeyData(WireBytes().U32(4000000001u).U32(42).str());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->pid, 4000000001u);
  EXPECT_EQ(key->key, 42u);
  auto z = ParseReadyForQuery("T");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, 'T');
  // The ten bytes end with the last letter of the value; without its terminator the pair is
  // refused.
  EXPECT_FALSE(ParseParameterStatus(std::string("name\0value", 10)).has_value());
}

TEST(BackendMessages, ErrorResponseKeepsEveryFieldAndRendersLikeTheDrivers) {
  WireBytes body;
  // Each field is a one-byte code and a terminated string, in no required order, and a zero byte
  // ends the list.
  body.U8('S').Str("ERROR").U8('M').Str("Syntax error at or near \"foobar\"");
  body.U8('C').Str("42601").U8('P').Str("1").U8('R').Str("base_yyerror");
  body.U8('F').Str("/data/vertica/Parser/scan.l").U8('L').Str("1043").U8('V').Str("4856");
  body.U8('D').Str("detail").U8('H').Str("hint").U8('W').Str("where").U8('q').Str("iq");
  // Codes are case-sensitive: 'p' is the internal position, while 'P' above is the position in the
  // statement.
  body.U8('p').Str("7").U8('n').Str("ignored constraint").U8(0);
  auto e = ParseErrorFields(body.str());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Severity, "ERROR");
  EXPECT_EQ(e->SQLState, "42601");
  EXPECT_EQ(e->Position, "1");
  EXPECT_EQ(e->Routine, "base_yyerror");
  EXPECT_EQ(e->File, "/data/vertica/Parser/scan.l");
  EXPECT_EQ(e->Line, "1043");
  EXPECT_EQ(e->ErrorCode, "4856");
  EXPECT_EQ(e->Detail, "detail");
  EXPECT_EQ(e->Hint, "hint");
  EXPECT_EQ(e->Where, "where");
  EXPECT_EQ(e->InternalQuery, "iq");
  EXPECT_EQ(e->InternalPosition, "7");
  // The text is made of severity, error code, SQLSTATE and message; detail, hint and the source
  // location are left to their own fields.
  EXPECT_EQ(e->Text(), "ERROR 4856: [42601] Syntax error at or near \"foobar\"");
  EXPECT_FALSE(e->EndsSession());

  auto fatal = ParseErrorFields(WireBytes()
                                    .U8('S')
                                    .Str("FATAL")
                                    .U8('M')
                                    .Str("Authentication failed for username \"x\"")
                                    .U8('C')
                                    .Str("28000")
                                    .U8('V')
                                    .Str("2248")
                                    .U8(0)
                                    .str());
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->Text(), "FATAL 2248: [28000] Authentication failed for username \"x\"");
  // With FATAL the session is over, while the plain ERROR above leaves it usable.
  EXPECT_TRUE(fatal->EndsSession());

  // The one field is complete but the closing zero byte is missing, so the body counts as
  // truncated.
  EXPECT_FALSE(ParseErrorFields(WireBytes().U8('S').Str("ERROR").str()).has_value());
}

// Two columns: an expression (table OID 0, no names) and a table column of a user-defined
// type taken from the pool.
WireBytes TwoColumnDescription(bool complexTypes) {
  WireBytes b;
  // Two columns, then a pool of one user-defined type: base type OID 116 with the name "geometry".
  b.U16(2).U32(1).U32(116).Str("geometry");
  // A table OID of 0 means that no schema and table names follow; the attribute number comes
  // directly after it.
  b.Str("n").U64(0).U16(0);
  // With complex types on, each column has one more word between the attribute number and the
  // type.
  if (complexTypes) b.U16(0);
  // The leading 0 says that the type OID is given directly: 6. Then come size 8, nullable, not an
  // identity column, and modifier -1.
  b.U8(0).U32(6).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
  b.Str("shape").U64(45035996273743060ull).Str("public").Str("places").U16(3);
  if (complexTypes) b.U16(0);
  // The leading 1 makes the next number an index into the pool: entry 0 gives OID 116 and the name
  // "geometry". The size word 0xFFFF reads as -1.
  b.U8(1).U32(0).U16(0xFFFF).U16(0).U16(1).U32(1000004).U16(0);
  return b;
}

TEST(BackendMessages, RowDescriptionWithTypePoolAndTableColumns) {
  // Both layouts must give the same columns. If the flag did not match the layout, every field
  // after the attribute number would be read two bytes off.
  for (bool complexTypes : {false, true}) {
    auto cols = ParseRowDescription(TwoColumnDescription(complexTypes).str(), complexTypes);
    ASSERT_TRUE(cols.has_value()) << complexTypes;
    ASSERT_EQ(cols->size(), 2u);
    const ColumnDescription& n = (*cols)[0];
    EXPECT_EQ(n.name, "n");
    EXPECT_EQ(n.tableOid, 0u);
    EXPECT_EQ(n.typeOid, 6u);
    EXPECT_EQ(n.typeSize, 8);
    EXPECT_TRUE(n.nullable);
    EXPECT_EQ(n.typeModifier, -1);
    EXPECT_TRUE(n.userTypeName.empty());
    const ColumnDescription& shape = (*cols)[1];
    EXPECT_EQ(shape.name, "shape");
    EXPECT_EQ(shape.schema, "public");
    EXPECT_EQ(shape.table, "places");
    EXPECT_EQ(shape.attributeNumber, 3);
    EXPECT_EQ(shape.typeOid, 116u);
    EXPECT_EQ(shape.userTypeName, "geometry");
    EXPECT_EQ(shape.typeSize, -1);
    EXPECT_FALSE(shape.nullable);
    EXPECT_TRUE(shape.identity);
    EXPECT_EQ(shape.typeModifier, 1000004);
  }
}

TEST(BackendMessages, RowDescriptionEdgeForms) {
  // No columns: a lone count, possibly followed by bytes a client must tolerate.
  auto none = ParseRowDescription(WireBytes().U16(0).U32(0).str(), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A pool index past the pool, and a truncated column, are protocol errors.
  WireBytes badIndex;
  // The pool is empty, so even index 0 is past its end.
  badIndex.U16(1).U32(0).Str("c").U64(0).U16(0).U8(1).U32(0).U16(8).U16(1).U16(0).U32(0).U16(0);
  EXPECT_FALSE(ParseRowDescription(badIndex.str(), false).has_value());
  std::string full = TwoColumnDescription(false).str();
  // Losing three bytes takes the final word and one byte of the last column's type modifier.
  EXPECT_FALSE(ParseRowDescription(full.substr(0, full.size() - 3), false).has_value());
}

TEST(BackendMessages, ParameterDescription) {
  WireBytes b;
  b.U16(2).U32(1).U32(116).Str("geometry");
  // The flag works as in a row description: 0 for a direct OID, 1 for a pool index. Index 0 on the
  // next line therefore resolves to 116.
  b.U8(0).U32(9).U32(0x00000068).U16(0);
  b.U8(1).U32(0).U32(0xFFFFFFFF).U16(1);
  auto params = ParseParameterDescription(b.str());
  ASSERT_TRUE(params.has_value());
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].typeOid, 9u);
  EXPECT_EQ((*params)[0].typeModifier, 0x68);
  EXPECT_EQ((*params)[1].typeOid, 116u);
  // With no parameters the pool size may be missing as well, so a lone count is a complete body.
  auto none = ParseParameterDescription(WireBytes().U16(0).str());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BackendMessages, DataRowValuesNullsAndTruncation) {
  WireBytes b;
  // Three values: "42", a null with length -1, and an empty string with length 0. The last two
  // must stay distinct.
  b.U16(3).U32(2).Raw("42").U32(0xFFFFFFFF).U32(0);
  auto row = DataRow::Parse(b.str());
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->Size(), 3u);
  EXPECT_EQ(row->Get(0), std::optional<std::string_view>("42"));
  EXPECT_EQ(row->Get(1), std::nullopt);
  EXPECT_EQ(row->Get(2), std::optional<std::string_view>(""));
  // One value claims 5 bytes where 3 follow; the next row promises two values and holds one.
  EXPECT_FALSE(DataRow::Parse(WireBytes().U16(1).U32(5).Raw("abc").str()).has_value());
  EXPECT_FALSE(DataRow::Parse(WireBytes().U16(2).U32(1).Raw("a").str()).has_value());
  // A length below -1, and bytes after the last value.
  EXPECT_FALSE(DataRow::Parse(WireBytes().U16(1).U32(0xFFFFFFFE).str()).has_value());
  EXPECT_FALSE(DataRow::Parse(WireBytes().U16(1).U32(1).Raw("ab").str()).has_value());
  EXPECT_FALSE(DataRow::Parse(WireBytes().U16(0).U32(0xFFFFFFFF).str()).has_value());
}

// One DataRow is reset for every row of a result: nothing of a longer or differently null
// row before may show through, and a count the body cannot hold is refused.
TEST(BackendMessages, DataRowResetReusesItsSlots) {
  DataRow row;
  // The row's values are views into the message body, which must outlive them.
  const std::string longer = WireBytes().U16(3).U32(1).Raw("a").U32(2).Raw("bc").U32(0xFFFFFFFF).str();
  // Both remaining slots change kind or content: the first goes from "a" to null, the second from
  // "bc" to "z", and the third must disappear.
  const std::string shorter = WireBytes().U16(2).U32(0xFFFFFFFF).U32(1).Raw("z").str();
  ASSERT_TRUE(row.Reset(longer));
  ASSERT_TRUE(row.Reset(shorter));
  ASSERT_EQ(row.Size(), 2u);
  EXPECT_EQ(row.Get(0), std::nullopt);
  EXPECT_EQ(row.Get(1), std::optional<std::string_view>("z"));
  ASSERT_TRUE(row.Reset(WireBytes().U16(0).str()));
  EXPECT_EQ(row.Size(), 0u);
  EXPECT_FALSE(row.Reset(WireBytes().U16(0x8000).str()));             // negative count
  // Each value needs at least its four-byte length, so 32767 of them would take 131068 bytes, and
  // the body has four after the count.
  EXPECT_FALSE(row.Reset(WireBytes().U16(0x7FFF).U32(0).str()));       // more fields than bytes
  EXPECT_FALSE(row.Reset(WireBytes().U16(1).U32(0x7FFFFFFF).str()));   // value past the end
  EXPECT_FALSE(row.Reset(std::string(1, '\0')));                      // no count
}

TEST(BackendMessages, CommandDescriptionAndComplete) {
  // The body is the tag, a word and a string; with the word at 0 there is no rewritten COPY
  // statement to report.
  auto d = ParseCommandDescription(WireBytes().Str("SELECT").U16(0).Str("").str());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->tag, "SELECT");
  EXPECT_FALSE(d->hasCopyRewrite);
  // Here the tag is the whole body, and it is returned without its terminator.
  auto c = ParseCommandComplete(WireBytes().Str("CREATE TABLE").str());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "CREATE TABLE");
}

}  // namespace
}  // namespace vertica::protocol
