#include "connector/use_case.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "connector/catalogue.h"
#include "connector/connect.h"
#include "connector/parse_error.h"
#include "connector/pool_closer.h"
#include "connector/row_reader.h"
#include "connector/statements.h"
#include "core/task_group.h"
#include "core/version.h"
#include "plugin/descriptor.h"
#include "sqlbuild/dialect.h"
#include "vertica/driver.h"
#include "vertica/tls.h"

namespace plugin_use_case {

using connector::PoolCloser;
using core::Error;

// The logger is kept as a reference, so it has to outlive this object; the service is held by
// shared ownership.
useCase::useCase(std::shared_ptr<const plugin_service::Interface> pluginService,
                 const logging::ContextLogger& log)
    : pluginService_(std::move(pluginService)), log_(log) {}

plugin::InfoResponse useCase::Info(const core::Context&) {
  return plugin::VerticaInfo(core::ProgramVersion());
}

plugin::GetDSNResponse useCase::GetDsn(const plugin::GetDSNRequest& req) {
  return plugin::GetDSNResponse{pluginService_->GetDSN(req.ConnectFields)};
}

Error useCase::CheckConnection(const core::Context& ctx, const plugin::ConnectRequest& req) {
  // Always a new login: a changed password must fail the check even while a session of the
  // old one is idle.
  auto pool = pluginService_->ConnectFresh(ctx, req.ConnectFields);
  if (!pool) return Error::Wrap(pool.error(), "module_use_case useCase CheckConnection Connect failed");
  if (Error err = pluginService_->CloseConnect(&*pool)) {
    return Error::Wrap(err, "plugin_use_case useCase CheckConnection CloseConnect failed");
  }
  return {};
}

// ---- table catalogue ----

namespace {

// The catalogue rows of a result, read by column name.
core::Result<std::vector<connector::CustomSchemeTableList>> ScanCatalogue(sql::Rows& rows) {
  const auto& columns = rows.Columns();
  // Gives the first column of that name, or nothing. Looking positions up by name keeps the scan
  // independent of the order in the statement's select list.
  auto indexOf = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].Name == name) return i;
    }
    return std::nullopt;
  };
  auto schema = indexOf("table_schema"), table = indexOf("table_name"),
       column = indexOf("column_name"), type = indexOf("data_type");
  // Checked before any row is read, since the positions are dereferenced for each row below.
  if (!schema || !table || !column || !type) {
    return core::Fail("missing destination name in the catalogue result");
  }
  // A NULL value becomes an empty text, so it does not fail the scan.
  auto text = [&](std::size_t i) { return std::string(rows.Raw(i).value_or("")); };
  std::vector<connector::CustomSchemeTableList> out;
  while (rows.Next()) {
    out.push_back({text(*schema), text(*table), text(*column), text(*type)});
  }
  // Next also returns false when reading breaks off, so without this check a partial catalogue
  // would pass for a complete one.
  if (rows.Err()) return core::Fail(rows.Err());
  return out;
}

// Changes a to z and leaves other bytes alone, whatever the locale: "varchar" becomes "VARCHAR".
std::string ToUpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

core::Result<plugin::TableListResponse> useCase::TableList(const core::Context& ctx,
                                                           const plugin::TableListRequest& req) {
  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) return core::Fail(Error::Wrap(pool.error(), "plugin_use_case useCase Connect TableList failed"));
  PoolCloser closer(*pluginService_, *pool, ctx, log_, "");

  // The search text reaches the server as a bound value, never as part of the statement.
  std::string pattern = connector::CatalogueSearchPattern(req.Search);
  // One flag steers both statements and the argument list. They have to agree: with a pattern each
  // statement has one placeholder and args holds one value, without it there are none.
  bool withPattern = !pattern.empty();
  std::vector<sql::Value> args;
  if (withPattern) args.emplace_back(pattern);

  auto count = pool->QueryValue(ctx, connector::CatalogueCountStatement(withPattern), args);
  if (!count) return core::Fail(Error::Wrap(count.error(), "plugin_use_case useCase TableList Get failed"));
  const std::int64_t* total = count->As<std::int64_t>();
  // As gives a null pointer when the value is of another type, so this test has to come before
  // total is dereferenced for the answer.
  if (total == nullptr) {
    return core::Fail(Error::Wrap(Error::New("the count is not an integer: " + count->DebugString()),
                                  "plugin_use_case useCase TableList Get failed"));
  }

  auto rows = pool->Query(ctx, connector::CataloguePageStatement(withPattern, req.Offset, req.Limit),
                          args);
  if (!rows) {
    return core::Fail(Error::Wrap(rows.error(), "plugin_use_case useCase TableList QueryContext failed"));
  }
  auto scanned = ScanCatalogue(*rows);
  if (!scanned) {
    return core::Fail(Error::Wrap(scanned.error(), "plugin_use_case useCase TableList ScanAll failed"));
  }

  plugin::TableListResponse answer;
  // Makes the list present from the start: a search without matches answers with an empty list,
  // not with null.
  answer.Table.emplace();
  // The total counts matching tables and views before excluded types are looked at, so it can be
  // larger than the number of tables listed over all pages.
  answer.Count = *total;
  for (auto& table : connector::CustomSchemeToTable(*scanned)) {
    std::vector<plugin::TableListResponseTableColumn> kept;
    for (auto& column : *table.Columns) {
      if (pluginService_->ExcludeType(column.Type)) continue;
      // The exclusion test gets the type name as the catalogue spells it, while the base type is
      // looked up by the upper-case form. The answer keeps the original spelling in Type.
      column.BaseType = pluginService_->DetectBaseType(ToUpperAscii(column.Type));
      kept.push_back(std::move(column));
    }
    // A table is dropped when none of its columns is kept. With three tables on the page, one of
    // them holding just excluded types, the answer lists two and Count is unchanged.
    if (kept.empty()) continue;
    table.Columns = std::move(kept);
    answer.Table->push_back(std::move(table));
  }
  return answer;
}

// ---- column discovery ----

core::Result<sql::Rows> useCase::getColumnsWithWrap(const core::Context& ctx, const sql::Pool& pool,
                                                    const std::string& q) const {
  auto rows = pool.Query(ctx, connector::ColumnProbeStatement(q));
  if (!rows) {
    return core::Fail(Error::Wrap(connector::parseError(rows.error()),
                                  "module_use_case useCase getColumnsWithWrap Rows failed"));
  }
  return rows;
}

// Runs q itself, unlike the probe, so the server does the full work of the query even if the
// caller wants just the column descriptions.
core::Result<sql::Rows> useCase::getColumns(const core::Context& ctx, const sql::Pool& pool,
                                            const std::string& q) const {
  auto rows = pool.Query(ctx, q);
  if (!rows) {
    return core::Fail(Error::Wrap(connector::parseError(rows.error()),
                                  "module_use_case useCase getColumns Rows failed"));
  }
  return rows;
}

plugin::List<plugin::ColumnInfo> useCase::ColumnList(const std::vector<sql::Column>& columns) const {
  plugin::List<plugin::ColumnInfo> list;
  for (const sql::Column& c : columns) {
    if (pluginService_->ExcludeType(c.DatabaseTypeName)) continue;
    // The list is created at the first column that is kept; if all are excluded, or there are no
    // columns, it stays null.
    if (!list) list.emplace();
    list->push_back(plugin::ColumnInfo{c.Name, c.Name, c.DatabaseTypeName,
                                       pluginService_->DetectBaseType(c.DatabaseTypeName)});
  }
  return list;
}

core::Result<plugin::GetColumnsResponse> useCase::GetColumns(const core::Context& ctx,
                                                             const plugin::GetColumnsRequest& req) {
  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) return core::Fail(Error::Wrap(pool.error(), "module_use_case useCase GetColumns Connect failed"));
  PoolCloser closer(*pluginService_, *pool, ctx, log_,
                    "plugin_use_case useCase GetColumns CloseConnect failed");

  std::string q = pluginService_->PrepareSql(req.QueryFields);
  auto rows = getColumnsWithWrap(ctx, *pool, q);
  bool probe = true;
  if (!rows) {
    log_.ErrorfWithCtx(ctx, "plugin_use_case useCase GetColumns withWrap failed: %v",
                       rows.error().Text());
    probe = false;
    rows = getColumns(ctx, *pool, q);
    if (!rows) {
      return core::Fail(Error::Wrap(connector::parseError(rows.error()),
                                    "module_use_case useCase GetColumns getColumns failed"));
    }
  }
  // Only the descriptions are read; the rows of a fallback are dropped with the result.
  plugin::GetColumnsResponse answer;
  answer.Columns = ColumnList(rows->Columns());
  if (probe) connector::EndProbe(*rows);
  rows->Close();
  return answer;
}

// ---- row paging ----

core::Result<plugin::GetRowsResponse> useCase::GetRows(const core::Context& ctx,
                                                       const plugin::GetRowsRequest& req) {
  auto pool = pluginService_->Connect(ctx, req.ConnectFields);
  if (!pool) return core::Fail(Error::Wrap(pool.error(), "module_use_case useCase GetRows Connect failed"));
  PoolCloser closer(*pluginService_, *pool, ctx, log_,
                    "plugin_use_case useCase GetRows CloseConnect failed");

  std::string q = pluginService_->PrepareSql(req.QueryFields);
  plugin::GetRowsResponse answer;  // rows stay null when the page is empty
  // One login per request: the page and the count run side by side only when a second session
  // of the identity is idle; otherwise one after the other on the request's session.
  if (!pool->TakeIdle(ctx)) {
    if (Error err = ReadPage(ctx, *pool, q, req, answer.Rows)) {
      return core::Fail(Error::Wrap(Error::Wrap(err, "module_use_case useCase GetRows getRows failed"),
                                    "module_use_case useCase GetRows Wait failed"));
    }
    auto total = ReadTotal(ctx, *pool, q);
    if (!total) {
      return core::Fail(
          Error::Wrap(Error::Wrap(total.error(), "module_use_case useCase GetRows getTotal failed"),
                      "module_use_case useCase GetRows Wait failed"));
    }
    answer.Total = *total;
    return answer;
  }
  {
    // The first failure cancels the group's context, and with it the other statement on
    // the server.
    core::TaskGroup group(ctx);
    group.Go([&](const core::Context& gctx) -> Error {
      Error err = ReadPage(gctx, *pool, q, req, answer.Rows);
      return err ? Error::Wrap(err, "module_use_case useCase GetRows getRows failed") : Error();
    });
    group.Go([&](const core::Context& gctx) -> Error {
      auto total = ReadTotal(gctx, *pool, q);
      if (!total) return Error::Wrap(total.error(), "module_use_case useCase GetRows getTotal failed");
      answer.Total = *total;
      return {};
    });
    if (Error err = group.Wait()) {
      return core::Fail(Error::Wrap(err, "module_use_case useCase GetRows Wait failed"));
    }
  }
  return answer;
}

Error useCase::ReadPage(const core::Context& ctx, const sql::Pool& pool, const std::string& q,
                        const plugin::GetRowsRequest& req, plugin::DataType& page) const {
  auto rows = pool.Query(ctx, connector::PageStatement(q, req.OrderBy,
                                                       static_cast<int>(req.SortOrder), req.Limit,
                                                       req.Offset));
  if (!rows) return Error::Wrap(rows.error(), "plugin_use_case useCase getRows Query failed");
  // Built once from the column descriptions and reused for each row, so the choice of columns and
  // keys is not repeated.
  connector::RowReader reader(rows->Columns(), *pluginService_);
  std::optional<plugin::RowJsonWriter> writer;
  while (rows->Next()) {
    // The writer is attached to the page at the first row, which leaves the page null when there
    // is none.
    if (!writer) writer.emplace(page);
    // A row that cannot be read fails the page: a page with a hole is never answered whole.
    if (Error err = reader.Read(*rows, *writer)) return err;
  }
  // A result cut short (a dropped connection) is a failure too, not a shorter page.
  if (rows->Err()) return Error::Wrap(rows->Err(), "plugin_use_case useCase getRows rows.Next failed");
  return {};
}

// Counts the rows of the whole q, without the page's limit and offset: a request for 50 rows out
// of 1200 answers 50 rows and a total of 1200.
core::Result<std::int64_t> useCase::ReadTotal(const core::Context& ctx, const sql::Pool& pool,
                                              const std::string& q) const {
  auto statement = connector::CountStatement(q);
  if (!statement) return core::Fail(Error::Wrap(statement.error(), "module_use_case useCase getTotal failed"));
  auto value = pool.QueryValue(ctx, *statement);
  if (!value) return core::Fail(value.error());
  const std::int64_t* total = value->As<std::int64_t>();
  if (total == nullptr) return core::Fail("the count is not an integer: " + value->DebugString());
  return *total;
}

}  // namespace plugin_use_case

namespace connector {

namespace {

// The session pools of the use cases made for this process, for the stop sequence.
struct ProcessSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<sql::SessionPool>> pools;
};
ProcessSessions& TheProcessSessions() {
  static ProcessSessions* sessions = new ProcessSessions();  // used until the process ends
  return *sessions;
}

}  // namespace

std::shared_ptr<plugin_use_case::useCase> NewVerticaUseCase(
    std::string spillFolder, plugin_service::ConnectOptions options) {
  vertica::RegisterDriver();
  sqlbuild::RegisterDialect(std::string(kDialect));
  vertica::tls::SetReloadFailureLogger([](const std::string& line) {
    logging::ProcessLogger().LogWithCtx(logging::Level::kError, core::Context::Background(), line);
  });
  auto service = std::make_shared<plugin_service::pluginService>(
      logging::ProcessLogger(), connector::kConnectTimeout, std::move(options));
  {
    ProcessSessions& all = TheProcessSessions();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.pools, [](const auto& p) { return p.expired(); });
    all.pools.push_back(service->Sessions());
  }
  auto useCase = std::make_shared<plugin_use_case::useCase>(std::move(service));
  useCase->SetSpillFolder(std::move(spillFolder));
  return useCase;
}

void CloseDatabaseSessions() {
  std::vector<std::shared_ptr<sql::SessionPool>> pools;
  {
    ProcessSessions& all = TheProcessSessions();
    std::lock_guard lock(all.mutex);
    for (const auto& p : all.pools) {
      if (auto pool = p.lock()) pools.push_back(std::move(pool));
    }
  }
  for (const auto& pool : pools) pool->Close();
}

}  // namespace connector
