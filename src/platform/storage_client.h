#pragma once
// The client of the platform's file storage service, reached through the address the
// discovery service gives for the module "file-storage". Building it makes no network call;
// this service builds it and never calls it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "json/codec.h"
#include "logging/system_logger.h"
#include "platform/discovery_client.h"
#include "platform/http_client.h"

namespace storage_client {

struct ResponseFileMeta {
  std::string RelativePath;
  std::string Name;
  std::string OriginalName;
  std::string BucketName;
  bool IsDirectory = false;
  std::string CreateDate;  // RFC 3339
  bool IsTemporary = false;
  std::int64_t TimeToLiveNanoseconds = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("relative_path", &ResponseFileMeta::RelativePath),
                        json::Field("name", &ResponseFileMeta::Name),
                        json::Field("original_name", &ResponseFileMeta::OriginalName),
                        json::Field("bucket_name", &ResponseFileMeta::BucketName),
                        json::Field("is_directory", &ResponseFileMeta::IsDirectory),
                        json::Field("create_date", &ResponseFileMeta::CreateDate),
                        json::Field("is_temporary", &ResponseFileMeta::IsTemporary),
                        json::Field("time_to_live_nanoseconds", &ResponseFileMeta::TimeToLiveNanoseconds));
  }
};

struct RequestPutFile {
  std::shared_ptr<remote::Body> File;  // read to its end while the upload is sent
  std::string Filename;
};
struct RequestPutFileTmp : RequestPutFile {
  std::int64_t TimeToLiveNanoseconds = 0;
};
struct RequestMoveToStaticStorage {
  std::string RelativeStaticPath;
  std::string BucketName;
  std::string FileName;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("relative_static_path", &RequestMoveToStaticStorage::RelativeStaticPath),
                        json::Field("bucket_name", &RequestMoveToStaticStorage::BucketName),
                        json::Field("file_name", &RequestMoveToStaticStorage::FileName));
  }
};
struct RequestMakeTemporary {
  std::int64_t TimeToLiveNanoseconds = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("time_to_live_nanoseconds", &RequestMakeTemporary::TimeToLiveNanoseconds));
  }
};

// A file's content, unread: the caller reads and closes it.
struct FileStream {
  std::shared_ptr<remote::Body> Body;
  std::int64_t ContentLength = -1;  // -1: unknown
};

// GetFromStorage's answer to a 404.
const core::Error& ErrFileNotFound();  // "file not found"

class Interface {
 public:
  virtual ~Interface() = default;
  virtual core::Error HealthCheck(const core::Context& ctx) = 0;
  virtual core::Result<ResponseFileMeta> GetFileInfo(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<ResponseFileMeta> PutFile(const core::Context& ctx, const RequestPutFile& request) = 0;
  virtual core::Result<ResponseFileMeta> PutFileTmp(const core::Context& ctx, const RequestPutFileTmp& request) = 0;
  virtual core::Error MakePermanent(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Error MakeTmp(const core::Context& ctx, const std::string& id, std::int64_t timeToLiveNanoseconds) = 0;
  virtual core::Result<ResponseFileMeta> MoveToStaticStorage(const core::Context& ctx,
                                                             const RequestMoveToStaticStorage& request) = 0;
  virtual core::Result<ResponseFileMeta> SaveFileToBucket(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Error Delete(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<ResponseFileMeta> UnpackZip(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<FileStream> GetFromStorage(const core::Context& ctx, const std::string& id, bool zip) = 0;
  virtual core::Result<FileStream> GetFromStatic(const core::Context& ctx, const std::string& path, bool zip) = 0;
};

// The toolkit's constructor: `moduleName` is sent as "Module-Name".
std::shared_ptr<Interface> NewStorageClient(std::shared_ptr<remote::HTTPClientService> http,
                                            std::shared_ptr<discovery_client::DiscoveryWrapper> wrapper,
                                            std::string moduleName, const logging::ContextLogger& logger);

// The service's constructor: absent arguments end the process ("is nil!"); the wrapper
// resolves "file-storage" and logs through the process logger.
std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> http,
                                     std::shared_ptr<discovery_client::Interface> discovery);

}  // namespace storage_client
