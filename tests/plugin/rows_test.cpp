#include <gtest/gtest.h>

#include "plugin/rows.h"

namespace {

TEST(RowJsonWriter, WritesRowsBackToBack) {
  plugin::DataType rows;
  EXPECT_EQ(rows.Json(), "null");
  plugin::RowJsonWriter w(rows);
  EXPECT_EQ(rows.Json(), "[]");
  w.BeginRow();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.Double(std::nan(""));
  w.EndRow();
  w.BeginRow();
  w.EndRow();
  EXPECT_EQ(rows.Json(), R"([{"a":1,"b":null},{}])");
  EXPECT_EQ(rows.Size(), 2u);
}

}  // namespace
