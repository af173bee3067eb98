/*
 * Checks the text formatter by comparing the strings it returns with literal expected text. Most
 * tests build a table of labelled results and hand it to one helper, which compares every row, so
 * a failing row doesn't hide the later ones. The last test instead works on a stored operand,
 * looking at its lifetime and at how it renders later. The tests share no state and can run in any
 * order.
 */
#include "textfmt/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using textfmt::Sprintf;

// One table row. Both strings are complete before any comparison starts, because the formatter
// calls run while the braced list is being built; an exception in one row would therefore end the
// test with no row compared.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// Uses EXPECT rather than ASSERT so that the loop goes on after a mismatch, and prints the label,
// since every row fails at this same source line.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A type the formatter can only render through its String() member: port 5433 on host "db" must
// come out as "db:5433", and %q must quote that same text.
struct Endpoint {
  std::string host;
  int port;
  std::string String() const { return host + ":" + std::to_string(port); }
};

// The value is 2 rather than 0 so that the expected "2" can't come from a zero default.
enum class Color { kRed = 2 };

// Width includes the sign, so -42 in %05d gets two zeros after the minus: "-0042". The 8-bit case
// guards against printing a byte as a character: uint8_t 200 is a number, while a plain char such
// as 'x' is text. %c encodes its code point as UTF-8, so 0x4e16 becomes the three bytes e4 b8 96.
TEST(SprintfTest, Integers) {
  ExpectAll({
      {"plain", Sprintf("%d", 42), "42"},
      {"negative", Sprintf("%d", -7), "-7"},
      {"v of int", Sprintf("%v", 42u), "42"},
      {"s of int is lenient", Sprintf("%s", 3), "3"},
      {"zero pad keeps sign first", Sprintf("%05d", -42), "-0042"},
      {"two-digit", Sprintf("%02d", 7), "07"},
      {"plus", Sprintf("%+d", 5), "+5"},
      {"width", Sprintf("%3d|", 7), "  7|"},
      {"left", Sprintf("%-3d|", 7), "7  |"},
      {"star width", Sprintf("%*d", 5, 42), "   42"},
      {"precision", Sprintf("%.3d", 7), "007"},
      {"hex", Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {"octal and binary", Sprintf("%o %b %O", 8, 5, 8), "10 101 0o10"},
      {"uint64 max", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"int64 min", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"uint8 is a number", Sprintf("%v", static_cast<std::uint8_t>(200)), "200"},
      {"enum as number", Sprintf("%v", Color::kRed), "2"},
      {"rune", Sprintf("%c%c", 65, 0x4e16), "A\xe4\xb8\x96"},
      {"quoted rune", Sprintf("%q", 'x'), "'x'"},
  });
}

// The %v rows pin both edges of plain notation: 123456 and 0.0001 stay plain, while 1e6 and
// 0.00001 switch to an exponent of at least two digits. The float row must give "0.1", not the
// longer digits that appear once 0.1f is widened to double.
TEST(SprintfTest, Floats) {
  ExpectAll({
      {"fraction", Sprintf("%v", 1.5), "1.5"},
      {"whole float", Sprintf("%v", 3.0), "3"},
      {"below a million", Sprintf("%v", 123456.0), "123456"},
      {"a million", Sprintf("%v", 1e6), "1e+06"},
      {"many digits", Sprintf("%v", 1234567.0), "1.234567e+06"},
      {"small", Sprintf("%v", 0.0001), "0.0001"},
      {"smaller", Sprintf("%v", 0.00001), "1e-05"},
      {"float32 shortest", Sprintf("%v", 0.1f), "0.1"},
      {"negative", Sprintf("%v", -2.25), "-2.25"},
      {"fixed", Sprintf("%.2f", 3.14159), "3.14"},
      {"fixed default", Sprintf("%f", 1.5), "1.500000"},
      {"exponent", Sprintf("%e", 1234.5678), "1.234568e+03"},
      {"g", Sprintf("%g", 1e8), "1e+08"},
      {"width", Sprintf("%6.2f", 3.14159), "  3.14"},
      {"zero pad", Sprintf("%07.2f", -3.14159), "-003.14"},
      {"infinities",
       Sprintf("%v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()),
       "+Inf -Inf"},
      {"nan", Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {"d of float is flagged", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

// Width and precision count characters, not bytes: the two-byte \xc3\xa9 gets two blanks in %3s,
// and %.2s of the accented word keeps three bytes. Expected values in raw strings hold literal
// backslashes, so \x01 there is four visible characters. U+2028 is valid UTF-8 but still escaped,
// unlike the Cyrillic letters, which stay as they are.
TEST(SprintfTest, TextAndQuoting) {
  ExpectAll({
      {"string", Sprintf("%s|%v", std::string("abc"), std::string_view("de")), "abc|de"},
      {"c string", Sprintf("%s", "lit"), "lit"},
      {"null c string", Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {"char", Sprintf("%v%s", 'a', 'b'), "ab"},
      {"right aligned", Sprintf("%5s|", "ab"), "   ab|"},
      {"left aligned", Sprintf("%-5s|", "ab"), "ab   |"},
      {"width counts characters", Sprintf("%3s|", "\xc3\xa9"), "  \xc3\xa9|"},
      {"precision cuts characters", Sprintf("%.2s", "h\xc3\xa9llo"), "h\xc3\xa9"},
      {"hex bytes", Sprintf("%x", "hi"), "6869"},
      {"quote plain", Sprintf("%q", "abc"), "\"abc\""},
      {"quote escapes", Sprintf("%q", "a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")"},
      {"quote control", Sprintf("%q", "\x01\x7f"), R"("\x01\x7f")"},
      {"quote keeps printable non-ascii", Sprintf("%q", "\xd0\xbf\xd1\x80\xd0\xb8"),
       "\"\xd0\xbf\xd1\x80\xd0\xb8\""},
      {"quote invalid utf-8", Sprintf("%q", "a\xff"), R"("a\xff")"},
      {"quote line separator", Sprintf("%q", "\xe2\x80\xa8"), R"("\u2028")"},
      {"bool", Sprintf("%v %t", true, false), "true false"},
      {"nullptr", Sprintf("%v", nullptr), "<nil>"},
      {"String member", Sprintf("to %v", Endpoint{"db", 5433}), "to db:5433"},
      {"quoted String member", Sprintf("%q", Endpoint{"db", 1}), "\"db:1\""},
      {"optional empty", Sprintf("%v", std::optional<int>{}), "<nil>"},
      {"optional value", Sprintf("%v", std::optional<int>{3}), "3"},
      {"vector", Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {"vector of strings", Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {"map", Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {"empty vector", Sprintf("%v", std::vector<int>{}), "[]"},
  });
}

// Durations of different units must render alike: 2h + 3min + 4500ms is added up in milliseconds,
// 7384500, and splits back into "2h3m4.5s". %d gives the count in nanoseconds whatever the unit,
// so 1s is 1000000000 and not 1.
TEST(SprintfTest, ErrorsAndDurations) {
  const core::Error inner = core::Error::New("connection refused");
  // The outer message comes first in the text, then a colon and the inner error.
  const core::Error err = core::Error::Wrap(inner, "cmd startHttpServer Start failed");
  ExpectAll({
      {"error v", Sprintf("%v", err), "cmd startHttpServer Start failed: connection refused"},
      {"error +v", Sprintf("%+v", inner), "connection refused"},
      {"error s", Sprintf("%s", inner), "connection refused"},
      {"error q", Sprintf("%q", inner), "\"connection refused\""},
      {"no error", Sprintf("%v", core::Error()), "<nil>"},
      {"retry second", Sprintf("Retrying in %s\n", std::chrono::seconds(1)), "Retrying in 1s\n"},
      {"fifteen seconds", Sprintf("%s", 15s), "15s"},
      {"one minute", Sprintf("%s", 60s), "1m0s"},
      {"hours", Sprintf("%v", 2h + 3min + 4500ms), "2h3m4.5s"},
      {"fraction of a second", Sprintf("%v", 1500ms), "1.5s"},
      {"milliseconds", Sprintf("%v", 1500us), "1.5ms"},
      {"microseconds", Sprintf("%v", 1500ns), "1.5\xc2\xb5s"},
      {"nanoseconds", Sprintf("%v", 7ns), "7ns"},
      {"zero", Sprintf("%v", 0s), "0s"},
      {"negative", Sprintf("%v", -2s), "-2s"},
      {"d of duration", Sprintf("%d", 1s), "1000000000"},
  });
}

// A bad format never throws here; the mistake is written into the result. With %*d the star takes
// "w" as its width and reports it, and the verb still goes on to format the 1.
TEST(SprintfTest, FormatMistakesShowInTheText) {
  ExpectAll({
      {"percent", Sprintf("100%%"), "100%"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("a", 1, "x"), "a%!(EXTRA int64=1, string=x)"},
      {"extra nil", Sprintf("", nullptr), "%!(EXTRA <nil>)"},
      {"bad verb", Sprintf("%d", "x"), "%!d(string=x)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
      {"bad width", Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
  });
}

// Sprint puts a blank between two neighbours only when neither is a string: in "a", 1, 2, "b" that
// is just between 1 and 2. Sprintln separates all operands and adds a newline.
TEST(SprintTest, JoinsLikeTheLogger) {
  ExpectAll({
      {"blank only between non-strings", textfmt::Sprint("a", 1, 2, "b"), "a1 2b"},
      {"numbers", textfmt::Sprint(1, 2.5), "1 2.5"},
      {"strings", textfmt::Sprint("a", "b"), "ab"},
      {"error beside string", textfmt::Sprint("failed:", core::Error::New("x")), "failed:x"},
      {"nothing", textfmt::Sprint(), ""},
      {"ln joins all", textfmt::Sprintln("a", "b", 1), "a b 1\n"},
  });
}

TEST(ValueTest, KeepsItsOwnCopy) {
  // Declared outside the block so that it outlives the string it is made from.
  textfmt::Value v;
  {
    std::string temporary = "request done";
    v = textfmt::Value(temporary);
    // Changes the source before it is destroyed, so a value that merely pointed at it would show
    // the wrong text. The new text is shorter than the old and fits the existing buffer.
    temporary.assign("overwritten");
  }
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(v.AsString(), nullptr);
  EXPECT_EQ(*v.AsString(), "request done");
  EXPECT_EQ(textfmt::Sprintf("[%v]", v), "[request done]");

  EXPECT_EQ(textfmt::Value().Text(), "<nil>");
  EXPECT_EQ(textfmt::Value(std::uint64_t{17}).Text(), "17");
  // A number has a text form but isn't a string, so callers must check for null.
  EXPECT_EQ(textfmt::Value(std::uint64_t{17}).AsString(), nullptr);
  EXPECT_EQ(textfmt::Value(core::Error::New("boom")).Text(), "boom");
  EXPECT_EQ(textfmt::Value(Endpoint{"h", 1}).Text(), "h:1");
  EXPECT_EQ(textfmt::Value(250ms).Text(), "250ms");
  // A value renders the same as the operand it was made from.
  EXPECT_EQ(textfmt::Sprintf("%05.1f", textfmt::Value(2.25)), textfmt::Sprintf("%05.1f", 2.25));
}

}  // namespace
