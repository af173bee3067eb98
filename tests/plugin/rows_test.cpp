/*
 * Checks how rows become JSON text and how the list that holds them behaves. A RowJsonWriter is
 * tied to a DataType and adds to it in the order BeginRow, key, value, EndRow, while Append takes
 * a whole row as a map; RowLayout supplies sorted, already encoded keys for the writer. A value
 * that cannot be written raises nothing on the spot: the list remembers the failure and
 * MarshalResponse returns it. Lists from PlainRows also refuse NaN and infinity, which ordinary
 * lists write as null.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "plugin/model.h"
#include "plugin/rows.h"

namespace {

using namespace std::chrono;

// The text of one row {"v": <value>} written by `write`.
template <class F>
std::string OneValue(F&& write) {
  // Starts as a null list; creating the writer turns it into an array, so the text read at the end
  // is always one row in brackets.
  plugin::DataType rows;
  plugin::RowJsonWriter w(rows);
  w.BeginRow();
  w.Key("v");
  write(w);
  w.EndRow();
  return rows.Json();
}

sys_seconds At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  // sys_days counts days in UTC, so the result does not depend on the time zone of the machine
  // that runs the tests.
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) +
         seconds(ss);
}

TEST(RowJsonWriter, ValuesAreWrittenInTheWireForm) {
  using W = plugin::RowJsonWriter;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(W&)> write;
    std::string want;
  };
  // DateTime takes a UTC instant and shows it shifted by the offset: 07:20:30 with 10800 seconds
  // reads 10:20:30+03:00, and 23:59:59 with -19800 reads 18:29:59-05:30. Trailing zeros of the
  // fraction go, so 500000000 ns is .5 and 10 ns is .00000001. The case before 1970 is -750000
  // microseconds, which has to be rounded down to second -1 to give 23:59:59.25; rounding towards
  // zero would land in 1970.
  const Case cases[] = {
      {"null", [](W& w) { w.Null(); }, "null"},
      {"true", [](W& w) { w.Bool(true); }, "true"},
      {"false", [](W& w) { w.Bool(false); }, "false"},
      {"int min", [](W& w) { w.Int(INT64_MIN); }, "-9223372036854775808"},
      {"int max", [](W& w) { w.Int(INT64_MAX); }, "9223372036854775807"},
      {"float", [](W& w) { w.Double(1.5); }, "1.5"},
      {"float integral", [](W& w) { w.Double(123456789.0); }, "123456789"},
      {"float negative zero", [](W& w) { w.Double(-0.0); }, "-0"},
      {"float small", [](W& w) { w.Double(1e-7); }, "1e-7"},
      {"float large", [](W& w) { w.Double(1e21); }, "1e+21"},
      {"float shortest", [](W& w) { w.Double(0.1 + 0.2); }, "0.30000000000000004"},
      {"float largest", [](W& w) { w.Double(std::numeric_limits<double>::max()); },
       "1.7976931348623157e+308"},
      {"NaN", [](W& w) { w.Double(std::nan("")); }, "null"},
      {"+Inf", [&](W& w) { w.Double(inf); }, "null"},
      {"-Inf", [&](W& w) { w.Double(-inf); }, "null"},
      {"html escapes", [](W& w) { w.String("a<b>&c"); }, R"("a\u003cb\u003e\u0026c")"},
      {"line separators", [](W& w) { w.String("\xe2\x80\xa8|\xe2\x80\xa9"); },
       R"("\u2028|\u2029")"},
      {"invalid utf-8", [](W& w) { w.String("a\xff\xc3(b"); }, R"("a\ufffd\ufffd(b")"},
      {"quotes and controls", [](W& w) { w.String("\"\\\n\t\x01"); }, R"("\"\\\n\t\u0001")"},
      {"non-latin kept", [](W& w) { w.String("Вертика ✓"); }, R"("Вертика ✓")"},
      {"date at midnight utc", [](W& w) { w.DateTime(At(2024, 5, 1), 0, 0); },
       R"("2024-05-01T00:00:00Z")"},
      {"fraction trimmed, offset", [](W& w) { w.DateTime(At(2024, 5, 1, 7, 20, 30), 500000000, 3 * 3600); },
       R"("2024-05-01T10:20:30.5+03:00")"},
      {"nine digits, negative offset",
       [](W& w) { w.DateTime(At(1999, 12, 31, 23, 59, 59), 123456789, -(5 * 3600 + 1800)); },
       R"("1999-12-31T18:29:59.123456789-05:30")"},
      {"microseconds",
       [](W& w) { w.DateTime(sys_time<microseconds>(At(2000, 1, 1)) + microseconds(1500), 0); },
       R"("2000-01-01T00:00:00.0015Z")"},
      {"before 1970",
       [](W& w) { w.DateTime(sys_time<microseconds>(At(1969, 12, 31, 23, 59, 59)) + microseconds(250000), 0); },
       R"("1969-12-31T23:59:59.25Z")"},
      {"raw", [](W& w) { w.Raw(R"({"x":[1]})"); }, R"({"x":[1]})"},
      {"variant text", [](W& w) { w.Value(plugin::RowValue(std::string("<"))); }, R"("\u003c")"},
      {"variant float", [](W& w) { w.Value(plugin::RowValue(std::nan(""))); }, "null"},
      {"variant date",
       [](W& w) { w.Value(plugin::RowValue(plugin::DateTime{At(2024, 1, 2), 10, 60})); },
       R"("2024-01-02T00:01:00.00000001+00:01")"},
  };
  for (const auto& c : cases) {
    // The brackets, braces and key are added here so that the table lists only the value's own
    // text.
    EXPECT_EQ(OneValue(c.write), "[{\"v\":" + c.want + "}]") << c.name;
  }
}

TEST(RowJsonWriter, RowsAndMembersAreSeparatedAndCanBeDropped) {
  plugin::DataType rows;
  EXPECT_TRUE(rows.IsNull());
  EXPECT_EQ(rows.Json(), "null");
  plugin::RowJsonWriter w(rows);
  EXPECT_EQ(rows.Json(), "[]") << "a writer makes the list non-null";
  w.BeginRow();
  w.Key("a");
  w.Int(1);
  // EncodeKey does the quoting and escaping up front, so a key used in many rows is encoded once;
  // EncodedKey then copies it as it is.
  w.EncodedKey(plugin::RowJsonWriter::EncodeKey("b<"));
  w.Null();
  w.EndRow();
  w.BeginRow();
  w.Key("half");
  w.String("written");
  // Takes back the row begun above together with its key and value. Neither its text nor a stray
  // comma may remain, and it must not count in Size.
  w.CancelRow();
  w.BeginRow();
  // A row without members is still a row: it is written as {} and is the second one counted below.
  w.EndRow();
  EXPECT_EQ(rows.Json(), R"([{"a":1,"b\u003c":null},{}])");
  EXPECT_EQ(rows.Size(), 2u);
  rows.SetEmpty();
  EXPECT_EQ(rows.Json(), "[]");
  EXPECT_EQ(rows.Size(), 0u);
  rows.SetNull();
  EXPECT_EQ(rows.Json(), "null");
}

TEST(RowJsonWriter, EveryKindOfValueIsFollowedByAComma) {
  using W = plugin::RowJsonWriter;
  const std::function<void(W&)> kinds[] = {
      [](W& w) { w.Null(); },
      [](W& w) { w.Bool(true); },
      [](W& w) { w.Int(1); },
      [](W& w) { w.Double(2.5); },
      [](W& w) { w.String("s"); },
      [](W& w) { w.DateTime(At(2024, 1, 1), 0, 0); },
      [](W& w) { w.Raw("[1]"); },
      [](W& w) { w.Value(plugin::RowValue(false)); },
  };
  plugin::DataType rows;
  W w(rows);
  // Row number first holds kind i, then i+1, then i again, so each kind is followed by its
  // neighbour and comes after it too. The remainder wraps the last kind round to the first.
  for (std::size_t first = 0; first < std::size(kinds); ++first) {
    w.BeginRow();
    w.Key("a");
    kinds[first](w);
    // Stands between two plain Key calls, so both ways of writing a key are tried after a value.
    w.EncodedKey(W::EncodeKey("b"));
    kinds[(first + 1) % std::size(kinds)](w);
    w.Key("c");
    kinds[first](w);
    w.EndRow();
  }
  auto parsed = nlohmann::json::parse(rows.Json());  // throws on a missing comma
  ASSERT_EQ(parsed.size(), std::size(kinds));
  // The three keys differ, so a member that was lost or merged would make the object smaller than
  // 3.
  for (const auto& row : parsed) EXPECT_EQ(row.size(), 3u) << row.dump();
}

TEST(RowJsonWriter, MapRowsComeOutInByteOrder) {
  plugin::DataType rows;
  rows.Append({{"b", std::int64_t{1}}, {"a", std::string("x")}});
  // The expected order follows the first bytes: B is 0x42, _ is 0x5F, a is 0x61 and é starts with
  // 0xC3. The upper-case letter therefore comes first and the accented one last.
  rows.Append({{"é", true}, {"_", 1.0}, {"B", std::monostate{}}, {"a", false}});
  EXPECT_EQ(rows.Json(), R"([{"a":"x","b":1},{"B":null,"_":1,"a":false,"é":true}])");
}

TEST(RowLayout, SortsOnceKeepsTheLastOfRepeatedNamesAndSkips) {
  struct Case {
    std::vector<std::string> names;
    // Marks the columns to leave out by position. The cases with an empty list show that it means
    // nothing is skipped.
    std::vector<bool> skip;
    std::vector<std::size_t> columns;
    std::vector<std::string> keys;
  };
  // In x, id, x the two columns named x are 0 and 2; the later one wins, and sorting puts id
  // first, which gives columns 1 and 2.
  const Case cases[] = {
      {{"b", "a", "c"}, {}, {1, 0, 2}, {R"("a":)", R"("b":)", R"("c":)"}},
      {{"x", "id", "x"}, {}, {1, 2}, {R"("id":)", R"("x":)"}},
      {{"bin", "id", "z"}, {true, false, false}, {1, 2}, {R"("id":)", R"("z":)"}},
      // A skipped column does not hide an earlier one of the same name.
      {{"v", "v"}, {false, true}, {0}, {R"("v":)"}},
      {{"é", "Z", "a<"}, {}, {1, 2, 0}, {R"("Z":)", R"("a\u003c":)", R"("é":)"}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    plugin::RowLayout layout(c.names, c.skip);
    std::vector<std::size_t> columns;
    std::vector<std::string> keys;
    // Each entry pairs a position in the given names with its key, already quoted, escaped and
    // closed by a colon, so a row can be written without sorting or encoding again.
    for (const auto& e : layout.Entries()) {
      columns.push_back(e.column);
      keys.push_back(e.encodedKey);
    }
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(MarshalResponse, RefusesWhatCannotBeWritten) {
  // A page of one date-time: the last hour of year 9999 at UTC, shown at `offsetSeconds`.
  auto page = [](int offsetSeconds) {
    plugin::GetRowsResponse out;
    plugin::RowJsonWriter w(out.Rows);
    w.BeginRow();
    w.Key("d");
    // 23:00 plus 3600 seconds is midnight on 1 January 10000, past the four-digit year the text
    // form allows. With offset 0 the same instant stays in 9999 and is written.
    w.DateTime(At(9999, 12, 31, 23), 0, offsetSeconds);
    w.EndRow();
    return out;
  };
  // One hour east it is year 10000.
  const plugin::GetRowsResponse late = page(3600);
  // The list knows of the failure as soon as the value is written, before anything is marshalled.
  EXPECT_TRUE(late.Rows.Failed());
  auto text = plugin::MarshalResponse(late);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(),
            "json: error calling MarshalJSON for type plugin_client.DataType: "
            "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(plugin::MarshalResponse(page(0)).value(),
            R"({"rows":[{"d":"9999-12-31T23:00:00Z"}],"total":0})");

  // A plain aggregate row keeps no NaN: the response cannot be written.
  const plugin::Row withNaN = {{"a", 1.0}, {"b", std::nan("")}};
  plugin::GetAggregateResponse aggregate;
  // The rows of an aggregate response are in the plain form, which is why the same map fails here
  // and is accepted by the ordinary list further down.
  aggregate.Rows.Append(withNaN);
  auto agg = plugin::MarshalResponse(aggregate);
  ASSERT_FALSE(agg);
  EXPECT_EQ(agg.error().Text(), "json: unsupported value: NaN");
  // The same row in a DataType becomes null in that place only.
  plugin::DataType rows;
  rows.Append(withNaN);
  EXPECT_EQ(rows.Json(), R"([{"a":1,"b":null}])");
}

// A list of plain rows is the rows' maps in JSON, byte for byte: whether written from the maps,
// or value by value through the writer with the keys a RowLayout gives, and once moved to a
// temporary file. A value a map cannot carry fails the list with the JSON writer's own words.
TEST(PlainRows, AreTheBytesOfTheirMapsAndFailAsTheMapsFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<plugin::Row> rows = {
      {{"b", std::int64_t{-9}}, {"a", std::string("x\"<\u2028>\x01")}, {"Z", true}},
      {{"b", 1e21},
       {"a", std::monostate{}},
       {"Z", plugin::DateTime{At(2024, 2, 29, 1), 5000, 3600}},
       {"\xc3\xa4", 0.1}},
      {{"b", -0.0}, {"a", std::string()}, {"Z", false}},
  };
  auto asMaps = [](const std::vector<plugin::Row>& list) {
    // The optional gives the maps the same nullable shape as a DataType, and MarshalChecked
    // returns an error to compare with when a value cannot be written.
    return json::MarshalChecked(std::optional<std::vector<plugin::Row>>(list));
  };
  plugin::DataType fromMaps = plugin::DataType::PlainRows();
  EXPECT_TRUE(fromMaps.IsNull());
  EXPECT_EQ(json::Marshal(fromMaps), "null");
  for (const plugin::Row& row : rows) fromMaps.Append(row);
  // Stops before the dereference below if the maps themselves could not be written.
  ASSERT_TRUE(asMaps(rows));
  EXPECT_EQ(json::Marshal(fromMaps), *asMaps(rows));

  // Value by value, the way the aggregate reads a result, with a small spill threshold.
  char folder[] = "/tmp/dv-plain-rows-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so folder has to be a writable array and
  // holds the real path only after this call.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  plugin::DataType spilled = plugin::DataType::PlainRows();
  // 64 bytes is far less than the 150 rows written below, so the move to the file happens early
  // and most rows are added after it.
  spilled.SpillPast(64, folder);
  for (int copy = 0; copy < 50; ++copy) {
    for (const plugin::Row& row : rows) {
      std::vector<std::string> names;
      for (const auto& [name, value] : row) names.insert(names.begin(), name);  // reversed
      plugin::RowLayout layout(names);
      // A new writer for each row on the same list: the commas between rows must come out right
      // across writers, and across the move to the file as well.
      plugin::RowJsonWriter w(spilled);
      w.BeginRow();
      for (const auto& entry : layout.Entries()) {
        w.EncodedKey(entry.encodedKey);
        // An entry's column is a position in names, not in the map, so the value is found by way
        // of the name.
        w.Value(row.at(names[entry.column]));
      }
      w.EndRow();
    }
  }
  EXPECT_GT(spilled.SpilledBytes(), 0u);
  std::vector<plugin::Row> many;
  for (int copy = 0; copy < 50; ++copy) many.insert(many.end(), rows.begin(), rows.end());
  EXPECT_EQ(json::Marshal(spilled), *asMaps(many));
  EXPECT_EQ(spilled.MarshalFailure(), "");
  ::rmdir(folder);

  struct Failing {
    const char* name;
    plugin::RowValue value;
  };
  // The year is checked after the shift: midnight on 1 January of year 0, moved back by 3600
  // seconds, falls in year -1, although year 0 itself is allowed.
  const Failing failing[] = {
      {"NaN", std::nan("")},
      {"+inf", inf},
      {"-inf", -inf},
      {"year 10000", plugin::DateTime{At(9999, 12, 31, 23), 0, 3600}},
      {"year -1", plugin::DateTime{At(0, 1, 1, 0), 0, -3600}},
  };
  for (const Failing& f : failing) {
    // The failing value after a good row and before another.
    const std::vector<plugin::Row> list = {{{"v", 1.0}}, {{"v", f.value}}, {{"v", std::nan("")}}};
    // The last row holds NaN in every list, so for the other values the text must be that of the
    // first failure and a later one must not replace it.
    auto maps = asMaps(list);
    ASSERT_FALSE(maps) << f.name;
    plugin::GetAggregateResponse response;
    for (const plugin::Row& row : list) response.Rows.Append(row);
    EXPECT_TRUE(response.Rows.Failed()) << f.name;
    EXPECT_EQ(response.Rows.MarshalFailure(), maps.error().Text()) << f.name;
    auto marshalled = plugin::MarshalResponse(response);
    ASSERT_FALSE(marshalled) << f.name;
    EXPECT_EQ(marshalled.error().Text(), maps.error().Text()) << f.name;
    // An ordinary row list writes the float as null and fails only for the date-time.
    plugin::DataType ordinary;
    for (const plugin::Row& row : list) ordinary.Append(row);
    EXPECT_EQ(ordinary.Failed(), std::holds_alternative<plugin::DateTime>(f.value)) << f.name;
  }

  // The form stays through SetNull, SetEmpty and copies.
  plugin::DataType kept = plugin::DataType::PlainRows();
  // Neither call may turn the list back into an ordinary one. The NaN added to the copy shows
  // this, since only the plain form fails on it.
  kept.SetEmpty();
  EXPECT_EQ(kept.Json(), "[]");
  kept.SetNull();
  plugin::DataType copy = kept;
  copy.Append({{"v", std::nan("")}});
  EXPECT_TRUE(copy.IsPlainRows());
  EXPECT_EQ(copy.MarshalFailure(), "json: unsupported value: NaN");
}

TEST(DataType, IsReadBackInTheWireForm) {
  struct Case {
    std::string body;
    std::string want;  // "" for a refused body
  };
  // Reading rebuilds the text in the wire form instead of keeping the bytes: 1.50 becomes 1.5,
  // keys are sorted inside nested objects too, and < is escaped. A total that is absent reads as
  // 0. Rows must be a list of objects, so a number as an element or an object in place of the list
  // is refused.
  const Case cases[] = {
      {R"({"rows":[{"b":1,"a":"x<"}],"total":1})", R"({"rows":[{"a":"x\u003c","b":1}],"total":1})"},
      {R"({"rows":null,"total":3})", R"({"rows":null,"total":3})"},
      {R"({"rows":[],"total":0})", R"({"rows":[],"total":0})"},
      {R"({"rows":[{"f":1.50,"n":null,"t":true,"o":{"z":1,"a":[2]}}]})",
       R"({"rows":[{"f":1.5,"n":null,"o":{"a":[2],"z":1},"t":true}],"total":0})"},
      {R"({"rows":[1]})", ""},
      {R"({"rows":{}})", ""},
  };
  for (const auto& c : cases) {
    plugin::GetRowsResponse page;
    core::Error err = json::Unmarshal(c.body, page);
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.body;
    } else {
      ASSERT_FALSE(err) << c.body << ": " << err.Text();
      EXPECT_EQ(json::Marshal(page), c.want);
    }
  }
}

}  // namespace
