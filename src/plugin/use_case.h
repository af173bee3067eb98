#pragma once
// The capabilities a data-source use case can offer to the plugin API handlers.
//
// Every use case implements Interface; the others add operations. A use case offers a
// capability by deriving from its class (always `public virtual Interface` underneath, so one
// object can offer several); the handlers find out with dynamic_cast and answer 501 for a
// capability that is missing. For example the Vertica use case:
//
//   class UseCase final : public plugin_use_case::TabularSourceInterface,
//                         public plugin_use_case::DatabaseInterface { ... };
//
// Every operation gets the request's context (cancelled when the client goes away or the
// service stops) and returns its result or an error. An error that carries an
// http::ServiceError anywhere in its chain is answered with that error's status and body;
// anything else is answered 500.
#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "plugin/model.h"

namespace plugin_use_case {

// The two hand-over queues of a bulk load. Neither holds a value: every Send waits for the
// handler to take it (or for the context to end). The producer is the only sender; it sends
// chunks with Complete false, then either one chunk with Complete true or one error, and stops;
// on cancellation it stops without sending. Closing the queues is not needed.
struct LoadDataStreams {
  std::shared_ptr<core::Channel<plugin::DataChunk>> Chunks;
  std::shared_ptr<core::Channel<core::Error>> Errors;

  static LoadDataStreams Make() {
    return {std::make_shared<core::Channel<plugin::DataChunk>>(),
            std::make_shared<core::Channel<core::Error>>()};
  }
};

// What every data source offers.
class Interface {
 public:
  virtual ~Interface() = default;

  // Success: an empty error.
  virtual core::Error CheckConnection(const core::Context& ctx,
                                      const plugin::ConnectRequest& req) = 0;
  virtual core::Result<plugin::GetColumnsResponse> GetColumns(
      const core::Context& ctx, const plugin::GetColumnsRequest& req) = 0;
  virtual plugin::InfoResponse Info(const core::Context& ctx) = 0;
  // Returns the queues at once and fills them from a task of its own; never fails itself.
  virtual LoadDataStreams LoadData(const core::Context& ctx,
                                   const plugin::LoadDataRequest& req) = 0;
};

// A source whose rows can be read page by page.
class TabularSourceInterface : public virtual Interface {
 public:
  virtual core::Result<plugin::GetRowsResponse> GetRows(const core::Context& ctx,
                                                        const plugin::GetRowsRequest& req) = 0;
};

// A SQL data source.
class DatabaseInterface : public virtual Interface {
 public:
  virtual core::Result<plugin::GetAggregateResponse> Aggregate(
      const core::Context& ctx, const plugin::GetAggregateRequest& req) = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() = 0;
  virtual core::Result<plugin::GetColumnsResponse> AggregateGetColumns(
      const core::Context& ctx, const plugin::GetAggregateRequest& req) = 0;
  virtual core::Result<plugin::CountAggregateResponse> CountAggregate(
      const core::Context& ctx, const plugin::CountAggregateRequest& req) = 0;
  // Never fails; does not touch the database.
  virtual plugin::GetDSNResponse GetDsn(const plugin::GetDSNRequest& req) = 0;
  virtual core::Result<plugin::TableListResponse> TableList(
      const core::Context& ctx, const plugin::TableListRequest& req) = 0;
};

// A source that lists datasets.
class ApiInterfaceList : public virtual Interface {
 public:
  virtual core::Result<plugin::DatasetListResponse> DatasetList(
      const core::Context& ctx, const plugin::DatasetListRequest& req) = 0;
};

// A source that answers a dataset as a table.
class ApiInterfaceTable : public virtual Interface {
 public:
  virtual core::Result<plugin::DatasetTableResponse> DatasetTable(
      const core::Context& ctx, const plugin::DatasetTableRequest& req) = 0;
};

// Raised by an exporter for a row whose length differs from the column list.
struct ColumnNumberMismatchError : core::ErrorPayload {
  std::int64_t NumOfColumnsExpected = 0;
  std::int64_t NumOfColumnsActual = 0;
};
// "got row with <actual> columns, but expected <expected>", carrying the record.
core::Error NewColumnNumberMismatchError(std::int64_t expected, std::int64_t actual);

}  // namespace plugin_use_case
