/*
 * Checks the low-level JSON writer, from single strings and doubles up to nested structures and
 * timestamps. The static append functions are tested through two small helpers that return just
 * the appended text. The other tests drive a Writer, which appends to a string owned by the caller
 * and places the commas itself. Values without a JSON form become null, and except through
 * FiniteOrNull the writer remembers this in Unsupported().
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  json::Writer::AppendQuoted(out, s);
  return out;
}

TEST(WriterStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Control characters, quotes, backslashes and <, > and & are escaped, as are U+2028 and U+2029,
  // while 0x7F is copied unchanged. The nul case passes its length of 5, since a plain literal
  // would end at the zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b", R"("a\u003cb")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      // Valid multi-byte text is copied as it is.
      {"Привет, 世界 \xf0\x9f\x98\x80", "\"Привет, 世界 \xf0\x9f\x98\x80\""},
      // Each byte that does not start a valid sequence becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated 3-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80tail", R"("\ufffdtail")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << "input: " << c.in;
  }
}

std::string Num(double v) {
  std::string out;
  json::Writer::AppendDouble(out, v);
  return out;
}

TEST(WriterDoubleTest, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain decimals are expected from 1e-6 up to just below 1e21, and exponents outside that range.
  // The digits are the fewest that read back to the same double, padded with zeros where needed:
  // 12345678901234567890 becomes 12345678901234567000.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Num(c.in), c.want);
    // The text reads back to the same value.
    EXPECT_EQ(std::strtod(Num(c.in).c_str(), nullptr), c.in) << c.want;
  }
}

// FiniteOrNull treats null as an acceptable result, so the flag stays clear after it. Double
// writes the same null but records the value, and a later NaN does not replace the -Inf noted
// first.
TEST(WriterDoubleTest, NonFiniteIsNullAndMarksUnsupportedOnlyForDouble) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  w.FiniteOrNull(std::nan(""));
  w.FiniteOrNull(1.5);
  EXPECT_FALSE(w.Unsupported());
  w.Double(-std::numeric_limits<double>::infinity());
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_EQ(out, "[null,1.5,null,null]");
  EXPECT_TRUE(w.Unsupported());
  EXPECT_EQ(w.UnsupportedWhat(), "-Inf");  // the first one
}

TEST(WriterTest, CommasAndNesting) {
  // The target starts with text in it to show that the writer appends and leaves earlier content
  // alone.
  std::string out = "prefix:";
  json::Writer w(out);
  w.BeginObject();
  w.Key("b");
  w.Int(-1);
  w.Key("a");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Uint(18446744073709551615ull);
  w.Null();
  w.Bool(true);
  w.Raw(R"({"x":1})");
  w.EndArray();
  w.Key("k<");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(out,
            R"(prefix:{"b":-1,"a":[{},[],18446744073709551615,null,true,{"x":1}],"k\u003c":"v"})");
}

TEST(WriterTest, DateTimes) {
  using namespace std::chrono;
  const auto base = sys_days(2024y / May / 17) + 10h + 22min + 33s;
  struct Case {
    sys_time<nanoseconds> t;
    int offset;
    const char* want;
  };
  // The offset is in seconds and shifts the clock that is shown: -(5 * 3600 + 30 * 60) is -19800,
  // so 10:22:33 UTC reads 04:52:33-05:30. Trailing zeros of the fraction are dropped, so 120us
  // gives .00012.
  const Case cases[] = {
      {base, 0, R"("2024-05-17T10:22:33Z")"},
      {base + 123ms, 0, R"("2024-05-17T10:22:33.123Z")"},
      {base + 1ns, 0, R"("2024-05-17T10:22:33.000000001Z")"},
      {base + 120us, 0, R"("2024-05-17T10:22:33.00012Z")"},
      {base, 3 * 3600, R"("2024-05-17T13:22:33+03:00")"},
      {base, -(5 * 3600 + 30 * 60), R"("2024-05-17T04:52:33-05:30")"},
      {sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms, 0,
       R"("1969-12-31T23:59:59.5Z")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.DateTime(c.t, c.offset);
    EXPECT_EQ(out, c.want);
    EXPECT_FALSE(w.Unsupported());
  }

  std::string out;
  json::Writer w(out);
  // One array holds dates on both sides of the limits: years 0000 and 9999 are still written,
  // while year 10000 becomes null and sets the flag.
  w.BeginArray();
  w.DateTime(sys_seconds(sys_days(year(10000) / January / 1)), 0, 0);
  w.DateTime(sys_seconds(sys_days(year(0) / January / 1)), 0, 0);
  w.DateTime(sys_seconds(sys_days(year(9999) / December / 31)) + 86399s, 999999999, 0);
  w.DateTime(sys_seconds(sys_days(year(1) / January / 1)), 0, -3600);  // local year 0
  // Past the calendar type's own range (about year 65558): never a wrapped-around date.
  w.DateTime(sys_seconds(sys_days(days(23'225'000))), 0, 0);
  w.DateTime(sys_seconds(sys_days(days(-23'225'000))), 0, 0);
  w.EndArray();
  EXPECT_EQ(out, R"([null,"0000-01-01T00:00:00Z","9999-12-31T23:59:59.999999999Z",)"
                 R"("0000-12-31T23:00:00-01:00",null,null])");
  EXPECT_TRUE(w.Unsupported());
}

}  // namespace
