// PostgreSQL types, interval texts and errors as vertica-sim presents them to clients.
#include <gtest/gtest.h>

#include "errors.h"
#include "types.h"

namespace vsim {
namespace {

using namespace interval_bits;

// PostgreSQL's interval typmod: range bits in the upper half, precision below.
int32_t PgIntervalTypmod(int32_t vertica_range, int precision) { return vertica_range | precision; }

TEST(SimTypeMapping, BuiltInTypes) {
  struct Case {
    uint32_t pg_oid;
    int32_t typmod;
    uint32_t oid;
    int16_t size;
    int32_t vertica_typmod;
  };
  // A size of -1 marks a variable-length type. The three PostgreSQL integer widths all become the
  // single 8-byte integer. Length modifiers pass through unchanged, including the 4 that
  // PostgreSQL adds: 9 stands for char(5), 54 for varchar(50), and numeric(12,3) is ((12 << 16) |
  // 3) + 4 = 786439.
  const Case cases[] = {
      {16, -1, vtype::kBoolean, 1, -1},
      {21, -1, vtype::kInteger, 8, -1},
      {23, -1, vtype::kInteger, 8, -1},
      {20, -1, vtype::kInteger, 8, -1},
      {700, -1, vtype::kFloat, 8, -1},
      {701, -1, vtype::kFloat, 8, -1},
      {1700, ((12 << 16) | 3) + 4, vtype::kNumeric, -1, ((12 << 16) | 3) + 4},
      {1042, 9, vtype::kChar, -1, 9},
      {1043, 54, vtype::kVarchar, -1, 54},
      {25, -1, vtype::kVarchar, -1, -1},
      {1082, -1, vtype::kDate, 8, -1},
      {1083, 3, vtype::kTime, 8, 3},
      {1266, -1, vtype::kTimeTz, 8, -1},
      {1114, -1, vtype::kTimestamp, 8, -1},
      {1184, 6, vtype::kTimestampTz, 8, 6},
      {17, -1, vtype::kVarbinary, -1, -1},
      {2950, -1, vtype::kUuid, 16, -1},
      {114, -1, vtype::kVarchar, -1, -1},  // json: text as PostgreSQL writes it
  };
  for (const auto& c : cases) {
    VerticaType t = MapPgType(c.pg_oid, c.typmod);
    EXPECT_EQ(t.oid, c.oid) << c.pg_oid;
    EXPECT_EQ(t.size, c.size) << c.pg_oid;
    EXPECT_EQ(t.typmod, c.vertica_typmod) << c.pg_oid;
    // A pool name is only set for types reached through a domain, and values of these types need
    // no rewriting.
    EXPECT_TRUE(t.pool_name.empty());
    EXPECT_EQ(t.text, ValueText::kAsIs);
  }
}

// PostgreSQL has no counterpart for these types, so the name of a domain over text or bytea
// selects them.
TEST(SimTypeMapping, DomainsNameVerticaOnlyTypes) {
  EXPECT_EQ(MapPgType(25, -1, "long_varchar").oid, vtype::kLongVarchar);
  EXPECT_EQ(MapPgType(17, -1, "long_varbinary").oid, vtype::kLongVarbinary);
  EXPECT_EQ(MapPgType(17, -1, "binary").oid, vtype::kBinary);
  // An unknown domain name is no error; the column is treated as its base type.
  EXPECT_EQ(MapPgType(17, -1, "some_other_domain").oid, vtype::kVarbinary);
  for (const char* spatial : {"geometry", "geography"}) {
    VerticaType t = MapPgType(17, -1, spatial);
    EXPECT_EQ(t.oid, vtype::kLongVarbinary);  // base type of the pool entry
    // Both spatial types share one base oid, so only the pool name tells a geometry from a
    // geography.
    EXPECT_EQ(t.pool_name, spatial);
  }
}

TEST(SimTypeMapping, IntervalRangesAndPrecision) {
  struct Case {
    int32_t pg_typmod;
    uint32_t oid;
    int32_t typmod;
  };
  // The upper half of the modifier selects the fields and the lower half the precision, where
  // 0xFFFF means that none was given. Such a precision becomes 6 if the range includes seconds and
  // is left out otherwise, so day to hour maps to just kDay | kHour. A range of 0x7FFF means all
  // fields and is narrowed to day to second. Ranges made of years and months get a separate type
  // oid.
  const Case cases[] = {
      {-1, vtype::kInterval, kDayToSecond | 6},
      {(0x7FFF << 16) | 3, vtype::kInterval, kDayToSecond | 3},  // INTERVAL(3)
      {PgIntervalTypmod(kDayToSecond, 0xFFFF), vtype::kInterval, kDayToSecond | 6},
      {PgIntervalTypmod(kDayToSecond, 4), vtype::kInterval, kDayToSecond | 4},
      {PgIntervalTypmod(kDay | kHour, 0xFFFF), vtype::kInterval, kDay | kHour},
      {PgIntervalTypmod(kSecond, 2), vtype::kInterval, kSecond | 2},
      {PgIntervalTypmod(kYearToMonth, 0xFFFF), vtype::kIntervalYm, kYearToMonth},
      {PgIntervalTypmod(kYear, 0xFFFF), vtype::kIntervalYm, kYear},
      {PgIntervalTypmod(kMonth, 0xFFFF), vtype::kIntervalYm, kMonth},
  };
  for (const auto& c : cases) {
    VerticaType t = MapPgType(1186, c.pg_typmod);
    // Hex output keeps the range and precision halves of the modifier readable in a failure
    // message.
    EXPECT_EQ(t.oid, c.oid) << std::hex << c.pg_typmod;
    EXPECT_EQ(t.typmod, c.typmod) << std::hex << c.pg_typmod;
    EXPECT_EQ(t.size, 8);
    // The type also decides which of the two interval formatters below has to rewrite the value
    // text.
    EXPECT_EQ(t.text, c.oid == vtype::kInterval ? ValueText::kDayTimeInterval
                                                : ValueText::kYearMonthInterval);
  }
}

TEST(SimDayTimeIntervalText, VerticaTextPerRange) {
  struct Case {
    const char* pg;
    int32_t typmod;
    const char* vertica;
  };
  // The parts are added up first and then split again over the fields of the range, with the
  // leading field taking all that is above it. "28 days 03:00:00" in hours is 28 * 24 + 3 = 675,
  // "8760:05:20" in minutes is 8760 * 60 + 5 = 525605, and "60:15:01.24" in seconds is 216000 +
  // 900 + 1.24 = 216901.24. "1 day -01:00:00" is 86400 - 3600 = 82800 seconds, hence 23:00 with no
  // day part. Zero seconds are dropped after hours and minutes, and a negative value carries one
  // leading minus.
  const Case cases[] = {
      {"1 day 02:00:00", kDayToSecond | 6, "1 02:00"},
      {"00:10:30", kDayToSecond | 6, "00:10:30"},
      {"00:10:39.54", kDayToSecond | 6, "00:10:39.54"},
      {"28 days 03:01:14.074", kDayToSecond | 6, "28 03:01:14.074"},
      {"-00:10:30", kDayToSecond | 6, "-00:10:30"},
      {"-1 days -02:00:00", kDayToSecond | 6, "-1 02:00"},
      {"1 day -01:00:00", kDayToSecond | 6, "23:00"},  // mixed signs add up
      {"00:00:00", kDayToSecond | 6, "00:00"},
      {"1 mon", kDayToSecond | 6, "30 00:00"},  // a month counts 30 days
      {"365 days", kDay, "365"},
      {"-2 days -12:00:00", kDay | kHour, "-2 12"},
      {"-2 days -12:15:00", kDay | kHour | kMinute, "-2 12:15"},
      {"3 days 02:00:00", kHour, "74"},
      {"01:03:00", kHour | kMinute, "01:03"},
      {"365 days 00:15:20", kHour | kMinute | kSecond | 6, "8760:15:20"},
      {"28 days 03:00:00", kHour | kMinute | kSecond | 6, "675:00"},
      {"29:37:46.5888", kHour | kMinute | kSecond | 6, "29:37:46.5888"},
      {"00:15:00", kMinute, "15"},
      {"8760:05:20", kMinute | kSecond | 6, "525605:20"},
      {"00:08:02.53899", kMinute | kSecond | 6, "08:02.53899"},
      {"60:15:01.24", kSecond | 2, "216901.24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDayTimeInterval(c.pg, c.typmod), c.vertica) << c.pg;
  }
}

TEST(SimYearMonthIntervalText, VerticaTextPerRange) {
  struct Case {
    const char* pg;
    int32_t typmod;
    const char* vertica;
  };
  // The value is counted in months first: "1 year 10 mons" is 22, which the year range cuts to 1
  // instead of rounding to 2. PostgreSQL writes a zero interval as "00:00:00" even for a
  // year-month column, so that text must be readable here too. The sign is written once, in front
  // of the years.
  const Case cases[] = {
      {"1 year 2 mons", kYearToMonth, "1-2"}, {"-1 years -2 mons", kYearToMonth, "-1-2"},
      {"00:00:00", kYearToMonth, "0-0"},      {"1 year 10 mons", kYear, "1"},
      {"1 year 10 mons", kMonth, "22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatYearMonthInterval(c.pg, c.typmod), c.vertica) << c.pg;
  }
}

TEST(SimIntervalText, UnreadableTextPassesThrough) {
  // Text in another notation comes back unchanged instead of raising an error, so a client still
  // receives the value as PostgreSQL wrote it. Empty text is handled the same way.
  EXPECT_EQ(FormatDayTimeInterval("P1D", kDayToSecond), "P1D");
  EXPECT_EQ(FormatDayTimeInterval("", kDayToSecond), "");
  EXPECT_EQ(FormatYearMonthInterval("1 fortnight", kYearToMonth), "1 fortnight");
}

TEST(SimErrorMapping, KnownStatesGetVerticaStateCodeAndText) {
  struct Case {
    const char* pg_state;
    const char* pg_message;
    const char* state;
    const char* code;
    const char* message;
  };
  // The state alone does not settle the result. For 42501 the message decides: tables and views
  // share code 4367 and are both called "relation", while a schema gets 3580 and a different
  // sentence. For 23502 the insert form is reworded, but the "contains null values" form keeps its
  // text under the same code. Messages that are not reworded only get a capital first letter. The
  // unique violation keeps its state and gets code "0".
  const Case cases[] = {
      {"42P01", "relation \"nope\" does not exist", "42V01", "4566",
       "Relation \"nope\" does not exist"},
      {"42601", "syntax error at or near \"SELEC\"", "42601", "4856",
       "Syntax error at or near \"SELEC\""},
      {"22012", "division by zero", "22012", "3117", "Division by zero"},
      {"42501", "permission denied for table secret", "42501", "4367",
       "Permission denied for relation secret"},
      {"42501", "permission denied for view v", "42501", "4367",
       "Permission denied for relation v"},
      {"42501", "permission denied for schema s", "42501", "3580",
       "Insufficient privilege: USAGE on SCHEMA 's' not granted for current user"},
      {"42703", "column \"x\" does not exist", "42703", "2624", "Column \"x\" does not exist"},
      {"22P02", "invalid input syntax for type integer: \"a\"", "22V02", "3681",
       "Invalid input syntax for type integer: \"a\""},
      {"57014", "canceling statement due to user request", "57014", "3248",
       "Execution canceled by operator"},
      {"23505", "duplicate key value violates unique constraint \"k\"", "23505", "0",
       "Duplicate key value violates unique constraint \"k\""},
      {"23502", "null value in column \"a\" of relation \"t\" violates not-null constraint",
       "22004", "2501", "Cannot set a NOT NULL column (a) to a NULL value in INSERT/UPDATE statement"},
      {"23502", "column \"a\" of relation \"t\" contains null values", "22004", "2501",
       "Column \"a\" of relation \"t\" contains null values"},
      {"3F000", "schema \"nope\" does not exist", "3F000", "4650",
       "Schema \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    PgDiagnostics pg;
    pg.severity = "ERROR";
    pg.sqlstate = c.pg_state;
    pg.message = c.pg_message;
    // Position and column are set for every case, including those whose message uses no column, to
    // show that they do not disturb the mapping. The position must come through unchanged.
    pg.position = "15";
    pg.column = "a";
    VerticaError v = MapPgError(pg);
    EXPECT_EQ(v.sqlstate, c.state) << c.pg_message;
    EXPECT_EQ(v.code, c.code) << c.pg_message;
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.severity, "ERROR");
    EXPECT_EQ(v.position, "15");
  }
}

TEST(SimErrorMapping, MissingRelationCanBeRestatedAsMissingSchema) {
  struct Case {
    const char* state;
    const char* message;
    // Empty when the error is not about a named missing relation, so it cannot be restated.
    std::optional<std::string> name;
  };
  // The name may itself contain quotes, as in the third case, so it has to run up to the quote
  // before "does not exist" and not stop at the first one. An empty name gives no result. The text
  // alone is not enough either: the same message under state 42703 is refused.
  const Case cases[] = {
      {"42P01", "relation \"s.t\" does not exist", "s.t"},
      {"42P01", "relation \"t\" does not exist", "t"},
      {"42P01", "relation \"Odd \"Schema\".Table.With.Dots\" does not exist",
       "Odd \"Schema\".Table.With.Dots"},
      {"42P01", "relation \"\" does not exist", std::nullopt},
      {"42703", "relation \"s.t\" does not exist", std::nullopt},
      {"42P01", "missing FROM-clause entry for table \"t\"", std::nullopt},
  };
  for (const auto& c : cases) {
    PgDiagnostics pg;
    pg.sqlstate = c.state;
    pg.message = c.message;
    EXPECT_EQ(MissingRelationName(pg), c.name) << c.message;
  }
  PgDiagnostics pg;
  pg.severity = "ERROR";
  pg.sqlstate = "42P01";
  pg.message = "relation \"no_such_schema.t\" does not exist";
  pg.position = "15";
  // The restating happens on the PostgreSQL side, before the mapping, so the usual 3F000 rule
  // supplies code 4650 and the capital letter. The position of the original error survives both
  // steps.
  VerticaError v = MapPgError(AsMissingSchema(pg, "no_such_schema"));
  EXPECT_EQ(v.sqlstate, "3F000");
  EXPECT_EQ(v.code, "4650");
  EXPECT_EQ(v.message, "Schema \"no_such_schema\" does not exist");
  EXPECT_EQ(v.position, "15");
}

TEST(SimErrorFields, FieldsInWireOrderWithoutEmptyOnes) {
  VerticaError e = AuthenticationFailed("bob");
  std::string codes;
  for (const auto& f : e.Fields()) codes.push_back(f.code);
  // Fields without a value, such as the position here, are left out. The indexes used below depend
  // on this order: 1 is the message, 2 the state and 4 the code.
  EXPECT_EQ(codes, "SMCRV");
  EXPECT_EQ(e.Fields()[1].value, "Authentication failed for username \"bob\"");
  EXPECT_EQ(e.Fields()[2].value, "28000");
  EXPECT_EQ(e.Fields()[4].value, "2248");

  VerticaError db = UnknownDatabase("x");
  // An unknown database is reported as FATAL, not as the ERROR used for failed statements above.
  EXPECT_EQ(db.severity, "FATAL");
  EXPECT_EQ(db.sqlstate, "3D000");
  EXPECT_EQ(db.message, "Database \"x\" does not exist");
}

}  // namespace
}  // namespace vsim
