#pragma once
// The Vertica data source as the plugin API serves it: descriptor, connection check, DSN,
// table catalogue, column discovery, row paging and the bulk load. Every operation that
// touches the database opens its own pool through the connection service and closes it on
// every way out (its session then goes back to the shared sessions when clean). A statement never outlives its request: each runs with the request's
// context (or a child of it), so a client that goes away, a failed sibling statement or the
// service stopping cancels it on the server through the driver.
#include <memory>
#include <string>
#include <vector>

#include "connector/plugin_service.h"
#include "logging/system_logger.h"
#include "plugin/use_case.h"

namespace plugin_use_case {

class useCase final : public TabularSourceInterface, public DatabaseInterface {
 public:
  explicit useCase(std::shared_ptr<const plugin_service::Interface> pluginService,
                   const logging::ContextLogger& log = logging::ProcessLogger());

  // Interface and TabularSourceInterface.
  core::Error CheckConnection(const core::Context& ctx, const plugin::ConnectRequest& req) override;
  core::Result<plugin::GetColumnsResponse> GetColumns(
      const core::Context& ctx, const plugin::GetColumnsRequest& req) override;
  core::Result<plugin::GetRowsResponse> GetRows(const core::Context& ctx,
                                                const plugin::GetRowsRequest& req) override;
  plugin::InfoResponse Info(const core::Context& ctx) override;
  // A negative limit cannot size a chunk: the stream then carries one error and nothing is
  // read from the database.
  LoadDataStreams LoadData(const core::Context& ctx, const plugin::LoadDataRequest& req) override;
  // A load-data chunk whose text passes this many bytes moves to a temporary file in
  // `folder` (path.tmp_storage; the system's temporary folder when empty) as it grows.
  static constexpr std::size_t kChunkSpillBytes = std::size_t{64} << 20;
  void SetSpillFolder(std::string folder) { spillFolder_ = std::move(folder); }

  // DatabaseInterface.
  core::Result<plugin::GetAggregateResponse> Aggregate(
      const core::Context& ctx, const plugin::GetAggregateRequest& req) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  core::Result<plugin::GetColumnsResponse> AggregateGetColumns(
      const core::Context& ctx, const plugin::GetAggregateRequest& req) override;
  core::Result<plugin::CountAggregateResponse> CountAggregate(
      const core::Context& ctx, const plugin::CountAggregateRequest& req) override;
  plugin::GetDSNResponse GetDsn(const plugin::GetDSNRequest& req) override;
  core::Result<plugin::TableListResponse> TableList(const core::Context& ctx,
                                                    const plugin::TableListRequest& req) override;

  // The column probe (SELECT * FROM (q) t  WHERE 1 = 0), its error translated.
  core::Result<sql::Rows> getColumnsWithWrap(const core::Context& ctx, const sql::Pool& pool,
                                             const std::string& q) const;
  // q itself, its error translated.
  core::Result<sql::Rows> getColumns(const core::Context& ctx, const sql::Pool& pool,
                                     const std::string& q) const;
  // The result's columns as the wire lists them: excluded types left out, base types found;
  // null when none is left.
  plugin::List<plugin::ColumnInfo> ColumnList(const std::vector<sql::Column>& columns) const;

 private:
  // The page statement of GetRows, read into `page` (left null when no row comes).
  core::Error ReadPage(const core::Context& ctx, const sql::Pool& pool, const std::string& q,
                       const plugin::GetRowsRequest& req, plugin::DataType& page) const;
  // The count statement of GetRows.
  core::Result<std::int64_t> ReadTotal(const core::Context& ctx, const sql::Pool& pool,
                                       const std::string& q) const;

  std::shared_ptr<const plugin_service::Interface> pluginService_;
  const logging::ContextLogger& log_;
  // Where a load-data chunk past kChunkSpillBytes moves (empty: the system's temporary folder).
  std::string spillFolder_;
};

}  // namespace plugin_use_case

namespace connector {

// The Vertica use case over a connection service, as the service wires it at start: the
// "vertica" driver and SQL dialect are registered first (both idempotent).
// `spillFolder`: where a load-data chunk too large for memory goes (path.tmp_storage; the
// system's temporary folder when empty).
// `options`: how database connections are made (the database.* settings).
std::shared_ptr<plugin_use_case::useCase> NewVerticaUseCase(
    std::string spillFolder = {}, plugin_service::ConnectOptions options = {});

// Closes the idle database sessions of every use case NewVerticaUseCase made (each gets a
// Terminate, so the database sees the session end); a session a request gives back later is
// closed too. The stop sequence calls it once the HTTP server has stopped. Idempotent.
void CloseDatabaseSessions();

}  // namespace connector
