// The bulk load: a producer task reads the whole result of a query and hands it to the
// load-data handler in chunks of `limit` rows, each row written into the chunk's JSON text as
// it is read. The queues hold no value, so at most one chunk is being filled while the
// handler writes the previous one. A chunk whose text passes kChunkSpillBytes (a large
// `limit`, or 0) moves to a temporary file as it grows, so memory stays bounded whatever the
// chunk's size; the bytes on the wire are the same.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "connector/pool_closer.h"
#include "connector/row_reader.h"
#include "connector/use_case.h"

namespace plugin_use_case {

namespace {

using core::Error;

struct Producer {
  core::Context ctx;
  plugin::LoadDataRequest req;
  LoadDataStreams streams;
  std::shared_ptr<const plugin_service::Interface> service;
  const logging::ContextLogger& log;
  std::string spillFolder;

  plugin::DataChunk NewChunk(std::size_t reserve) const {
    plugin::DataChunk chunk;
    chunk.Data = plugin::DataType::EmptyList();
    chunk.Data.Reserve(reserve);
    chunk.Data.SpillPast(useCase::kChunkSpillBytes, spillFolder);
    return chunk;
  }

  // Each hand-over waits for the handler or the end of the request, whichever comes first.
  bool Hand(plugin::DataChunk chunk) { return !streams.Chunks->Send(ctx, std::move(chunk)); }
  void Fail(Error err) { (void)streams.Errors->Send(ctx, std::move(err)); }

  void Run() {
    if (req.Limit < 0) {
      Fail(Error::Wrap(Error::New("limit " + std::to_string(req.Limit) +
                                  " is negative: it must be 0 (one chunk) or a chunk size"),
                       "module_use_case useCase read failed"));
      return;
    }
    auto pool = service->Connect(ctx, req.ConnectFields);
    if (!pool) return Fail(Error::Wrap(pool.error(), "module_use_case useCase read Connect failed"));
    connector::PoolCloser closer(*service, *pool, ctx, log,
                                 "plugin_use_case useCase read CloseConnect failed");

    // The statement runs with the request's context: when the request ends early the driver
    // cancels it on the server instead of leaving it to run to its end.
    auto rows = pool->Query(ctx, service->PrepareSql(req.QueryFields));
    if (!rows) {
      if (ctx.Done()) return;
      return Fail(Error::Wrap(rows.error(), "module_use_case useCase read Rows failed"));
    }
    connector::RowReader reader(rows->Columns(), *service);
    const auto limit = static_cast<std::size_t>(req.Limit);

    plugin::DataChunk chunk = NewChunk(0);
    std::optional<plugin::RowJsonWriter> writer(std::in_place, chunk.Data);
    std::size_t lastChunkBytes = 0;
    while (true) {
      if (!rows->Next()) {
        if (ctx.Done()) return;
        if (rows->Err()) return Fail(Error::Wrap(rows->Err(), "module_use_case useCase read Next failed"));
        chunk.Complete = true;
        (void)Hand(std::move(chunk));
        return;
      }
      if (Error err = reader.Read(*rows, *writer)) {
        return Fail(Error::Wrap(err, "module_use_case useCase read mapScan failed"));
      }
      if (chunk.Data.Failed()) {
        // A value the wire cannot carry (a year outside 0..9999): say so now rather than
        // hand over a chunk that cannot be written.
        return Fail(Error::Wrap(Error::New(chunk.Data.Failure()),
                                "module_use_case useCase read mapScan failed"));
      }
      if (!chunk.Data.SpillFailure().empty()) {
        return Fail(Error::Wrap(chunk.Data.SpillError(), "module_use_case useCase read spill failed"));
      }
      if (ctx.Done()) return;
      if (limit > 0 && writer->RowsWritten() == limit) {
        lastChunkBytes = std::max(lastChunkBytes, chunk.Data.Elements().size());
        writer.reset();
        if (!Hand(std::move(chunk))) return;
        chunk = NewChunk(lastChunkBytes + lastChunkBytes / 8);
        writer.emplace(chunk.Data);
      }
    }
  }
};

}  // namespace

LoadDataStreams useCase::LoadData(const core::Context& ctx, const plugin::LoadDataRequest& req) {
  LoadDataStreams streams = LoadDataStreams::Make();
  // The producer owns what it uses; it ends with its last hand-over or with the request.
  std::thread([producer = Producer{ctx, req, streams, pluginService_, log_, spillFolder_}]() mutable {
    producer.Run();
  }).detach();
  return streams;
}

}  // namespace plugin_use_case
