/*
 * Checks both directions of the conversion between Vertica's text wire format and sql::Value.
 * DecodeText turns a type oid, a text and a session offset into a value or an error, and
 * EncodeParameter turns a value into the text sent to the server. Most tests are tables of cases
 * run through a single loop. The date test chains the two functions and compares instants, so a
 * change to the written form of a date must be matched in the reader.
 */
#include "vertica/types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vertica::types {
namespace {

using namespace std::chrono;

// The interval rows show how the typmod picks the name: each field has its own bit. 0x00080000
// alone gives DAY, adding 0x04000000 gives DAY TO HOUR, adding 0x08000000 reaches MINUTE and
// adding 0x10000000 reaches SECOND. A typmod of -1 gives the widest name for the oid. A non-empty
// user type name replaces the built-in one, as the geometry rows show.
TEST(DatabaseTypeName, ScalarAndIntervalNames) {
  struct Case {
    std::uint32_t oid;
    std::int32_t typmod;
    const char* userName;
    const char* want;
  } cases[] = {
      {oid::kBool, -1, "", "BOOL"},
      {oid::kInt, -1, "", "INT"},
      {oid::kFloat, -1, "", "FLOAT"},
      {oid::kNumeric, (37 << 16 | 15) + 4, "", "NUMERIC"},
      {oid::kChar, 14, "", "CHAR"},
      {oid::kVarchar, 132, "", "VARCHAR"},
      {oid::kLongVarchar, -1, "", "LONG VARCHAR"},
      {oid::kUuid, -1, "", "UUID"},
      {oid::kDate, -1, "", "DATE"},
      {oid::kTime, 6, "", "TIME"},
      {oid::kTimeTz, 6, "", "TIMETZ"},
      {oid::kTimestamp, 6, "", "TIMESTAMP"},
      {oid::kTimestampTz, 6, "", "TIMESTAMPTZ"},
      {oid::kBinary, 5, "", "BINARY"},
      {oid::kVarbinary, 84, "", "VARBINARY"},
      {oid::kLongVarbinary, -1, "", "LONG VARBINARY"},
      {oid::kInterval, 0x1C080000 | 4, "", "INTERVAL DAY TO SECOND"},
      {oid::kInterval, -1, "", "INTERVAL DAY TO SECOND"},
      {oid::kInterval, 0x00080000, "", "INTERVAL DAY"},
      {oid::kInterval, 0x04080000, "", "INTERVAL DAY TO HOUR"},
      {oid::kInterval, 0x0C080000, "", "INTERVAL DAY TO MINUTE"},
      {oid::kInterval, 0x1C000000 | 6, "", "INTERVAL HOUR TO SECOND"},
      {oid::kInterval, 0x0C000000, "", "INTERVAL HOUR TO MINUTE"},
      {oid::kInterval, 0x18000000 | 6, "", "INTERVAL MINUTE TO SECOND"},
      {oid::kInterval, 0x10000000 | 2, "", "INTERVAL SECOND"},
      {oid::kIntervalYm, 0x00060000, "", "INTERVAL YEAR TO MONTH"},
      {oid::kIntervalYm, 0x00040000, "", "INTERVAL YEAR"},
      {oid::kIntervalYm, 0x00020000, "", "INTERVAL MONTH"},
      {oid::kIntervalYm, -1, "", "INTERVAL YEAR TO MONTH"},
      {oid::kLongVarbinary, -1, "geometry", "geometry"},
      {oid::kLongVarbinary, -1, "geography", "geography"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseTypeName(c.oid, c.typmod, c.userName), c.want) << c.oid << " " << c.typmod;
  }
}

// Builds the expected value from a local clock time. DateTime holds the UTC instant plus the
// offset, so the offset is subtracted: 12:28:24 at -4 hours is stored as 16:28:24 UTC.
sql::DateTime At(sys_days day, microseconds tod, seconds offset) {
  return sql::DateTime{day + tod - offset, offset};
}

TEST(DecodeText, RowValuesByType) {
  // Deliberately not zero, so the table shows which types use it. TIMESTAMP and TIME carry no zone
  // and take this offset, DATE stays at offset zero, and the zoned types keep the offset written
  // in their own text.
  const seconds session = hours(2);
  struct Case {
    std::uint32_t oid;
    std::string text;
    // Intervals, UUIDs, unknown oids and the timestamp "infinity" are expected back as plain
    // strings, not as errors.
    sql::Value want;
  };
  const sys_days may1 = 2024y / 5 / 1;
  // A time without a date is placed on 1 January of year 0. The instant may still fall on the next
  // day: 16:05:06 at -8 hours is 00:05:06 UTC on 2 January.
  const sys_days year0 = year(0) / 1 / 1;
  // BC years are shifted by one because year 0 is 1 BC, so 44 BC is year(-43). The binary rows use
  // octal escapes and a doubled backslash, and their wanted strings are given an explicit length
  // because a zero byte would otherwise end them early.
  std::vector<Case> cases = {
      {oid::kBool, "t", true},
      {oid::kBool, "f", false},
      {oid::kInt, "-9223372036854775808", std::int64_t{INT64_MIN}},
      {oid::kInt, "42", 42},
      {oid::kFloat, "1.48996835348642", 1.48996835348642},
      {oid::kFloat, "2.30584300921369e+19", 2.30584300921369e+19},
      {oid::kNumeric, "15.40", 15.4},
      {oid::kNumeric, "1.600000000000000000", 1.6},
      {oid::kChar, "a  ", "a  "},
      {oid::kVarchar, "it's 100%", "it's 100%"},
      {oid::kUuid, "372fd680-6a72-4003-96b0-10bbe78cd635", "372fd680-6a72-4003-96b0-10bbe78cd635"},
      {oid::kInterval, "1 02:03:04.5", "1 02:03:04.5"},
      {oid::kIntervalYm, "-1-2", "-1-2"},
      {oid::kDate, "2024-05-01", sql::DateTime{may1, seconds(0)}},
      {oid::kDate, "0044-03-15 BC", sql::DateTime{sys_days(year(-43) / 3 / 15), seconds(0)}},
      {oid::kDate, "12345-01-02", sql::DateTime{sys_days(year(12345) / 1 / 2), seconds(0)}},
      {oid::kTimestamp, "2024-05-01 10:20:30",
       At(may1, hours(10) + minutes(20) + seconds(30), session)},
      {oid::kTimestamp, "2024-05-01 10:20:30.25",
       At(may1, hours(10) + minutes(20) + seconds(30) + milliseconds(250), session)},
      {oid::kTimestampTz, "2013-01-01 00:00:00.00001+00",
       At(2013y / 1 / 1, microseconds(10), seconds(0))},
      {oid::kTimestampTz, "2016-07-08 12:28:24.289344-04",
       At(2016y / 7 / 8, hours(12) + minutes(28) + seconds(24) + microseconds(289344), -hours(4))},
      {oid::kTimestampTz, "2020-01-02 05:04:05+05:30",
       At(2020y / 1 / 2, hours(5) + minutes(4) + seconds(5), hours(5) + minutes(30))},
      {oid::kTimestampTz, "1900-01-01 00:00:00-05:19:36",
       At(1900y / 1 / 1, seconds(0), -(hours(5) + minutes(19) + seconds(36)))},
      {oid::kTimestamp, "infinity", "infinity"},
      {oid::kTime, "10:15:30.5",
       At(year0, hours(10) + minutes(15) + seconds(30) + milliseconds(500), session)},
      {oid::kTimeTz, "16:05:06-08", At(year0, hours(16) + minutes(5) + seconds(6), -hours(8))},
      {oid::kVarbinary, "ab\\000\\\\\\303\\261", sql::Bytes{std::string("ab\0\\\xC3\xB1", 6)}},
      {oid::kBinary, "ab\\000\\000", sql::Bytes{std::string("ab\0\0", 4)}},
      {9999, "{\"k\":1}", "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    auto got = DecodeText(c.oid, c.text, session);
    // ASSERT leaves the test function on failure, which keeps the dereference below from running
    // on an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << got->DebugString() << ", want "
                            << c.want.DebugString();
  }
}

TEST(DecodeText, FloatSpecialValues) {
  for (const char* text : {"NaN", "Infinity", "-Infinity"}) {
    auto got = DecodeText(oid::kFloat, text, {});
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_TRUE(got->Is<double>());
    double v = *got->As<double>();
    // NaN differs from itself, so it cannot go through the equality check of the table test above.
    if (text[0] == 'N') {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_TRUE(std::isinf(v));
      EXPECT_EQ(v < 0, text[0] == '-');
    }
  }
}

// Each text breaks a single rule: trailing characters, an empty number, a value past 64 bits, a
// day the month lacks (February 2024 ends on the 29th), a timestamp with no clock time, or a zoned
// type with no offset.
TEST(DecodeText, MalformedValuesFail) {
  struct Case {
    std::uint32_t oid;
    const char* text;
  } cases[] = {
      {oid::kInt, "12x"},
      {oid::kInt, ""},
      {oid::kInt, "99999999999999999999"},
      {oid::kFloat, "1.5.2"},
      {oid::kDate, "2024-13-01"},
      {oid::kDate, "2024-02-30"},
      {oid::kTimestamp, "2024-05-01"},
      {oid::kTimestampTz, "2024-05-01 10:00:00"},
      {oid::kTime, "25:00:00"},
      {oid::kTimeTz, "10:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeText(c.oid, c.text, {}).has_value()) << c.text;
  }
}

// Years past 9999 (up to what an instant in microseconds holds) and BC years decode to the
// same calendar day, show as that day, and go back to the server as the text they came in.
TEST(DecodeText, DatesFarFromTodayKeepTheirDay) {
  struct Case {
    std::uint32_t oid;
    const char* text;
    // Years above 9999 get a plus sign, and BC years use the numbering with a year 0, so 0044 BC
    // shows as -0043.
    const char* rfc3339;
  } cases[] = {
      {oid::kDate, "40000-01-01", "+40000-01-01T00:00:00Z"},
      {oid::kDate, "99999-12-31", "+99999-12-31T00:00:00Z"},
      {oid::kDate, "10000-02-29", "+10000-02-29T00:00:00Z"},
      {oid::kDate, "0001-01-01 BC", "0000-01-01T00:00:00Z"},
      {oid::kDate, "0044-03-15 BC", "-0043-03-15T00:00:00Z"},
      {oid::kTimestamp, "294000-01-01 10:00:00", "+294000-01-01T10:00:00Z"},
      {oid::kTimestampTz, "65560-07-01 23:30:00+02", "+65560-07-01T23:30:00+02:00"},
      {oid::kTimestampTz, "0100-01-01 00:00:00.5+00 BC", "-0099-01-01T00:00:00.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeText(c.oid, c.text, {});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto* dt = got->As<sql::DateTime>();
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(dt->Rfc3339(), c.rfc3339);
    // Bound as a parameter, the value reads back as the same instant.
    auto sent = EncodeParameter(*got);
    ASSERT_TRUE(sent);
    // Read as TIMESTAMPTZ whatever the original type was, because EncodeParameter writes a
    // DateTime with a clock time and an offset, even when it came from a DATE.
    auto back = DecodeText(oid::kTimestampTz, *sent, {});
    ASSERT_TRUE(back.has_value()) << *sent;
    EXPECT_EQ(back->As<sql::DateTime>()->utc, dt->utc) << *sent;
  }
  // Beyond what an instant holds: a clear failure, never another day.
  for (const char* text : {"294277-01-01 10:00:00", "300000-01-01 00:00:00"}) {
    auto got = DecodeText(oid::kTimestamp, text, {});
    // The streamed message is evaluated only when the assertion fails, that is, when there is a
    // value to print.
    ASSERT_FALSE(got.has_value()) << got->DebugString();
    EXPECT_NE(got.error().Text().find("out of range"), std::string::npos) << got.error().Text();
  }
}

// Numbers and clock times the server sends are read as they are; text that is not one of
// its spellings fails instead of becoming another value. A NUMERIC beyond a double is an
// infinity of its sign (answered as null), never an error that would fail the whole result.
TEST(DecodeText, NumbersAndClockTimesAreNotStretched) {
  // Must outlive the table, which keeps only the pointer from c_str(). Four hundred digits exceed
  // the largest double, about 1.8e308, so infinity is wanted.
  const std::string kFourHundredNines(400, '9');  // a NUMERIC may have up to 1,024 digits
  struct Case {
    std::uint32_t oid;
    const char* text;
    std::optional<double> want;  // nullopt: must fail
  } cases[] = {
      {oid::kNumeric, "1e400", HUGE_VAL},     {oid::kNumeric, "-1e309", -HUGE_VAL},
      {oid::kNumeric, kFourHundredNines.c_str(), HUGE_VAL},
      {oid::kNumeric, "1e-400", 0.0},         {oid::kFloat, "+5", 5.0},
      {oid::kFloat, "0x10", std::nullopt},    {oid::kFloat, " 5", std::nullopt},
      {oid::kFloat, "5 ", std::nullopt},      {oid::kFloat, "++5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeText(c.oid, c.text, {});
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << got->DebugString();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got->As<double>(), *c.want);
  }
  // 24:00:00 is accepted only as the exact end of the day; one more minute or half a second makes
  // it invalid.
  EXPECT_TRUE(DecodeText(oid::kTime, "24:00:00", {}).has_value());
  EXPECT_FALSE(DecodeText(oid::kTime, "24:30:00", {}).has_value());
  EXPECT_FALSE(DecodeText(oid::kTime, "24:00:00.5", {}).has_value());
}

TEST(DateTime, RenderingAndClockTime) {
  auto v = DecodeText(oid::kTimestampTz, "2016-07-08 12:28:24.289300-04", {});
  ASSERT_TRUE(v.has_value());
  const auto* dt = v->As<sql::DateTime>();
  ASSERT_NE(dt, nullptr);
  // Trailing zeros of the fraction are dropped: .289300 becomes .2893.
  EXPECT_EQ(dt->Rfc3339(), "2016-07-08T12:28:24.2893-04:00");
  // The clock time is taken at the value's own offset, not in UTC, where it would be 16:28:24.
  EXPECT_EQ(dt->ClockTime(), "12:28:24");
  auto utc = DecodeText(oid::kTimestampTz, "2024-05-01 00:00:00+00", {});
  EXPECT_EQ(utc->As<sql::DateTime>()->Rfc3339(), "2024-05-01T00:00:00Z");
  auto t = DecodeText(oid::kTimeTz, "23:59:59.999999+14", {});
  // The fraction is cut off, not rounded; rounding up would leave the day.
  EXPECT_EQ(t->As<sql::DateTime>()->ClockTime(), "23:59:59");
}

TEST(EncodeParameter, TextForms) {
  struct Case {
    sql::Value value;
    std::optional<std::string> want;
  };
  // A null value has no text at all, which differs from an empty string. Times are written at
  // their own offset, with a six-digit fraction only when there is one: 00:00:01.5 UTC on 1 May at
  // -05:30 becomes 18:30:01.500000 on 30 April. The BC mark follows the offset.
  std::vector<Case> cases = {
      {sql::Value(), std::nullopt},
      {true, "1"},
      {false, "0"},
      {-17, "-17"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::nan(""), "NaN"},
      {"O'Brien 100%", "O'Brien 100%"},
      {sql::Bytes{"a\\b"}, "a\\134b"},
      {sql::DateTime{sys_days(2024y / 5 / 1) + hours(7), hours(3)}, "2024-05-01 10:00:00+03:00"},
      {sql::DateTime{sys_days(2024y / 5 / 1), seconds(0)}, "2024-05-01 00:00:00+00:00"},
      {sql::DateTime{sys_days(2024y / 5 / 1) + milliseconds(1500), -(hours(5) + minutes(30))},
       "2024-04-30 18:30:01.500000-05:30"},
      {sql::DateTime{sys_days(year(10000) / 1 / 1) + hours(10), seconds(0)},
       "10000-01-01 10:00:00+00:00"},
      {sql::DateTime{sys_days(year(-43) / 3 / 15), seconds(0)}, "0044-03-15 00:00:00+00:00 BC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeParameter(c.value), c.want) << c.value.DebugString();
  }
}

}  // namespace
}  // namespace vertica::types
