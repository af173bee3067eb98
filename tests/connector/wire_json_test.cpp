// Row values written straight from their wire text must be the very bytes the decoding path
// writes: checked on a table of edge texts and on many generated ones, for every type the
// shortcut handles. A text the shortcut declines is decoded as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <variant>

#include "connector/row_reader.h"
#include "connector/wire_json.h"
#include "plugin/rows.h"
#include "vertica/types.h"

namespace {

using connector::WireForm;

// The JSON the decoding path writes for `text`, or "decode error".
std::string Decoded(std::uint32_t oid, std::string_view text) {
  auto value = vertica::types::DecodeText(oid, text, std::chrono::seconds(0));
  if (!value) return "decode error";
  plugin::DataType rows = plugin::DataType::EmptyList();
  plugin::RowJsonWriter out(rows);
  out.BeginRow();
  out.EncodedKey("\"v\":");
  connector::WriteDecodedValue(out, *value);
  out.EndRow();
  std::string json = rows.Elements();
  return json.substr(5, json.size() - 6);  // the value between {"v": and }
}

// The shortcut's JSON, or "" when it declines the text.
std::string Direct(WireForm form, std::string_view text) {
  char buf[connector::kWireJsonMax];
  return std::string(buf, connector::WireJson(form, text, buf));
}

struct TypeCase {
  const char* type;
  std::uint32_t oid;
  WireForm form;
};
const TypeCase kTypes[] = {
    {"BOOL", vertica::types::oid::kBool, WireForm::kBool},
    {"INT", vertica::types::oid::kInt, WireForm::kInt},
    {"FLOAT", vertica::types::oid::kFloat, WireForm::kDecimal},
    {"NUMERIC", vertica::types::oid::kNumeric, WireForm::kDecimal},
    {"DATE", vertica::types::oid::kDate, WireForm::kDate},
    {"TIMESTAMPTZ", vertica::types::oid::kTimestampTz, WireForm::kTimestampTz},
};

// Every text the shortcut takes gives the decoder's bytes; returns how many it took.
int ExpectSameAsDecoded(const TypeCase& t, const std::vector<std::string>& texts) {
  int taken = 0;
  for (const std::string& text : texts) {
    std::string direct = Direct(t.form, text);
    if (direct.empty()) continue;
    ++taken;
    EXPECT_EQ(direct, Decoded(t.oid, text)) << t.type << " text \"" << text << "\"";
  }
  return taken;
}

TEST(WireJson, FormsOfTheTypes) {
  for (const TypeCase& t : kTypes) EXPECT_EQ(connector::WireFormOf(t.type), t.form) << t.type;
  // TIMESTAMP is shown at the connection's offset, which its text does not carry.
  for (const char* other : {"TIMESTAMP", "TIME", "TIMETZ", "VARCHAR", "INTERVAL DAY TO SECOND"}) {
    EXPECT_EQ(connector::WireFormOf(other), WireForm::kNone) << other;
  }
}

TEST(WireJson, EdgeTextsAreWrittenAsDecodedOrDeclined) {
  struct Case {
    WireForm form;
    const char* text;
    const char* json;  // the expected JSON; "" = declined (decoded instead)
  };
  const Case cases[] = {
      {WireForm::kBool, "t", "true"},
      {WireForm::kBool, "f", "false"},
      {WireForm::kBool, "1", "true"},
      {WireForm::kBool, "", "false"},
      {WireForm::kInt, "0", "0"},
      {WireForm::kInt, "-42", "-42"},
      {WireForm::kInt, "999999999999999999", "999999999999999999"},
      {WireForm::kInt, "9223372036854775807", ""},  // 19 digits: decoded
      {WireForm::kInt, "-0", ""},
      {WireForm::kInt, "007", ""},
      {WireForm::kInt, "+5", ""},
      {WireForm::kInt, "1.5", ""},
      {WireForm::kInt, "", ""},
      {WireForm::kDecimal, "1234.50", "1234.5"},
      {WireForm::kDecimal, "-0.50", "-0.5"},
      {WireForm::kDecimal, "100", "100"},
      {WireForm::kDecimal, "100.00", "100"},
      {WireForm::kDecimal, "0.00", "0"},
      {WireForm::kDecimal, "000.000001", "0.000001"},
      {WireForm::kDecimal, "0.0000001", ""},  // below 1e-6: exponent form, decoded
      {WireForm::kDecimal, "-0.00", ""},      // a negative zero keeps its sign
      {WireForm::kDecimal, "0.123456789012345", "0.123456789012345"},
      {WireForm::kDecimal, "0.1234567890123456", ""},  // 16 digits
      {WireForm::kDecimal, "123456789012345000", "123456789012345000"},
      {WireForm::kDecimal, "100000000000000000000", "100000000000000000000"},  // 1e20
      {WireForm::kDecimal, "1000000000000000000000", ""},  // 1e21: exponent form, decoded
      {WireForm::kDecimal, "1e5", ""},
      {WireForm::kDecimal, "NaN", ""},
      {WireForm::kDecimal, "Infinity", ""},
      {WireForm::kDecimal, ".5", ""},
      {WireForm::kDecimal, "5.", ""},
      {WireForm::kDecimal, "+5", ""},
      {WireForm::kDate, "2024-05-01", "\"2024-05-01T00:00:00Z\""},
      {WireForm::kDate, "0000-01-01", "\"0000-01-01T00:00:00Z\""},
      {WireForm::kDate, "2024-02-29", "\"2024-02-29T00:00:00Z\""},
      {WireForm::kDate, "2023-02-29", ""},
      {WireForm::kDate, "0044-03-15 BC", ""},
      {WireForm::kDate, "12024-05-01", ""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:30+03", "\"2024-05-01T10:20:30+03:00\""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:30.120+05:30", "\"2024-05-01T10:20:30.12+05:30\""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:30.000000-00", "\"2024-05-01T10:20:30Z\""},
      {WireForm::kTimestampTz, "2024-05-01 23:59:59.999999-11", "\"2024-05-01T23:59:59.999999-11:00\""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:30.1234567+00", ""},  // finer than microseconds
      {WireForm::kTimestampTz, "2024-05-01 24:00:00+00", ""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:60+00", ""},
      {WireForm::kTimestampTz, "2024-05-01 10:20:30+05:53:28", ""},  // offset with seconds
      {WireForm::kTimestampTz, "2024-05-01 10:20:30+0530", ""},
      {WireForm::kTimestampTz, "0044-03-15 10:20:30+00 BC", ""},
      {WireForm::kTimestampTz, "infinity", ""},
      {WireForm::kTimestampTz, "2024-05-01 10:20+00", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Direct(c.form, c.text), c.json) << "text \"" << c.text << "\"";
  }
  // Whatever the shortcut writes, the decoding path writes too.
  for (const TypeCase& t : kTypes) {
    std::vector<std::string> texts;
    for (const Case& c : cases) {
      if (c.form == t.form) texts.emplace_back(c.text);
    }
    ExpectSameAsDecoded(t, texts);
  }
}

TEST(WireJson, GeneratedTextsAreWrittenAsDecoded) {
  std::mt19937_64 rng(20240501);
  auto pick = [&rng](long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(rng);
  };
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + pick(0, 9)));
    return s;
  };
  auto two = [](long long v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02lld", v);
    return std::string(b);
  };
  constexpr int kEach = 20000;
  std::vector<std::string> ints, decimals, dates, stamps;
  for (int i = 0; i < kEach; ++i) {
    ints.push_back(std::to_string(static_cast<std::int64_t>(rng()) >> pick(0, 63)));
    // Decimals: a random digit string with the point anywhere, and the texts of random
    // floats at 15 and 17 digits and of NUMERIC(12,2)-like values.
    std::string d = digits(static_cast<int>(pick(1, 18)));
    std::size_t at = static_cast<std::size_t>(pick(0, static_cast<long long>(d.size())));
    if (at > 0 && at < d.size()) d.insert(at, ".");
    if (pick(0, 1)) d.insert(0, "-");
    decimals.push_back(d);
    char b[64];
    double f = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(pick(-80, 40)) - 53);
    std::snprintf(b, sizeof b, "%.15g", pick(0, 1) ? f : -f);
    decimals.emplace_back(b);
    std::snprintf(b, sizeof b, "%.17g", f);
    decimals.emplace_back(b);
    std::snprintf(b, sizeof b, "%.2f", static_cast<double>(pick(-99999999999, 99999999999)) / 100);
    decimals.emplace_back(b);
    std::string date = two(pick(0, 99)) + two(pick(0, 99)) + "-" + two(pick(1, 12)) + "-" +
                       two(pick(1, 31));
    dates.push_back(date);
    std::string stamp = date + " " + two(pick(0, 23)) + ":" + two(pick(0, 59)) + ":" +
                        two(pick(0, 59));
    if (long long n = pick(0, 7)) stamp += "." + digits(static_cast<int>(n));
    stamp += pick(0, 1) ? "+" : "-";
    stamp += two(pick(0, 14));
    if (pick(0, 1)) stamp += ":" + two(pick(0, 1) ? 0 : pick(0, 59));
    stamps.push_back(stamp);
  }
  // Most of each kind go the short way, so the comparison is not empty.
  EXPECT_GT(ExpectSameAsDecoded(kTypes[1], ints), kEach * 9 / 10);
  EXPECT_GT(ExpectSameAsDecoded(kTypes[2], decimals), kEach);
  EXPECT_GT(ExpectSameAsDecoded(kTypes[3], decimals), kEach);
  EXPECT_GT(ExpectSameAsDecoded(kTypes[4], dates), kEach * 9 / 10);
  EXPECT_GT(ExpectSameAsDecoded(kTypes[5], stamps), kEach * 7 / 10);
}

}  // namespace
