/*
 * Pins the JSON form of the plugin's records in both directions. Responses are filled by hand,
 * marshalled and compared as whole strings, so key names, key order and the difference between
 * null and [] all count. The descriptor built by VerticaInfo is held to its exact text in the same
 * way. Request bodies then go through json::Unmarshal, and the tests look at the bound fields or
 * at the error it returns. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
  // A failure is recorded with EXPECT because ASSERT macros cannot be used in a function that
  // returns a value. The empty string returned then also fails the caller's comparison, since no
  // expected text is empty.
  auto text = plugin::MarshalResponse(record);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text ? *text : std::string();
}

// Starts from EmptyList and lets Append encode the map, so the record under test gets a list with
// exactly one row.
plugin::DataType OneRow(plugin::Row row) {
  plugin::DataType d = plugin::DataType::EmptyList();
  d.Append(row);
  return d;
}

// An optional list that was never set is written as null, while one that is set but empty is
// written as []. Clients can tell the two apart, so the table has cases of both kinds.
TEST(WireRecords, ResponsesAreWrittenWithTheirExactKeysOrderAndNulls) {
  plugin::GetColumnsResponse columns;
  // The column type goes out as its number, here 1, and this record's inner keys are capitalised
  // (Name, Path, Type, BaseType), unlike the lower-case ones of the table list below.
  columns.Columns = std::vector<ColumnInfo>{{"id", "id", "INT", ColumnType::ColumnTypeNumber}};

  // Rows is left untouched on purpose: a new response holds a null list, and Total is written next
  // to it all the same.
  plugin::GetRowsResponse emptyPage;
  emptyPage.Total = 42;
  plugin::GetRowsResponse page;
  // The keys are given as b, a and expected as a, b, so the order in the text comes from the key
  // bytes and not from the order of insertion.
  page.Rows = OneRow({{"b", std::int64_t{1}}, {"a", std::string("x")}});
  page.Total = 1;

  // Only Error is set. The other keys must still appear with their defaults, since no key is left
  // out for being empty.
  plugin::DataChunk errorChunk;
  errorChunk.Error = "bad credentials or connect timeout";
  plugin::DataChunk lastChunk;
  // Without this assignment Data would stay null, as in the error chunk above, and the closing
  // chunk would not read "data":[].
  lastChunk.Data = plugin::DataType::EmptyList();
  lastChunk.Complete = true;

  plugin::TableListResponse tables;
  // The first table has a column list and the second has none, which gives an array in one row and
  // null in the other within the same response.
  tables.Table = std::vector<plugin::TableListResponseTable>{
      {"t", "public",
       std::vector<plugin::TableListResponseTableColumn>{
           {"d", "TIMESTAMP", ColumnType::ColumnTypeDate}}},
      {"v", "s", std::nullopt}};
  tables.Count = 2;

  plugin::GetAggregateResponse aggregate;
  // An empty variant (std::monostate) becomes null. The key itself stays in the row, and name
  // comes out before sum although it was given second.
  aggregate.Rows.Append({{"sum", 2.5}, {"name", std::monostate{}}});

  plugin::DatasetListResponse datasets;
  // Total is not set here and is expected as 0 beside one row: it is a field of its own and is not
  // worked out from the length of the list.
  datasets.Rows = std::vector<plugin::ResultDatasetList>{{"1", "n", std::nullopt}};

  plugin::DatasetTableResponse datasetTable;
  datasetTable.Columns = std::vector<plugin::TableColumn>{{"k", std::nullopt}};

  // The got texts are made while the array is being built, so a marshalling failure is reported
  // from Bytes, before the loop can add the name of the case.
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
      {"aggregate never filled", Bytes(plugin::GetAggregateResponse{}), R"({"rows":null})"},
      {"count-aggregate", Bytes(plugin::CountAggregateResponse{7}), R"({"total":7})"},
      {"dataset-list", Bytes(datasets), R"({"rows":[{"id":"1","name":"n","next":null}],"total":0})"},
      {"dataset-table", Bytes(datasetTable),
       R"({"columns":[{"key":"k","labels":null}],"rows":null,"total":0})"},
  };
  // EXPECT lets the loop go on, so one run shows each record that differs and not just the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireRecords, ColumnTypeTextForm) {
  // Numbers outside the known ones, here 7 and -1, fall back to "string" like 0 does, so an
  // unexpected type still has a usable text.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "string"}, {1, "int"}, {2, "timestamp"}, {3, "bool"}, {7, "string"}, {-1, "string"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(plugin::ToString(static_cast<ColumnType>(value)), text) << value;
  }
}

// The JSON reader ignores case in keys, but FieldByName compares field names as they are: "HOST"
// finds neither "Host" nor "host". A missing name and a null list both give "", so a caller cannot
// tell an absent field from one with an empty value.
TEST(WireRecords, FieldLookupIsExactAndFirstWins) {
  plugin::List<FieldValue> fields = std::vector<FieldValue>{
      {"Host", "upper", std::nullopt}, {"host", "first", std::nullopt}, {"host", "second", std::nullopt}};
  EXPECT_EQ(plugin::FieldByName(fields, "host"), "first");
  EXPECT_EQ(plugin::FieldByName(fields, "HOST"), "");
  EXPECT_EQ(plugin::FieldByName(fields, "port"), "");
  EXPECT_EQ(plugin::FieldByName(std::nullopt, "host"), "");
}

TEST(Descriptor, IsWrittenByteForByte) {
  EXPECT_EQ(json::Marshal(plugin::VerticaInfo("2.8.2")),
      R"json({"plugin_name":"database-vertica","datasource_types":[{"name":"database-vertica","logo_link":"/static/connectors/vertica.svg","title":"","translation":[{"region":"ru","value":"Vertica"},{"region":"en","value":"Vertica"}]}],"version":"2.8.2","type":["source","reader"],"source_type":"","cache_type":"vertica","status":false,"connect_fields":[)json"
      R"json({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":[{"region":"ru","value":"Допустимы любые символы, кроме пробела."},{"region":"en","value":"Any symbols are allowed, except space."}],"string_format_parameters":null,"type":"string","name":"host","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""},{"type":"forbidden_whitespace","value":""}],"keep_secure":false},)json"
      R"json({"labels":[{"region":"ru","value":"Порт сервера"},{"region":"en","value":"Port"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":[{"region":"ru","value":"Допустимы любые символы, кроме пробела."},{"region":"en","value":"Any symbols are allowed, except space."}],"string_format_parameters":null,"type":"string","name":"port","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""},{"type":"forbidden_whitespace","value":""}],"keep_secure":false},)json"
      R"json({"labels":[{"region":"ru","value":"База данных"},{"region":"en","value":"Database"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":null,"string_format_parameters":null,"type":"string","name":"database","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)json"
      R"json({"labels":[{"region":"ru","value":"Имя пользователя"},{"region":"en","value":"Username"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":null,"string_format_parameters":null,"type":"string","name":"login","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)json"
      R"json({"labels":[{"region":"ru","value":"Пароль"},{"region":"en","value":"Password"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":null,"string_format_parameters":null,"type":"password","name":"password","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":true}],"additional_connect_fields":null,"query_view":0,)json"
      R"json("query_fields":[{"labels":[{"region":"ru","value":"SQL-запрос"},{"region":"en","value":"SQL-query"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":null,"string_format_parameters":null,"type":"textarea","name":"sql","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false}]})json");
  // The version is taken as it is.
  EXPECT_EQ(plugin::VerticaInfo("").Version, "");
}

// Repeats the check for the first field alone, so that a change in how one field is written shows
// up in a much shorter difference than the whole descriptor gives.
TEST(Descriptor, HostFieldIsWrittenByteForByte) {
  auto info = plugin::VerticaInfo("2.8.2");
  // The list is optional, and front() on an empty vector is undefined, so both conditions have to
  // hold before the next statement runs.
  ASSERT_TRUE(info.ConnectFields && !info.ConnectFields->empty());
  EXPECT_EQ(json::Marshal(info.ConnectFields->front()),
            R"({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],"help":[{"region":"ru","value":"Допустимы любые символы, кроме пробела."},{"region":"en","value":"Any symbols are allowed, except space."}],"string_format_parameters":null,"type":"string","name":"host","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""},{"type":"forbidden_whitespace","value":""}],"keep_secure":false})");
}

// ---- reading: binding rules ----

TEST(WireRecords, RequestsAreReadWithTheBindingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" when the body binds
    // Called only when error is empty, which is why the failing cases can pass nullptr. A body
    // that binds must bring a function, since calling an empty std::function throws.
    std::function<void(const plugin::GetRowsRequest&)> check;
  };
  // The bounds are tried on both sides: 9223372036854775807 fits in int64 and one more does not,
  // and 128 is one past the int8 maximum of 127. Error texts name the innermost record and then
  // the whole key path, so a wrong value within a list gives FieldValue.query_fields.value, while
  // a top-level one gives GetRowsRequest.limit.
  const Case cases[] = {
      {"keys without regard to case", R"({"Connect_Fields":[{"NAME":"host","Value":"h"}],"LiMiT":3})", "",
       [](const plugin::GetRowsRequest& r) {
         // Inside a lambda ASSERT_TRUE leaves only the lambda; the loop then carries on with the
         // next case.
         ASSERT_TRUE(r.ConnectFields);
         EXPECT_EQ(plugin::FieldByName(r.ConnectFields, "host"), "h");
         EXPECT_EQ(r.Limit, 3);
       }},
      // Every spelling names the same field, so the last one read counts.
      {"repeated key in other cases", R"({"LIMIT":1,"limit":2,"Limit":3})", "",
       [](const plugin::GetRowsRequest& r) { EXPECT_EQ(r.Limit, 3); }},
      {"unknown keys ignored", R"({"x":{"y":[1,2,{"z":null}]},"offset":4})", "",
       [](const plugin::GetRowsRequest& r) { EXPECT_EQ(r.Offset, 4); }},
      {"absent list stays null", R"({})", "",
       [](const plugin::GetRowsRequest& r) {
         EXPECT_FALSE(r.ConnectFields);
         EXPECT_FALSE(r.QueryFields);
       }},
      {"null list is null, [] is empty", R"({"connect_fields":null,"query_fields":[]})", "",
       [](const plugin::GetRowsRequest& r) {
         EXPECT_FALSE(r.ConnectFields);
         // Must come before the dereference below, because a null list has no vector to ask.
         ASSERT_TRUE(r.QueryFields);
         EXPECT_TRUE(r.QueryFields->empty());
       }},
      {"null scalar leaves the zero value", R"({"limit":null,"order_by":null})", "",
       [](const plugin::GetRowsRequest& r) {
         EXPECT_EQ(r.Limit, 0);
         EXPECT_EQ(r.OrderBy, "");
       }},
      {"largest integer", R"({"limit":9223372036854775807,"offset":-9223372036854775808})", "",
       [](const plugin::GetRowsRequest& r) {
         // Both ends of int64 must arrive exactly. A reader that went through double, with its 53
         // bits of precision, would lose the last digits.
         EXPECT_EQ(r.Limit, INT64_MAX);
         EXPECT_EQ(r.Offset, INT64_MIN);
       }},
      {"sort order", R"({"sort_order":2})", "",
       [](const plugin::GetRowsRequest& r) { EXPECT_EQ(r.SortOrder, plugin::SortOrder::SortOrderDesc); }},
      {"text for a number", R"({"limit":"10"})",
       "json: cannot unmarshal string into field GetRowsRequest.limit of type int64", nullptr},
      {"fraction for an integer", R"({"offset":2.5})",
       "json: cannot unmarshal number 2.5 into field GetRowsRequest.offset of type int64", nullptr},
      {"out of range", R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field GetRowsRequest.limit of type "
       "int64",
       nullptr},
      {"out of range for int8", R"({"sort_order":128})",
       "json: cannot unmarshal number 128 into field GetRowsRequest.sort_order of type int8", nullptr},
      {"number for a text", R"({"order_by":1})",
       "json: cannot unmarshal number 1 into field GetRowsRequest.order_by of type string", nullptr},
      {"object for a list", R"({"query_fields":{"name":"sql"}})",
       "json: cannot unmarshal object into field GetRowsRequest.query_fields of type []FieldValue",
       nullptr},
      {"bool for a text inside a list", R"({"query_fields":[{"value":true}]})",
       "json: cannot unmarshal bool into field FieldValue.query_fields.value of type string", nullptr},
      {"not an object", R"("text")",
       "json: cannot unmarshal string into value of type GetRowsRequest", nullptr},
      {"empty body", "", "EOF", nullptr},
      {"cut short", R"({"limit":1)", "unexpected EOF", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures raised inside the check functions, which do not know which
    // case they belong to.
    SCOPED_TRACE(c.name);
    // A new record for each body: the cases on absent and null keys rely on the defaults and would
    // see values of an earlier case if it were shared.
    plugin::GetRowsRequest req;
    core::Error err = json::Unmarshal(c.body, req);
    if (c.error.empty()) {
      // Stops the whole test at a body that should have bound, so check never looks at a
      // half-filled record.
      ASSERT_FALSE(err) << err.Text();
      c.check(req);
    } else {
      ASSERT_TRUE(err);
      // Compares the full text, so the wording, the key path and the type name are all part of
      // what callers may rely on.
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// Every request record reads its own keys (and only its own spelling rules).
TEST(WireRecords, EveryRequestRecordReadsItsKeys) {
  // One list of fields spliced into several bodies below; it is a JSON fragment, so each body
  // supplies the key and the closing brace.
  const std::string fields = R"([{"name":"sql","value":"select 1","multi_value":["a"]}])";
  {
    plugin::ConnectRequest r;
    ASSERT_FALSE(json::Unmarshal(R"({"connect_fields":)" + fields + "}", r));
    ASSERT_TRUE(r.ConnectFields);
    // Comparing the whole element also covers multi_value, which FieldByName does not return.
    EXPECT_EQ(r.ConnectFields->front(),
              (FieldValue{"sql", "select 1", std::vector<std::string>{"a"}}));
  }
  {
    plugin::GetDSNRequest r;
    ASSERT_FALSE(json::Unmarshal(R"({"CONNECT_FIELDS":)" + fields + "}", r));
    EXPECT_EQ(plugin::FieldByName(r.ConnectFields, "sql"), "select 1");
  }
  {
    plugin::GetColumnsRequest r;
    ASSERT_FALSE(json::Unmarshal(R"({"query_fields":)" + fields + "}", r));
    EXPECT_EQ(plugin::FieldByName(r.QueryFields, "sql"), "select 1");
    // The body has no connect_fields, and the list must stay null rather than become empty.
    EXPECT_FALSE(r.ConnectFields);
  }
  {
    plugin::LoadDataRequest r;
    // PATH and basetype show that case is ignored in the keys of list elements too, not just at
    // the top level. The number 1 is read back as ColumnTypeNumber.
    ASSERT_FALSE(json::Unmarshal(
        R"({"columns":[{"name":"id","PATH":"p","type":"INT","basetype":1}],"limit":-1})", r));
    ASSERT_TRUE(r.Columns);
    EXPECT_EQ(r.Columns->front(), (ColumnInfo{"id", "p", "INT", ColumnType::ColumnTypeNumber}));
    // A negative limit binds without an error; reading checks the type and range of the number,
    // not its meaning.
    EXPECT_EQ(r.Limit, -1);
  }
  {
    plugin::TableListRequest r;
    ASSERT_FALSE(json::Unmarshal(R"({"search":"a'b","offset":1,"limit":2})", r));
    // The quote arrives as it was sent. Binding does no SQL escaping, so code that builds a query
    // from Search has to see to it.
    EXPECT_EQ(r.Search, "a'b");
    EXPECT_EQ(r.Offset, 1);
    EXPECT_EQ(r.Limit, 2);
  }
  {
    plugin::GetAggregateRequest r;
    ASSERT_FALSE(json::Unmarshal(
        R"({"rule_group":[{"table_name":["s","t"],"limit":5,"column":[{"name":"x","fun":"SUM"}]}]})",
        r));
    // Each ASSERT here guards the access after it: the optional first, then the size of the list,
    // then the size of column before its element 0.
    ASSERT_TRUE(r.RuleGroup);
    ASSERT_EQ(r.RuleGroup->size(), 1u);
    EXPECT_EQ(r.RuleGroup->front().table_name, (std::vector<std::string>{"s", "t"}));
    EXPECT_EQ(r.RuleGroup->front().limit, 5);
    ASSERT_EQ(r.RuleGroup->front().column.size(), 1u);
    EXPECT_EQ(r.RuleGroup->front().column[0].fun, "SUM");
  }
  {
    plugin::CountAggregateRequest r;
    ASSERT_FALSE(json::Unmarshal(R"({"rule_group":null})", r));
    EXPECT_FALSE(r.RuleGroup);
    // An object in place of the list is refused even though its inner key is one the element
    // knows. The same record is used again, and only the fact of the error is checked.
    core::Error err = json::Unmarshal(R"({"rule_group":{"table_name":[]}})", r);
    ASSERT_TRUE(err);
  }
  {
    // camelCase here, snake_case (and any case of it) in its twin.
    plugin::DatasetListRequest list;
    // Folding case does not drop the underscore, so for this record query_fields is an unknown key
    // and is skipped without an error. The same body goes to the other record below, where
    // connectFields is the one skipped.
    ASSERT_FALSE(json::Unmarshal(R"({"connectFields":)" + fields + R"(,"query_fields":)" + fields + "}", list));
    EXPECT_TRUE(list.ConnectFields);
    EXPECT_FALSE(list.QueryFields);
    plugin::DatasetTableRequest table;
    ASSERT_FALSE(json::Unmarshal(R"({"connectFields":)" + fields + R"(,"query_fields":)" + fields + "}", table));
    EXPECT_FALSE(table.ConnectFields);
    EXPECT_TRUE(table.QueryFields);
  }
}

}  // namespace
