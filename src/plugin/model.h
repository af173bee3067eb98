#pragma once
// The plugin API's wire model: the request and response records of the plugin routes and the
// small value records and enumerations they share. Every record declares its JSON members once
// (json/codec.h); writing puts them in declared order and omits none, reading matches keys
// without regard to letter case (exact case preferred), ignores unknown keys and refuses values
// of the wrong type.
//
// Lists that may be null are std::optional<std::vector<T>>: std::nullopt is written as null,
// an empty vector as []. A list read from an absent key or from null stays std::nullopt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "plugin/rows.h"
#include "sqlbuild/wire_rule.h"

namespace plugin {

// A default-constructed List is null, so a response list that is never assigned goes out as null;
// assign an empty vector to send []. Check that it holds a value before using `*` on it, as
// dereferencing a null one is undefined behaviour.
template <class T>
using List = std::optional<std::vector<T>>;

// ---- enumerations ----

// The class of a column.
enum class ColumnType : std::int64_t {
  // The numbers are part of the protocol, so existing ones must keep their meaning and a new class
  // needs a new number.
  ColumnTypeString = 0,
  ColumnTypeNumber = 1,
  ColumnTypeDate = 2,
  ColumnTypeBoolean = 3,
};
// The text form: 1 "int", 2 "timestamp", 3 "bool", anything else "string". The JSON form is
// always the integer.
std::string_view ToString(ColumnType t);

// Progress measure of a dataset load.
enum class ProgressType : std::int8_t {
  // There is no enumerator for zero, so a value-initialised ProgressType matches neither name.
  // GetColumnsResponse expresses "no measure" with a std::optional instead.
  ProgressTypeBytes = 1,
  ProgressTypeRows = 2,
};

// 0 when absent.
enum class SortOrder : std::int8_t {
  // The fixed underlying type lets a variable hold any std::int8_t value, so a switch over it
  // needs a branch for numbers other than these three.
  SortOrderNone = 0,
  SortOrderAsc = 1,
  SortOrderDesc = 2,
};

// Sent in InfoResponse::QueryView. VerticaInfo chooses PluginQueryViewFields and fills QueryFields
// alongside it.
enum class PluginQueryView : std::int64_t {
  PluginQueryViewFields = 0,
  PluginQueryViewFile = 1,
  PluginQueryViewList = 2,
  PluginQueryViewMultiList = 3,
  PluginQueryViewPaginatedList = 4,
  PluginQueryViewTable = 5,
};

// Text enumerations travel as their text.
inline constexpr std::string_view PluginTypeSource = "source";
// These are plain texts, so the compiler does not check that a std::string member holds one of
// them. InfoResponse::Type can list several at once; VerticaInfo sends ["source", "reader"].
inline constexpr std::string_view PluginTypeDataset = "dataset";
inline constexpr std::string_view PluginTypeDataReader = "reader";

// The leading dot belongs to the value: ".json" here and "json" in SourceTypeJSON do not compare
// equal.
inline constexpr std::string_view PluginFileTypeJson = ".json";

inline constexpr std::string_view SourceTypeXLS = "xls";
inline constexpr std::string_view SourceTypeXML = "xml";
inline constexpr std::string_view SourceTypeCSV = "csv";
inline constexpr std::string_view SourceTypeJSON = "json";
inline constexpr std::string_view SourceTypeMongo = "mongo";
inline constexpr std::string_view SourceTypeClickHouse = "clickhouse";
inline constexpr std::string_view SourceTypePostgres = "postgres";
inline constexpr std::string_view SourceTypeMySql = "mysql";
inline constexpr std::string_view SourceTypeSqlServer = "sqlserver";
inline constexpr std::string_view SourceTypeBigQuery = "bigquery";
inline constexpr std::string_view SourceTypeVertica = "vertica";
// A separate text from SourceTypeSqlServer: "mssql" and "sqlserver" do not compare equal, so code
// that treats them alike must test for both.
inline constexpr std::string_view SourceTypeMSSql = "mssql";
inline constexpr std::string_view SourceTypeOracle = "oracle";
inline constexpr std::string_view SourceTypeYDB = "ydb";

// ---- shared value records ----

// A named connection or query field. Look fields up with FieldByName.
struct FieldValue {
  // Nothing here keeps names unique within a list. Given two entries "host" with the values "a"
  // and "b", in that order, FieldByName returns "a".
  std::string Name;
  // Text for every field, numeric ones included: a port has to arrive as "5433" in quotes, since a
  // bare JSON number is a value of the wrong type and is refused.
  std::string Value;
  List<std::string> MultiValue;  // not read by this service

  static constexpr std::string_view kJsonName = "FieldValue";
  // The table holds pointers to members, not data, so it can be built at compile time. A new
  // member also needs an entry here, otherwise it is neither read nor written. The same holds for
  // the other records.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &FieldValue::Name),
                        json::Field("value", &FieldValue::Value),
                        json::Field("multi_value", &FieldValue::MultiValue));
  }
  // Compares member by member, lists by content and order. A null MultiValue and an empty one are
  // unequal, just as they differ on the wire.
  bool operator==(const FieldValue&) const = default;
};

// The value of the first field named exactly `name` (letter case counts); "" when there is none.
std::string_view FieldByName(const List<FieldValue>& fields, std::string_view name);

// One text in one language. The descriptor puts "ru" or "en" in Region and keeps all languages of
// a text together in one list.
struct LabelLanguage {
  std::string Region;
  std::string Value;

  static constexpr std::string_view kJsonName = "LabelLanguage";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("region", &LabelLanguage::Region),
                        json::Field("value", &LabelLanguage::Value));
  }
  bool operator==(const LabelLanguage&) const = default;
};

// One check on a field's input. Type names the check, such as "required" or
// "forbidden_whitespace"; the Vertica descriptor leaves Value empty for both.
struct FieldValidation {
  std::string Type;
  std::string Value;

  static constexpr std::string_view kJsonName = "FieldValidation";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &FieldValidation::Type),
                        json::Field("value", &FieldValidation::Value));
  }
  bool operator==(const FieldValidation&) const = default;
};

// Element of FieldInfo::StringFormatParameters, a list the Vertica descriptor leaves null.
struct StringFormatParameter {
  std::string Name;
  std::string Output;

  static constexpr std::string_view kJsonName = "StringFormatParameter";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &StringFormatParameter::Name),
                        json::Field("output", &StringFormatParameter::Output));
  }
  bool operator==(const StringFormatParameter&) const = default;
};

// A connection or query field as the descriptor announces it.
struct FieldInfo {
  // These three lists hold one entry per language, so a single descriptor serves every language it
  // knows. In the Vertica descriptor the first two are set for each field, while Help is null
  // where there is no hint.
  List<LabelLanguage> Labels;
  List<LabelLanguage> Placeholder;
  List<LabelLanguage> Help;
  List<StringFormatParameter> StringFormatParameters;
  // The Vertica descriptor uses "string", "password" and "textarea".
  std::string Type;
  // The same text has to come back as FieldValue::Name in later requests. FieldByName compares it
  // exactly, so "Host" would not be found under "host".
  std::string Name;
  std::string Value;
  List<std::string> MultiValue;
  List<std::string> FileType;  // PluginFileType texts
  List<FieldValidation> Validation;
  // A plain bool, so a field that does not set it is written with false rather than null.
  // VerticaInfo sets it for the password.
  bool KeepSecure = false;

  static constexpr std::string_view kJsonName = "FieldInfo";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("labels", &FieldInfo::Labels),
                        json::Field("placeholder", &FieldInfo::Placeholder),
                        json::Field("help", &FieldInfo::Help),
                        json::Field("string_format_parameters", &FieldInfo::StringFormatParameters),
                        json::Field("type", &FieldInfo::Type), json::Field("name", &FieldInfo::Name),
                        json::Field("value", &FieldInfo::Value),
                        json::Field("multi_value", &FieldInfo::MultiValue),
                        json::Field("file_type", &FieldInfo::FileType),
                        json::Field("validation", &FieldInfo::Validation),
                        json::Field("keep_secure", &FieldInfo::KeepSecure));
  }
  bool operator==(const FieldInfo&) const = default;
};

// Ties a set of connection fields to a data source type by that type's name. VerticaInfo sends
// null in place of a list of these.
struct AdditionalFieldInfo {
  std::string DatasourceTypeName;
  List<FieldInfo> ConnectFields;

  static constexpr std::string_view kJsonName = "AdditionalFieldInfo";
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("datasource_type_name", &AdditionalFieldInfo::DatasourceTypeName),
        json::Field("connect_fields", &AdditionalFieldInfo::ConnectFields));
  }
  bool operator==(const AdditionalFieldInfo&) const = default;
};

struct DatasourceType {
  std::string Name;
  // The Vertica descriptor gives a path that starts with a slash, without scheme or host, so it is
  // resolved against the server that shows it.
  std::string LogoLink;
  // Sent as "" by VerticaInfo, which supplies the visible name through Translation instead.
  std::string Title;
  List<LabelLanguage> Translation;

  static constexpr std::string_view kJsonName = "DatasourceType";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &DatasourceType::Name),
                        json::Field("logo_link", &DatasourceType::LogoLink),
                        json::Field("title", &DatasourceType::Title),
                        json::Field("translation", &DatasourceType::Translation));
  }
  bool operator==(const DatasourceType&) const = default;
};

// A column of a query result. The one record whose keys are the capitalised field names.
struct ColumnInfo {
  std::string Name;
  std::string Path;  // equal to Name for this service
  std::string Type;  // the database type name
  ColumnType BaseType = ColumnType::ColumnTypeString;

  static constexpr std::string_view kJsonName = "ColumnInfo";
  // Output keeps these capitals, so a client that compares keys exactly must ask for "BaseType".
  // On input the matching ignores case and "basetype" is accepted as well.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("Name", &ColumnInfo::Name),
                        json::Field("Path", &ColumnInfo::Path),
                        json::Field("Type", &ColumnInfo::Type),
                        json::Field("BaseType", &ColumnInfo::BaseType));
  }
  bool operator==(const ColumnInfo&) const = default;
};

// One row of DatasetListResponse.
struct ResultDatasetList {
  std::string Id;
  std::string Name;
  // Has three states: null, false and true. Testing the optional itself only tells whether a value
  // is present, so the flag has to be read with *Next or value_or.
  std::optional<bool> Next;

  static constexpr std::string_view kJsonName = "ResultDatasetList";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ResultDatasetList::Id),
                        json::Field("name", &ResultDatasetList::Name),
                        json::Field("next", &ResultDatasetList::Next));
  }
  bool operator==(const ResultDatasetList&) const = default;
};

// ---- requests and responses of the plugin routes ----

struct ConnectRequest {
  List<FieldValue> ConnectFields;

  static constexpr std::string_view kJsonName = "ConnectRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &ConnectRequest::ConnectFields));
  }
};

// Has the same shape as ConnectRequest but is a type of its own, so the body of one route can
// change without touching the other.
struct GetDSNRequest {
  List<FieldValue> ConnectFields;

  static constexpr std::string_view kJsonName = "GetDSNRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &GetDSNRequest::ConnectFields));
  }
};

struct GetDSNResponse {
  std::string DSN;

  static constexpr std::string_view kJsonName = "GetDSNResponse";
  // Written in capitals, unlike the snake-case keys of the requests around it.
  static constexpr auto JsonFields() { return json::Fields(json::Field("DSN", &GetDSNResponse::DSN)); }
};

// Needs both lists: the first says where to connect, the second which query's columns are wanted.
// The query text is the entry named by kFieldSql.
struct GetColumnsRequest {
  List<FieldValue> ConnectFields;
  List<FieldValue> QueryFields;

  static constexpr std::string_view kJsonName = "GetColumnsRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &GetColumnsRequest::ConnectFields),
                        json::Field("query_fields", &GetColumnsRequest::QueryFields));
  }
};

struct GetColumnsResponse {
  List<ColumnInfo> Columns;
  // The member bears the name of its enumeration, so the type is qualified with plugin::.
  // Unqualified, the name would change its meaning within the struct, which is ill-formed.
  std::optional<plugin::ProgressType> ProgressType;  // always null in this service

  static constexpr std::string_view kJsonName = "GetColumnsResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("columns", &GetColumnsResponse::Columns),
                        json::Field("progress_type", &GetColumnsResponse::ProgressType));
  }
};

struct GetRowsRequest {
  List<FieldValue> ConnectFields;
  List<FieldValue> QueryFields;
  // An absent key leaves 0, which cannot be told from a 0 that was sent. The signed type also
  // admits negative numbers, so the meaning of such values rests with the code that uses Limit and
  // Offset.
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  // Independent of SortOrder on the wire: either can arrive without the other, and an absent key
  // leaves this empty.
  std::string OrderBy;
  // Both uses of the enumeration are qualified because, inside the struct, plain SortOrder names
  // this member.
  plugin::SortOrder SortOrder = plugin::SortOrder::SortOrderNone;

  static constexpr std::string_view kJsonName = "GetRowsRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &GetRowsRequest::ConnectFields),
                        json::Field("query_fields", &GetRowsRequest::QueryFields),
                        json::Field("limit", &GetRowsRequest::Limit),
                        json::Field("offset", &GetRowsRequest::Offset),
                        json::Field("order_by", &GetRowsRequest::OrderBy),
                        json::Field("sort_order", &GetRowsRequest::SortOrder));
  }
};

struct GetRowsResponse {
  // Uses DataType from plugin/rows.h where the aggregate responses use List<Row>. The two are not
  // interchangeable, since they treat a non-finite float differently when written.
  DataType Rows;  // null when the page is empty
  std::int64_t Total = 0;

  static constexpr std::string_view kJsonName = "GetRowsResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("rows", &GetRowsResponse::Rows),
                        json::Field("total", &GetRowsResponse::Total));
  }
};

// Unlike GetRowsRequest it has no offset and no ordering, and its Limit sizes a chunk, not the
// whole result. With a Limit of 100, a result of 250 rows needs at least three chunks.
struct LoadDataRequest {
  List<FieldValue> ConnectFields;
  List<FieldValue> QueryFields;
  List<ColumnInfo> Columns;  // not used by this service
  std::int64_t Limit = 0;    // rows per chunk; 0: one chunk

  static constexpr std::string_view kJsonName = "LoadDataRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &LoadDataRequest::ConnectFields),
                        json::Field("query_fields", &LoadDataRequest::QueryFields),
                        json::Field("columns", &LoadDataRequest::Columns),
                        json::Field("limit", &LoadDataRequest::Limit));
  }
};

// One piece of a load-data stream.
struct DataChunk {
  DataType Data;
  std::int64_t Progress = 0;
  std::int64_t Total = 0;
  // Separate from Error, so a reader of the stream has to look at both. A false value alone does
  // not say that something failed.
  bool Complete = false;
  // Written even when empty: "error":"" means that no error is reported, so clients test the text
  // and not the presence of the key.
  std::string Error;

  static constexpr std::string_view kJsonName = "DataChunk";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("data", &DataChunk::Data),
                        json::Field("progress", &DataChunk::Progress),
                        json::Field("total", &DataChunk::Total),
                        json::Field("complete", &DataChunk::Complete),
                        json::Field("error", &DataChunk::Error));
  }
};

// The search text and both paging numbers may be left out. They then read as "" and 0, the same as
// if those values had been sent.
struct TableListRequest {
  List<FieldValue> ConnectFields;
  std::string Search;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;

  static constexpr std::string_view kJsonName = "TableListRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &TableListRequest::ConnectFields),
                        json::Field("search", &TableListRequest::Search),
                        json::Field("offset", &TableListRequest::Offset),
                        json::Field("limit", &TableListRequest::Limit));
  }
};

// Carries the facts of ColumnInfo without Path and under snake-case keys, so the two cannot stand
// in for each other on the wire. These columns are nested in a table, which is nested in a
// TableListResponse.
struct TableListResponseTableColumn {
  std::string Name;
  std::string Type;
  ColumnType BaseType = ColumnType::ColumnTypeString;

  static constexpr std::string_view kJsonName = "TableListResponseTableColumn";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &TableListResponseTableColumn::Name),
                        json::Field("type", &TableListResponseTableColumn::Type),
                        json::Field("base_type", &TableListResponseTableColumn::BaseType));
  }
  bool operator==(const TableListResponseTableColumn&) const = default;
};

// Keeps the scheme apart from the name, so tables of the same name in two schemes stay distinct.
// Comparison covers the columns too, not just these two texts.
struct TableListResponseTable {
  std::string Name;
  std::string Scheme;
  List<TableListResponseTableColumn> Columns;

  static constexpr std::string_view kJsonName = "TableListResponseTable";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &TableListResponseTable::Name),
                        json::Field("scheme", &TableListResponseTable::Scheme),
                        json::Field("columns", &TableListResponseTable::Columns));
  }
  bool operator==(const TableListResponseTable&) const = default;
};

struct TableListResponse {
  List<TableListResponseTable> Table;
  std::int64_t Count = 0;

  static constexpr std::string_view kJsonName = "TableListResponse";
  static constexpr auto JsonFields() {
    // The wire names differ from the members here: Table is sent as "rows" and Count as "total".
    // Clients depend on the keys, so they must not be adjusted to match the members.
    return json::Fields(json::Field("rows", &TableListResponse::Table),
                        json::Field("total", &TableListResponse::Count));
  }
};

// The plugin's descriptor (GET /api/v1/info).
struct InfoResponse {
  std::string PluginName;
  List<DatasourceType> DatasourceTypes;
  std::string Version;
  List<std::string> Type;  // PluginType texts
  // Left empty by VerticaInfo, which reports its source text in CacheType instead.
  std::string SourceType;
  std::string CacheType;  // a SourceType text
  bool Status = false;
  List<FieldInfo> ConnectFields;
  List<AdditionalFieldInfo> AdditionalConnectFields;
  // The default equals what VerticaInfo sets explicitly, so a descriptor that leaves it alone is
  // announced as field-based.
  PluginQueryView QueryView = PluginQueryView::PluginQueryViewFields;
  // Announced in the same form as ConnectFields but kept apart, and requests return the two sets
  // separately as well, under query_fields and connect_fields.
  List<FieldInfo> QueryFields;

  static constexpr std::string_view kJsonName = "InfoResponse";
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("plugin_name", &InfoResponse::PluginName),
        json::Field("datasource_types", &InfoResponse::DatasourceTypes),
        json::Field("version", &InfoResponse::Version), json::Field("type", &InfoResponse::Type),
        json::Field("source_type", &InfoResponse::SourceType),
        json::Field("cache_type", &InfoResponse::CacheType),
        json::Field("status", &InfoResponse::Status),
        json::Field("connect_fields", &InfoResponse::ConnectFields),
        json::Field("additional_connect_fields", &InfoResponse::AdditionalConnectFields),
        json::Field("query_view", &InfoResponse::QueryView),
        json::Field("query_fields", &InfoResponse::QueryFields));
  }
  // Compares the whole descriptor in depth. List order counts: two descriptors that differ only in
  // having "en" before "ru" in one label are unequal.
  bool operator==(const InfoResponse&) const = default;
};

// The rule group of the aggregate requests, decoded by the aggregate engine's own reader. A
// value of the wrong type anywhere inside makes the whole body unreadable.
using RuleGroup = std::optional<std::vector<sqlbuild::types::Rule>>;

struct GetAggregateRequest {
  List<FieldValue> ConnectFields;
  plugin::RuleGroup RuleGroup;

  static constexpr std::string_view kJsonName = "GetAggregateRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &GetAggregateRequest::ConnectFields),
                        json::Field("rule_group", &GetAggregateRequest::RuleGroup));
  }
};

// Aggregate rows are plain maps, kept as their JSON text (written as they are read, moved to a
// temporary file past a size): a non-finite float makes the response unwritable (the handler
// answers that as an unhandled error) instead of being replaced by null. Null when no row came.
struct GetAggregateResponse {
  DataType Rows = DataType::PlainRows();

  static constexpr std::string_view kJsonName = "GetAggregateResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("rows", &GetAggregateResponse::Rows));
  }
};

// Reads the same two keys as GetAggregateRequest, so one body can serve to fetch the rows and to
// count them. A change to the keys of one breaks that unless the other follows.
struct CountAggregateRequest {
  List<FieldValue> ConnectFields;
  plugin::RuleGroup RuleGroup;

  static constexpr std::string_view kJsonName = "CountAggregateRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &CountAggregateRequest::ConnectFields),
                        json::Field("rule_group", &CountAggregateRequest::RuleGroup));
  }
};

// Carries the number alone. The default 0 is written like any other value, so an unset Total looks
// like a count of zero.
struct CountAggregateResponse {
  std::int64_t Total = 0;

  static constexpr std::string_view kJsonName = "CountAggregateResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("total", &CountAggregateResponse::Total));
  }
};

// The one request with camel-case keys.
struct DatasetListRequest {
  List<FieldValue> ConnectFields;
  List<FieldValue> QueryFields;

  static constexpr std::string_view kJsonName = "DatasetListRequest";
  static constexpr auto JsonFields() {
    // Key matching ignores letter case but not underscores. A body with "connect_fields" therefore
    // has an unknown key, which is ignored, and ConnectFields stays null without any error.
    return json::Fields(json::Field("connectFields", &DatasetListRequest::ConnectFields),
                        json::Field("queryFields", &DatasetListRequest::QueryFields));
  }
};

// Its rows are typed ResultDatasetList records with fixed keys, not the free-form Row maps that
// DatasetTableResponse sends.
struct DatasetListResponse {
  List<ResultDatasetList> Rows;
  std::int64_t Total = 0;

  static constexpr std::string_view kJsonName = "DatasetListResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("rows", &DatasetListResponse::Rows),
                        json::Field("total", &DatasetListResponse::Total));
  }
};

// Holds the same members as DatasetListRequest but under snake-case keys, so a body written for
// one leaves both lists null in the other.
struct DatasetTableRequest {
  List<FieldValue> ConnectFields;
  List<FieldValue> QueryFields;

  static constexpr std::string_view kJsonName = "DatasetTableRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &DatasetTableRequest::ConnectFields),
                        json::Field("query_fields", &DatasetTableRequest::QueryFields));
  }
};

// Describes a column by a key and labels in several languages. It carries no type, unlike
// ColumnInfo.
struct TableColumn {
  std::string Key;
  List<LabelLanguage> Labels;

  static constexpr std::string_view kJsonName = "TableColumn";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &TableColumn::Key),
                        json::Field("labels", &TableColumn::Labels));
  }
};

struct DatasetTableResponse {
  List<TableColumn> Columns;
  List<Row> Rows;  // plain maps (the aggregate rows are the same maps kept as text)
  std::int64_t Total = 0;

  static constexpr std::string_view kJsonName = "DatasetTableResponse";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("columns", &DatasetTableResponse::Columns),
                        json::Field("rows", &DatasetTableResponse::Rows),
                        json::Field("total", &DatasetTableResponse::Total));
  }
};

}  // namespace plugin

namespace json {

// The rule group is read by the aggregate engine's decoder (wire_rule.h), so that a rule group
// means the same here as everywhere else. It is never written by this service.
template <>
struct Codec<std::vector<sqlbuild::types::Rule>> {
  static std::string TypeName() { return "[]types.Rule"; }
  static bool Read(Decoder& d, std::vector<sqlbuild::types::Rule>& out);
  static bool IsEmpty(const std::vector<sqlbuild::types::Rule>& v) { return v.empty(); }
};

}  // namespace json
