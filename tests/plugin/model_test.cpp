#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/descriptor.h"
#include "plugin/model.h"

namespace {

using plugin::ColumnInfo;
using plugin::ColumnType;
using plugin::FieldValue;

// ---- writing: the exact bytes of every response record ----

template <class T>
std::string Bytes(const T& record) {
  auto text = plugin::MarshalResponse(record);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text ? *text : std::string();
}

plugin::DataType OneRow(plugin::Row row) {
  plugin::DataType d = plugin::DataType::EmptyList();
  d.Append(row);
  return d;
}

TEST(WireRecords, ResponsesAreWrittenWithTheirExactKeysOrderAndNulls) {
  plugin::GetColumnsResponse columns;
  columns.Columns = std::vector<ColumnInfo>{{"id", "id", "INT", ColumnType::ColumnTypeNumber}};

  plugin::GetRowsResponse emptyPage;
  emptyPage.Total = 42;
  plugin::GetRowsResponse page;
  page.Rows = OneRow({{"b", std::int64_t{1}}, {"a", std::string("x")}});
  page.Total = 1;

  plugin::DataChunk errorChunk;
  errorChunk.Error = "bad credentials or connect timeout";
  plugin::DataChunk lastChunk;
  lastChunk.Data = plugin::DataType::EmptyList();
  lastChunk.Complete = true;

  plugin::TableListResponse tables;
  tables.Table = std::vector<plugin::TableListResponseTable>{
      {"t", "public",
       std::vector<plugin::TableListResponseTableColumn>{
           {"d", "TIMESTAMP", ColumnType::ColumnTypeDate}}},
      {"v", "s", std::nullopt}};
  tables.Count = 2;

  plugin::GetAggregateResponse aggregate;
  aggregate.Rows = std::vector<plugin::Row>{{{"sum", 2.5}, {"name", std::monostate{}}}};

  plugin::DatasetListResponse datasets;
  datasets.Rows = std::vector<plugin::ResultDatasetList>{{"1", "n", std::nullopt}};

  plugin::DatasetTableResponse datasetTable;
  datasetTable.Columns = std::vector<plugin::TableColumn>{{"k", std::nullopt}};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"get-columns", Bytes(columns),
       R"({"columns":[{"Name":"id","Path":"id","Type":"INT","BaseType":1}],"progress_type":null})"},
      {"get-columns never filled", Bytes(plugin::GetColumnsResponse{}),
       R"({"columns":null,"progress_type":null})"},
      {"get-dsn", Bytes(plugin::GetDSNResponse{"vertica://:@:/"}), R"({"DSN":"vertica://:@:/"})"},
      {"get-rows empty page", Bytes(emptyPage), R"({"rows":null,"total":42})"},
      {"get-rows keys in byte order", Bytes(page), R"({"rows":[{"a":"x","b":1}],"total":1})"},
      {"error chunk", Bytes(errorChunk),
       R"({"data":null,"progress":0,"total":0,"complete":false,"error":"bad credentials or connect timeout"})"},
      {"final empty chunk", Bytes(lastChunk),
       R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"},
      {"table-list", Bytes(tables),
       R"({"rows":[{"name":"t","scheme":"public","columns":[{"name":"d","type":"TIMESTAMP","base_type":2}]},{"name":"v","scheme":"s","columns":null}],"total":2})"},
      {"table-list empty", Bytes(plugin::TableListResponse{std::vector<plugin::TableListResponseTable>{}, 0}),
       R"({"rows":[],"total":0})"},
      {"aggregate", Bytes(aggregate), R"({"rows":[{"name":null,"sum":2.5}]})"},
      {"count-aggregate", Bytes(plugin::CountAggregateResponse{7}), R"({"total":7})"},
      {"dataset-list", Bytes(datasets), R"({"rows":[{"id":"1","name":"n","next":null}],"total":0})"},
      {"dataset-table", Bytes(datasetTable),
       R"({"columns":[{"key":"k","labels":null}],"rows":null,"total":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireRecords, ColumnTypeTextForm) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "string"}, {1, "int"}, {2, "timestamp"}, {3, "bool"}, {7, "string"}, {-1, "string"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(plugin::ToString(static_cast<ColumnType>(value)), text) << value;
  }
}

TEST(WireRecords, FieldLookupIsExactAndFirstWins) {
  plugin::List<FieldValue> fields = std::vector<FieldValue>{
      {"Host", "upper", std::nullopt}, {"host", "first", std::nullopt}, {"host", "second", std::nullopt}};
  EXPECT_EQ(plugin::FieldByName(fields, "host"), "first");
  EXPECT_EQ(plugin::FieldByName(fields, "HOST"), "");
  EXPECT_EQ(plugin::FieldByName(fields, "port"), "");
  EXPECT_EQ(plugin::FieldByName(std::nullopt, "host"), "");
}

TEST(Descriptor, HostFieldIsWrittenByteForByte) {
  auto info = plugin::VerticaInfo("2.8.2");
  ASSERT_TRUE(info.ConnectFields && !info.ConnectFields->empty());
  EXPECT_EQ(json::Marshal(info.ConnectFields->front()),
            R"({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":[{"region":"ru","value":"Допустимы любые символы, кроме пробела."},{"region":"en","value":"Any symbols are allowed, except space."}],"string_format_parameters":null,"type":"string","name":"host","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""},{"type":"forbidden_whitespace","value":""}],"keep_secure":false})");
}

}  // namespace
