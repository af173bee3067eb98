/*
 * Serves the plugin operations over HTTP by passing bound requests to one shared use case object.
 * Most operations go through Serve, which finds out by dynamic_cast whether the use case offers
 * the needed interface, and then through Answer, which writes the JSON. Loading data is split in
 * two: LoadDataMiddleware binds the body, stores it on the exchange and sends the headers, and
 * LoadData must run after it to pump chunks from the producer's queues to the client. Once those
 * headers are out, failures can only be told inside the stream. Operations packs the methods into
 * handlers for the router.
 */
#include "api/plugin_handler.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/handlers.h"
#include "core/channel.h"
#include "http/service_error.h"
#include "metrics/service_metrics.h"
#include "plugin/rows.h"

namespace plugin_api {

using plugin_use_case::ApiInterfaceList;
using plugin_use_case::ApiInterfaceTable;
using plugin_use_case::DatabaseInterface;
using plugin_use_case::Interface;
using plugin_use_case::TabularSourceInterface;

Handler::Handler(const http::RestService& restService,
                 std::shared_ptr<plugin_use_case::Interface> pluginUseCase,
                 const http::LogPort& log)
    : restService_(restService), pluginUseCase_(std::move(pluginUseCase)), log_(log) {}

std::shared_ptr<Handler> NewHandler(const http::RestService& restService,
                                     std::shared_ptr<plugin_use_case::Interface> pluginUseCase,
                                     const http::LogPort& log) {
  return std::make_shared<Handler>(restService, std::move(pluginUseCase), log);
}

namespace {

// Counts the rows and body bytes of one data answer (or stream chunk) on its route.
void CountStreamed(const http::Exchange& ex, std::size_t rows, std::int64_t bytes) {
  // A negative byte count is taken as 0, because a counter may only grow: -1 counts as 0 bytes, 40
  // as 40.
  metrics::CountStreamed(ex.FullPath(), static_cast<double>(rows),
                         static_cast<double>(std::max<std::int64_t>(bytes, 0)));
}

// The result of an operation that cannot fail, in the shape Serve expects.
template <class T>
core::Result<T> Ok(T value) {
  return value;
}

// The aggregate answer written around its rows, which are JSON text already (part of it
// perhaps in a temporary file): no copy of the whole answer is made. The bytes are those of
// json::Marshal(response); a small answer still goes out whole with its length, a large one
// in pieces. A failed write is recorded on the exchange, as Exchange::Data records it.
void WriteAggregateAnswer(http::Exchange& ex, const plugin::GetAggregateResponse& response) {
  http::ResponseWriter& w = ex.Writer();
  w.WriteHeader(200);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  auto write = [&w](std::string_view piece) -> core::Error {
    if (piece.empty()) return {};
    auto written = w.Write(piece);
    if (!written) return written.error();
    return {};
  };
  // Null rows and empty rows differ on the wire: null gives {"rows":null} and an empty list gives
  // {"rows":[]}. The opening and closing pieces both depend on this flag, so they must be changed
  // together.
  const bool rows = !response.Rows.IsNull();
  core::Error err = write(rows ? R"({"rows":[)" : R"({"rows":null)");
  if (!err && rows) err = response.Rows.ForEachPiece(write);
  if (!err) err = write(rows ? "]}" : "}");
  if (err) {
    ex.RecordError(err);
    w.Abort();  // a part of the rows must not read as the whole answer
    return;
  }
  // Reached only after the last piece was written, so an aborted answer adds nothing to the
  // streamed totals. The byte count is the writer's whole body size, the wrapping JSON included.
  CountStreamed(ex, response.Rows.Size(), w.Size());
}

}  // namespace

template <class Response>
void Handler::Answer(http::Exchange& ex, const char* operation, const Response& response) const {
  if constexpr (std::is_same_v<Response, plugin::GetAggregateResponse>) {
    // Both failures are looked up before the first byte goes out, while a proper error answer is
    // still possible; once WriteAggregateAnswer has started, it can only abort. A marshal failure
    // wins over a spill failure when both are present.
    std::string failure = response.Rows.MarshalFailure();
    if (failure.empty()) failure = response.Rows.SpillFailure();
    if (!failure.empty()) {
      return restService_.ResponseError(
          ex, core::Error::Wrap(core::Error::New(failure), std::string("plugin_api Handler ") +
                                                               operation + " Marshal failed"));
    }
    return WriteAggregateAnswer(ex, response);
  }
  // The text is complete before anything is sent, so a marshal failure can still become an error
  // answer. This holds the whole answer in memory, unlike the aggregate path above.
  auto text = plugin::MarshalResponse(response);
  if (!text) {
    return restService_.ResponseError(
        ex, core::Error::Wrap(text.error(),
                              std::string("plugin_api Handler ") + operation + " Marshal failed"));
  }
  ex.JSON(200, *text);
  if constexpr (std::is_same_v<Response, plugin::GetRowsResponse>) {
    CountStreamed(ex, response.Rows.Size(), static_cast<std::int64_t>(text->size()));
  }
}

// Capability, then body, then the use case, then the answer.
template <class Capability, class Request, class Call>
void Handler::Serve(http::Exchange& ex, const char* operation, Call&& call) const {
  // A cast of a null pointer gives null, so a handler without a use case ends here as well, with
  // the same 501 as a use case that lacks the interface. The check comes before Bind, so an
  // unsupported operation answers 501 even when its body is malformed.
  auto* capability = dynamic_cast<Capability*>(pluginUseCase_.get());
  if (capability == nullptr) return api::NotImplemented(ex);
  Request request;
  if (core::Error err = restService_.Bind(ex, request)) {
    return restService_.ResponseError(ex, err);
  }
  auto result = call(*capability, request);
  if (!result) return restService_.ResponseError(ex, result.error());
  Answer(ex, operation, *result);
}

void Handler::Info(http::Exchange& ex) const {
  // Info does not go through Serve, as it has no body to bind, so it needs its own null check
  // before the pointer is used.
  if (!pluginUseCase_) return api::NotImplemented(ex);
  Answer(ex, "Info", pluginUseCase_->Info(ex.Ctx()));
}

void Handler::CheckConnection(http::Exchange& ex) const {
  if (!pluginUseCase_) return api::NotImplemented(ex);
  plugin::ConnectRequest request;
  if (core::Error err = restService_.Bind(ex, request)) {
    return restService_.ResponseError(ex, err);
  }
  if (core::Error err = pluginUseCase_->CheckConnection(ex.Ctx(), request)) {
    return restService_.ResponseError(ex, err);
  }
  // Success has no body, so no later write would push the status out; WriteHeaderNow sends it
  // explicitly.
  ex.Status(200);
  ex.Writer().WriteHeaderNow();
}

void Handler::GetDsn(http::Exchange& ex) const {
  Serve<DatabaseInterface, plugin::GetDSNRequest>(
      ex, "GetDsn", [](DatabaseInterface& uc, const plugin::GetDSNRequest& req) {
        // GetDsn yields a plain value, while Serve tests its call's result for an error; Ok
        // bridges the two.
        return Ok(uc.GetDsn(req));
      });
}

void Handler::GetColumns(http::Exchange& ex) const {
  Serve<Interface, plugin::GetColumnsRequest>(
      ex, "GetColumns", [&](Interface& uc, const plugin::GetColumnsRequest& req) {
        return uc.GetColumns(ex.Ctx(), req);
      });
}

void Handler::GetRows(http::Exchange& ex) const {
  Serve<TabularSourceInterface, plugin::GetRowsRequest>(
      ex, "GetRows", [&](TabularSourceInterface& uc, const plugin::GetRowsRequest& req) {
        return uc.GetRows(ex.Ctx(), req);
      });
}

void Handler::TableList(http::Exchange& ex) const {
  Serve<DatabaseInterface, plugin::TableListRequest>(
      ex, "TableList", [&](DatabaseInterface& uc, const plugin::TableListRequest& req) {
        return uc.TableList(ex.Ctx(), req);
      });
}

void Handler::Aggregate(http::Exchange& ex) const {
  Serve<DatabaseInterface, plugin::GetAggregateRequest>(
      ex, "Aggregate", [&](DatabaseInterface& uc, const plugin::GetAggregateRequest& req) {
        return uc.Aggregate(ex.Ctx(), req);
      });
}

void Handler::AggregateGetColumns(http::Exchange& ex) const {
  Serve<DatabaseInterface, plugin::GetAggregateRequest>(
      ex, "AggregateGetColumns",
      [&](DatabaseInterface& uc, const plugin::GetAggregateRequest& req) {
        return uc.AggregateGetColumns(ex.Ctx(), req);
      });
}

void Handler::CountAggregate(http::Exchange& ex) const {
  Serve<DatabaseInterface, plugin::CountAggregateRequest>(
      ex, "CountAggregate", [&](DatabaseInterface& uc, const plugin::CountAggregateRequest& req) {
        return uc.CountAggregate(ex.Ctx(), req);
      });
}

void Handler::AggregateFuncsImplemented(http::Exchange& ex) const {
  // The same capability test as in Serve, repeated because this operation takes no request body. A
  // null use case also ends in 501.
  auto* database = dynamic_cast<DatabaseInterface*>(pluginUseCase_.get());
  if (database == nullptr) return api::NotImplemented(ex);
  Answer(ex, "AggregateFuncsImplemented", database->AggregateFuncsImplemented());
}

void Handler::DatasetList(http::Exchange& ex) const {
  Serve<ApiInterfaceList, plugin::DatasetListRequest>(
      ex, "DatasetList", [&](ApiInterfaceList& uc, const plugin::DatasetListRequest& req) {
        return uc.DatasetList(ex.Ctx(), req);
      });
}

void Handler::DatasetTable(http::Exchange& ex) const {
  Serve<ApiInterfaceTable, plugin::DatasetTableRequest>(
      ex, "DatasetTable", [&](ApiInterfaceTable& uc, const plugin::DatasetTableRequest& req) {
        return uc.DatasetTable(ex.Ctx(), req);
      });
}

// ---- load-data ----

void Handler::LoadDataMiddleware(http::Exchange& ex) const {
  // The null check and the binding both happen before any header is sent, so these failures still
  // get an ordinary status and error body.
  if (!pluginUseCase_) return api::NotImplemented(ex);
  plugin::LoadDataRequest request;
  if (core::Error err = restService_.Bind(ex, request)) {
    return restService_.ResponseError(ex, err);
  }
  // LoadData reads the request back under this key and with exactly this type; storing another
  // type would make its any_cast fail and leave it with a default request. The body is bound here
  // and not read again there.
  ex.Set(kBodyKey, std::move(request));
  http::ResponseWriter& w = ex.Writer();
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("Transfer-Encoding", "chunked");
  // From here on every outcome is reported inside the stream.
  w.WriteHeader(200);
  // Sends the status and headers now, before the producer has delivered anything. Headers set
  // after this point would come too late.
  w.WriteHeaderNow();
  (void)w.Flush();  // a client already gone is noticed by the stream's first look
}

std::string InnermostText(const core::Error& err) {
  core::Error link = err;
  // Follows the causes down to the last link, but stops early at one that carries a ServiceError,
  // whose own text is kept. With A wrapping B wrapping C the result is C's text; if B carries a
  // ServiceError, it is B's.
  while (link.Cause() && !dynamic_cast<const http::ServiceError*>(link.Payload())) {
    link = link.Cause();
  }
  return link.Text();
}

core::Error Handler::WriteChunk(http::ResponseWriter& w, const plugin::DataChunk& chunk) const {
  // Tested before the first write, so a chunk whose rows could not be marshalled leaves no partial
  // JSON in the stream and the caller gets only the error.
  if (chunk.Data.Failed()) {
    return core::Error::Wrap(
        core::Error::New("json: error calling MarshalJSON for type plugin_client.DataType: " +
                         chunk.Data.Failure()),
        "module_api - writeChunk Marshal failed");
  }
  // The rows are already JSON text: write the chunk around them instead of copying them into
  // one more buffer. The bytes are those of json::Marshal(chunk).
  std::string head = R"({"data":)";
  // Head and tail enclose the rows, and the closing bracket is added below only when one was
  // opened here. With null data, progress 5, total 10, not complete and no error, the chunk reads
  // {"data":null,"progress":5,"total":10,"complete":false,"error":""}.
  if (chunk.Data.IsNull()) {
    head += "null";
  } else {
    head += '[';
  }
  std::string tail;
  if (!chunk.Data.IsNull()) tail += ']';
  tail += R"(,"progress":)";
  tail += std::to_string(chunk.Progress);
  tail += R"(,"total":)";
  tail += std::to_string(chunk.Total);
  tail += R"(,"complete":)";
  tail += chunk.Complete ? "true" : "false";
  tail += R"(,"error":)";
  json::Writer::AppendQuoted(tail, chunk.Error);
  tail += '}';

  // A spill failure known by now is returned before the head is written. An error met later, while
  // the pieces are being written, leaves a chunk cut off in the stream.
  if (!chunk.Data.SpillFailure().empty()) {
    return core::Error::Wrap(core::Error::New(chunk.Data.SpillFailure()),
                             "module_api - writeChunk failed");
  }
  auto write = [&w](std::string_view piece) -> core::Error {
    if (piece.empty()) return {};
    auto written = w.Write(piece);
    if (!written) return core::Error::Wrap(written.error(), "module_api - writeChunk Write failed");
    return {};
  };
  if (core::Error err = write(head)) return err;
  // A large chunk's rows come back from their temporary file piece by piece.
  if (core::Error err = chunk.Data.ForEachPiece(write)) return err;
  return write(tail);
}

void Handler::LoadData(http::Exchange& ex) const {
  plugin::LoadDataRequest request;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. When nothing
  // usable is stored, the default request goes to the use case.
  if (const std::any* stored = ex.Get(kBodyKey)) {
    if (const auto* bound = std::any_cast<plugin::LoadDataRequest>(stored)) request = *bound;
  }
  // The producer watches this context: it ends with the stream, whichever way the stream ends.
  auto [ctx, cancel] = core::Context::WithCancel(ex.Ctx());
  // A destructor does the cancelling so that every exit, an exception included, tells the producer
  // to stop; otherwise it could go on producing for a stream that nobody reads.
  struct CancelAtEnd {
    core::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancelAtEnd{cancel};

  plugin_use_case::LoadDataStreams streams = pluginUseCase_->LoadData(ctx, request);
  http::ResponseWriter& w = ex.Writer();
  // A queue that the use case did not supply counts as closed from the start, so its null pointer
  // is never dereferenced in the selects below.
  bool chunksClosed = !streams.Chunks;
  bool errorsClosed = !streams.Errors;

  // One step: wait for the first of cancellation, an error and a chunk. True: stop.
  auto step = [&]() -> bool {
    // Both queues closed before a chunk marked complete or an error arrived: nothing more can
    // come, and a select would have no queue to wait on.
    if (chunksClosed && errorsClosed) {
      log_.ErrorlnWithCtx(ex.Ctx(),
                          "plugin_api Handler LoadData: the stream ended without a final chunk");
      return true;
    }
    std::optional<plugin::DataChunk> chunk;
    std::optional<core::Error> failure;
    auto onError = [&](std::optional<core::Error> e) {
      if (e) {
        failure = std::move(*e);
      } else {
        errorsClosed = true;
      }
    };
    auto onChunk = [&](std::optional<plugin::DataChunk> c) {
      if (c) {
        chunk = std::move(*c);
      } else {
        chunksClosed = true;
      }
    };
    core::Result<std::size_t> which;
    // A closed queue is left out of the select. It would be ready at once every time with an empty
    // value, and the loop would spin instead of waiting for the queue that is still open.
    if (errorsClosed) {
      which = core::Select(ctx, core::OnReceive(*streams.Chunks, onChunk));
    } else if (chunksClosed) {
      which = core::Select(ctx, core::OnReceive(*streams.Errors, onError));
    } else {
      which = core::Select(ctx, core::OnReceive(*streams.Errors, onError),
                           core::OnReceive(*streams.Chunks, onChunk));
    }
    // Select itself failed, as when the context is cancelled. This is only logged; no error chunk
    // is written.
    if (!which) {
      log_.ErrorlnWithCtx(ex.Ctx(), which.error().Text());
      return true;
    }
    if (failure) {
      log_.ErrorlnWithCtx(ex.Ctx(), failure->Text());
      plugin::DataChunk errorChunk;
      // The client gets just the innermost text, while the log line above keeps the text of the
      // full error. An error from the producer is final: the step stops whether or not this chunk
      // could be written.
      errorChunk.Error = InnermostText(*failure);
      if (core::Error err = WriteChunk(w, errorChunk)) {
        log_.ErrorlnWithCtx(ex.Ctx(),
                            core::Error::Wrap(err, "plugin_api Handler LoadData writeChunk failed")
                                .Text());
      }
      return true;
    }
    if (!chunk) return false;  // a queue was closed; look at the other one
    // The size before the write gives this chunk's share of the total. A negative size counts as
    // 0: going from -1 to 40 counts 40 bytes, and from 40 to 100 counts 60.
    const std::int64_t before = w.Size();
    if (core::Error err = WriteChunk(w, *chunk)) {
      log_.ErrorlnWithCtx(
          ex.Ctx(), core::Error::Wrap(err, "plugin_api Handler LoadData writeChunk failed").Text());
      return true;
    }
    CountStreamed(ex, chunk->Data.Size(), w.Size() - std::max<std::int64_t>(before, 0));
    // The producer ends the stream by marking a chunk complete; anything still queued after it is
    // not read.
    return chunk->Complete;
  };

  while (true) {
    // Looked at before each step, so a client that has left is noticed before the next wait.
    // Leaving the loop also cancels the producer's context through the guard above.
    if (w.ClientGone()) {
      log_.ErrorlnWithCtx(ex.Ctx(), "client gone in middle of stream");
      break;
    }
    const bool stop = step();
    (void)w.Flush();  // a failed flush shows as a client gone at the next look
    if (stop) break;
  }
}

api::PluginOperations Operations(std::shared_ptr<const Handler> handler) {
  api::PluginOperations ops;
  // Without a handler the operations stay default-constructed, and no method is bound to a null
  // pointer.
  if (!handler) return ops;
  auto bind = [&handler](void (Handler::*method)(http::Exchange&) const) {
    // The inner lambda copies the shared_ptr, so each bound operation keeps the handler alive
    // after this function returns. The outer lambda's reference to the parameter is used only
    // while this function runs.
    return http::HandlerFunc([handler, method](http::Exchange& ex) { ((*handler).*method)(ex); });
  };
  ops.Info = bind(&Handler::Info);
  ops.GetColumns = bind(&Handler::GetColumns);
  ops.LoadDataMiddleware = bind(&Handler::LoadDataMiddleware);
  ops.LoadData = bind(&Handler::LoadData);
  ops.DatasetList = bind(&Handler::DatasetList);
  ops.DatasetTable = bind(&Handler::DatasetTable);
  ops.GetRows = bind(&Handler::GetRows);
  ops.GetDsn = bind(&Handler::GetDsn);
  ops.Aggregate = bind(&Handler::Aggregate);
  ops.AggregateGetColumns = bind(&Handler::AggregateGetColumns);
  ops.CountAggregate = bind(&Handler::CountAggregate);
  ops.TableList = bind(&Handler::TableList);
  ops.AggregateFuncsImplemented = bind(&Handler::AggregateFuncsImplemented);
  ops.CheckConnection = bind(&Handler::CheckConnection);
  return ops;
}

}  // namespace plugin_api
