/*
 * Compiles a rule group into one SQL statement, runs it on a pool opened for the request and
 * returns its rows, a single count or its columns. Rows go from the result straight into the
 * answer's JSON text through ReadAggregateRows, while the count is read as one int64 from a
 * one-column result. Both pass query and result failures through SqlErrorOf, whereas the column
 * operation answers them as bad requests. In each operation the pool is opened first, then its
 * closer is set up, then the query runs, so the rows are destroyed before the closer.
 */
#include "connector/aggregate.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "connector/connect.h"
#include "connector/pool_closer.h"
#include "connector/statements.h"
#include "connector/use_case.h"
#include "connector/parse_error.h"
#include "core/descriptors.h"
#include "http/service_error.h"
#include "sql/server_error.h"
#include "sqlbuild/aggregate.h"
#include "sqlbuild/rule_model.h"
#include "textfmt/format.h"

namespace connector {

namespace {

// Cuts each three bytes into four 6-bit indexes and pads a shorter tail with '='. "Man" gives
// "TWFu", "Ma" gives "TWE=", "M" gives "TQ==", and empty input gives an empty string.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Each byte goes through uint8_t first: where char is signed, a byte such as 0xFF would
    // otherwise widen to a negative number and overwrite its neighbours' bits.
    std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                      (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  // One or two bytes are left here, never more; the missing ones count as zero bits in n.
  if (std::size_t rest = data.size() - i; rest != 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63],
            rest == 2 ? kAlphabet[(n >> 6) & 63] : '=', '='};
  }
  return out;
}

}  // namespace

// The descriptor check comes first, so a shortage is answered as 503 even if the chain also
// carries a server record.
core::Error SqlErrorOf(const core::Error& err) {
  if (core::IsOutOfDescriptors(err)) return UnavailableIfOutOfDescriptors(err);
  const auto* record = err.Find<sql::ServerError>();
  if (record == nullptr) return err;
  return http::SqlError(textfmt::Sprintf("%s %s: [%s] %s", record->Severity, record->ErrorCode,
                                         record->SQLState, record->Message),
                        err);
}

// Takes the value by copy so that long strings can be moved out of it instead of copied again.
plugin::RowValue AggregateRowValue(sql::Value value) {
  return std::visit(
      [](auto&& v) -> plugin::RowValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sql::Bytes>) {
          return Base64(v.data);
        } else if constexpr (std::is_same_v<V, sql::DateTime>) {
          // Rounding down, not towards zero, keeps the remainder non-negative before 1970: -0.25 s
          // becomes second -1 plus 750000 microseconds, passed on as 750000000. The largest
          // remainder, 999999 * 1000, still fits in 32 bits.
          auto seconds = std::chrono::floor<std::chrono::seconds>(v.utc);
          auto micros = (v.utc - seconds).count();
          return plugin::DateTime{seconds, static_cast<std::uint32_t>(micros * 1000),
                                  static_cast<int>(v.offset.count())};
        } else {
          return std::move(v);
        }
      },
      std::move(const_cast<sql::Value::Storage&>(value.Get())));
}

namespace {

// A value as AggregateRowValue gives it, written without making the row value first.
void WriteAggregateValue(plugin::RowJsonWriter& out, const sql::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out.Null();
        } else if constexpr (std::is_same_v<V, bool>) {
          out.Bool(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.Int(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.Double(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.String(v);
        } else if constexpr (std::is_same_v<V, sql::Bytes>) {
          out.String(Base64(v.data));
        } else {
          // Takes whatever alternative is not named above, so a new one without utc and offset
          // stops the build here.
          out.DateTime(v.utc, static_cast<int>(v.offset.count()));
        }
      },
      value.Get());
}

}  // namespace

core::Error ReadAggregateRows(sql::Rows& rows, plugin::DataType& out) {
  const std::vector<sql::Column>& columns = rows.Columns();
  std::string shared_name;
  // Holds views into the names owned by `columns`, so no name is copied for the duplicate check.
  std::set<std::string_view> names;
  std::vector<std::string> column_names;
  column_names.reserve(columns.size());
  for (const sql::Column& c : columns) {
    // Only remembers the repeated name; the failure waits for a first row.
    if (!names.insert(c.Name).second && shared_name.empty()) shared_name = c.Name;
    column_names.push_back(c.Name);
  }
  // The keys of every row in byte order, as a map orders them, worked out once.
  const plugin::RowLayout layout(column_names);
  // Made at the first row: a list without rows stays null.
  std::optional<plugin::RowJsonWriter> writer;
  while (rows.Next()) {
    // Checked inside the loop so that a result without rows succeeds even with columns a, b, a;
    // with a row it fails and names "a".
    if (!shared_name.empty()) {
      return core::Error::New(textfmt::Sprintf("two result columns are named %q", shared_name));
    }
    // Looked at before each row: the row that causes the failure is still finished, and the rows
    // after it are only read.
    if (out.Failed()) {
      // The answer cannot be sent any more; only a failure of the result can still change it.
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto value = rows.Get(i);
        if (!value) return value.error();
      }
      continue;
    }
    if (!writer) writer.emplace(out);
    writer->BeginRow();
    // Entries come in key order but carry the original position: for columns b, a the first entry
    // is a with column 1.
    for (const plugin::RowLayout::Entry& entry : layout.Entries()) {
      auto value = rows.Get(entry.column);
      if (!value) {
        // The row has been begun and may hold some keys already, so it is cancelled rather than
        // ended.
        writer->CancelRow();
        return value.error();
      }
      writer->EncodedKey(entry.encodedKey);
      WriteAggregateValue(*writer, *value);
    }
    writer->EndRow();
    // Tested after every row, so a failed move to the temporary file stops the read at once
    // instead of at the end of the result.
    if (!out.SpillFailure().empty()) {
      return core::Error::Wrap(out.SpillError(), "plugin_use_case useCase Aggregate spill failed");
    }
  }
  // Next() returns false both at the end and on a failure; only Err() tells them apart.
  if (rows.Err()) return rows.Err();
  return {};
}

}  // namespace connector

namespace plugin_use_case {

namespace {

// A request without a rule group yields an empty rule list instead of dereferencing an empty
// pointer.
std::vector<sqlbuild::common::Rule> BuilderRules(const plugin::RuleGroup& group) {
  if (!group) return {};
  return sqlbuild::common::ReqRuleGroupToRuleGroup(*group);
}

core::Error Wrapped(const core::Error& err, const char* message) {
  return core::Error::Wrap(err, message);
}

}  // namespace

core::Result<plugin::GetAggregateResponse> useCase::Aggregate(
    const core::Context& ctx, const plugin::GetAggregateRequest& req) {
  // Compiled before connecting, so a rule group that cannot be compiled costs no session.
  auto text =
      sqlbuild::builder::BuildAggregate(connector::kDialect, BuilderRules(req.RuleGroup), {}, ctx)
          .ToSQL();
  if (!text)
    return core::Fail(Wrapped(text.error(), "plugin_use_case useCase Aggregate ToSQL failed"));

  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) return core::Fail(pool.error());
  connector::PoolCloser closer(*pluginService_, *pool, ctx, log_, "");

  auto rows = pool->Query(ctx, *text);
  if (!rows) return core::Fail(connector::SqlErrorOf(rows.error()));
  plugin::GetAggregateResponse answer;
  // A large answer moves to a temporary file as it grows, as a load-data chunk does.
  answer.Rows.SpillPast(kChunkSpillBytes, spillFolder_);
  if (core::Error err = connector::ReadAggregateRows(*rows, answer.Rows)) {
    // Errors raised on this side, such as a repeated column name, carry no server record and come
    // back unchanged; a spill that ran out of descriptors becomes the 503.
    return core::Fail(connector::SqlErrorOf(err));
  }
  return answer;
}

std::vector<std::string> useCase::AggregateFuncsImplemented() {
  return {connector::kAggregateFunctions.begin(), connector::kAggregateFunctions.end()};
}

core::Result<plugin::CountAggregateResponse> useCase::CountAggregate(
    const core::Context& ctx, const plugin::CountAggregateRequest& req) {
  // Only builds the statement; its text is made after Connect, so when both would fail the caller
  // sees the connection error.
  auto statement = sqlbuild::builder::BuildAggregateCount(connector::kDialect,
                                                          BuilderRules(req.RuleGroup), {}, ctx);

  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) return core::Fail(pool.error());
  connector::PoolCloser closer(*pluginService_, *pool, ctx, log_, "");

  auto text = statement.ToSQL();
  if (!text) {
    return core::Fail(Wrapped(text.error(), "plugin_use_case useCase CountAggregate ToSQL failed"));
  }
  auto rows = pool->Query(ctx, *text);
  if (!rows) return core::Fail(connector::SqlErrorOf(rows.error()));
  // Checked before the first Next(), so a result of the wrong width is refused whether or not it
  // has rows.
  if (rows->Columns().size() != 1) {
    return core::Fail(textfmt::Sprintf("sql: expected %d destination arguments in Scan, not 1",
                                       rows->Columns().size()));
  }
  // No row means either a failed result or an empty one; the failure is reported first, and an
  // empty result is an error, not a count of 0.
  if (!rows->Next()) {
    if (rows->Err()) return core::Fail(connector::SqlErrorOf(rows->Err()));
    return core::Fail("sql: no rows in result set");
  }
  auto value = rows->Get(0);
  if (!value) return core::Fail(connector::SqlErrorOf(value.error()));
  // No conversion is tried: a count delivered as a double or as text gives null here and is
  // refused.
  const std::int64_t* count = value->As<std::int64_t>();
  if (count == nullptr) {
    return core::Fail(textfmt::Sprintf(
        "sql: Scan error on column index 0, name %q: converting %s to int64 is unsupported",
        rows->Columns()[0].Name, value->DebugString()));
  }
  // Copied out before the result advances, so the answer does not depend on the row's value
  // outliving the next call.
  const std::int64_t total = *count;
  (void)rows->Next();  // to the end of the one-row result: its session may serve others
  return plugin::CountAggregateResponse{total};
}

core::Result<plugin::GetColumnsResponse> useCase::AggregateGetColumns(
    const core::Context& ctx, const plugin::GetAggregateRequest& req) {
  auto text =
      sqlbuild::builder::BuildAggregate(connector::kDialect, BuilderRules(req.RuleGroup), {}, ctx)
          .ToSQL();
  if (!text) {
    return core::Fail(
        Wrapped(text.error(), "plugin_use_case useCase AggregateGetColumns ToSQL failed"));
  }

  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) {
    return core::Fail(
        Wrapped(pool.error(), "plugin_use_case useCase AggregateGetColumns Connect failed"));
  }
  connector::PoolCloser closer(*pluginService_, *pool, ctx, log_,
                               "plugin_use_case useCase AggregateGetColumns CloseConnect failed");

  auto rowsFailed = [](const core::Error& err) {
    return http::BadRequestError(
        "plugin_use_case useCase AggregateGetColumns getColumns Rows failed", err);
  };
  // Tries the wrapped statement first and falls back to the plain text. A failure of the wrapped
  // form is only logged; the caller sees an error only if the plain statement fails too.
  auto rows = getColumnsWithWrap(ctx, *pool, *text);
  // True while `rows` belongs to the wrapped statement. Only then may EndProbe run, since the
  // plain statement can return real rows.
  bool probe = true;
  if (!rows) {
    log_.ErrorfWithCtx(ctx, "plugin_use_case useCase AggregateGetColumns withWrap failed: %v",
                       rows.error());
    probe = false;
    rows = getColumns(ctx, *pool, *text);
    if (!rows) return core::Fail(rowsFailed(rows.error()));
  }
  // A result without columns gets one more try with the plain statement. The first result is read
  // out and closed beforehand, because the request's pool logs in at most once and the second
  // query may need that same session.
  if (rows->Columns().empty()) {
    if (probe) connector::EndProbe(*rows);
    rows->Close();
    probe = false;
    rows = getColumns(ctx, *pool, *text);
    if (!rows) return core::Fail(rowsFailed(rows.error()));
  }
  // The columns are taken before the probe is read to its end.
  plugin::GetColumnsResponse answer{ColumnList(rows->Columns()), std::nullopt};
  if (probe) connector::EndProbe(*rows);
  return answer;
}

}  // namespace plugin_use_case
