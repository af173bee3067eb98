// The file storage client, reached through a stand-in discovery service that points at a
// second stand-in playing the storage service.
#include <gtest/gtest.h>

#include "http/service_error.h"
#include "logging/authentication.h"
#include "logging/recording_logger.h"
#include "platform/storage_client.h"
#include "stub.h"

using namespace std::chrono_literals;

namespace {

using discovery_stub::Answer;

const std::string kMeta =
    R"({"relative_path":"tmp/a.csv","name":"a.csv","original_name":"report.csv","bucket_name":"b",)"
    R"("is_directory":false,"create_date":"2024-05-17T10:22:33Z","is_temporary":true,"time_to_live_nanoseconds":60})";

class StorageClient : public ::testing::Test {
 protected:
  void SetUp() override { RegisterStorageAt(storage.Url()); }

  void RegisterStorageAt(const std::string& backUrl) {
    auto res = remote::NewHTTPClientService()
                   ->GetClient()
                   ->R()
                   .SetBody(R"({"name":"file-storage","back_url":")" + backUrl + R"(","type":"core"})")
                   .Post(registry.Url() + "/api/module/v1/discovery");
    ASSERT_TRUE(res && res->StatusCode == 200);
  }

  std::shared_ptr<storage_client::Interface> Make() {
    auto discovery = discovery_client::NewClient(
        remote::NewHTTPClientService(), {discovery_client::ClientWithLogger(log)},
        {"", "", "database-vertica", "Vertica", "plugin_sql", registry.Url(), "2.8.2"});
    auto wrapper = std::make_shared<discovery_client::DiscoveryWrapper>(
        discovery, "file-storage", std::vector<discovery_client::DiscoveryOption>{discovery_client::DiscoveryWithLogger(log)});
    return storage_client::NewStorageClient(remote::NewHTTPClientService(), wrapper, "database-vertica", log);
  }

  core::Context UserCtx() {
    auto info = std::make_shared<authentication::AuthenticationInfo>();
    info->id = 7;
    info->username = "ann";
    return authentication::WithAuthenticationInfo(core::Context(), info);
  }

  discovery_stub::Stub registry;
  discovery_stub::Stub storage;
  logging::RecordingLogger log;
};

TEST_F(StorageClient, BuildingItSendsNothing) {
  registry.Reset();
  auto client = Make();
  EXPECT_TRUE(registry.Requests().empty());
}

TEST_F(StorageClient, CallsCarryTheModuleHeadersAndDecodeTheAnswer) {
  auto client = Make();
  storage.Script(Answer("GET", "/api/module/v1/storage-meta/abc", 200, kMeta));
  auto meta = client->GetFileInfo(UserCtx(), "abc");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->OriginalName, "report.csv");
  EXPECT_TRUE(meta->IsTemporary);
  EXPECT_EQ(meta->TimeToLiveNanoseconds, 60);
  auto got = storage.Requests("GET", "/api/module/v1/storage-meta/abc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["module-name"], "database-vertica");
  const authentication::AuthenticationInfo ann{7, "ann", false};
  EXPECT_EQ(got[0].headers["authentication"], ann.ToBase64());

  storage.Script(Answer("POST", "/api/module/v1/storage/make-temporary/abc", 200));
  EXPECT_FALSE(client->MakeTmp(UserCtx(), "abc", 5000));
  auto tmp = storage.Requests("POST", "/api/module/v1/storage/make-temporary/abc");
  ASSERT_EQ(tmp.size(), 1u);
  EXPECT_EQ(tmp[0].body, R"({"time_to_live_nanoseconds":5000})");
  EXPECT_EQ(tmp[0].headers["content-type"], "application/json");
}

TEST_F(StorageClient, UploadsAreMultipartForms) {
  auto client = Make();
  storage.Script(Answer("PUT", "/api/module/v1/storage", 200, kMeta));
  storage_client::RequestPutFileTmp request;
  request.File = remote::BytesBody(std::string(100000, 'z'));
  request.Filename = "report \"q\".csv";
  request.TimeToLiveNanoseconds = 60;
  auto meta = client->PutFileTmp(UserCtx(), request);
  ASSERT_TRUE(meta) << meta.error().Text();
  auto put = storage.Requests("PUT", "/api/module/v1/storage");
  ASSERT_EQ(put.size(), 1u);
  const std::string& contentType = put[0].headers["content-type"];
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  EXPECT_EQ(put[0].body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report \\\"q\\\".csv\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             std::string(100000, 'z') + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n60\r\n--" +
                             boundary + "--\r\n");
  EXPECT_EQ(put[0].headers.count("module-name"), 0u);  // the temporary upload sends no module headers

  storage.Script(Answer("PUT", "/api/module/v1/persistent-storage", 200, kMeta));
  storage_client::RequestPutFile permanent;
  permanent.File = remote::BytesBody("abc");
  permanent.Filename = "a.csv";
  ASSERT_TRUE(client->PutFile(UserCtx(), permanent));
  auto persistent = storage.Requests("PUT", "/api/module/v1/persistent-storage");
  ASSERT_EQ(persistent.size(), 1u);
  EXPECT_EQ(persistent[0].headers["module-name"], "database-vertica");
}

TEST_F(StorageClient, StatusFailuresAreNotRetried) {
  auto client = Make();
  storage.Script(Answer("DELETE", "/api/module/v1/storage/abc", 500, "disk full"));
  core::Error err = client->Delete(UserCtx(), "abc");
  EXPECT_EQ(err.Text(),
            "tools storage_client client Delete Do failed: tools discovery_client DiscoveryWrapper Do failed: attempts "
            "ended: tools storage_client client Delete response failed: status code 500 Internal Server Error - "
            "response disk full");
  EXPECT_EQ(storage.Requests("DELETE", "/").size(), 1u);

  storage.Script(Answer("GET", "/api/module/v1/storage/gone", 404));
  auto missing = client->GetFromStorage(UserCtx(), "gone", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(storage_client::ErrFileNotFound())) << missing.error().Text();
  auto gets = storage.Requests("GET", "/api/module/v1/storage/gone");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "zip=true");

  storage.Script(Answer("GET", "/api/module/v1/static/x/y.txt", 200, "static bytes"));
  auto file = client->GetFromStatic(UserCtx(), "x/y.txt", false);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->ContentLength, 12);
  auto bytes = remote::ReadAll(*file->Body);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "static bytes");
}

TEST_F(StorageClient, TransportFailuresAreRetriedWithANewLookUp) {
  std::string closedUrl;
  {
    discovery_stub::Stub gone;
    closedUrl = gone.Url();
  }
  registry.Reset();
  RegisterStorageAt(closedUrl);
  auto client = Make();
  core::Error err = client->MakePermanent(UserCtx(), "abc");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("tools storage_client client MakePermanent Do failed: tools discovery_client "
                                     "DiscoveryWrapper Do failed: attempts ended: tools storage_client client "
                                     "MakePermanent Post failed: "))
      << err.Text();
  EXPECT_EQ(registry.Requests("GET", "/api/v1/discovery/file-storage").size(), 4u);
}

TEST_F(StorageClient, AnUnreachableRegistryGives502) {
  registry.Reset();  // the registry no longer knows the storage service
  auto client = Make();
  auto [ctx, cancel] = core::Context::WithTimeout(UserCtx(), 500ms);
  auto meta = client->GetFileInfo(ctx, "abc");
  ASSERT_FALSE(meta);
  const http::ServiceError* se = http::FindServiceError(meta.error());
  ASSERT_NE(se, nullptr) << meta.error().Text();
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_EQ(se->Message, "file-storage can't be reached");
  EXPECT_TRUE(storage.Requests().empty());
}

}  // namespace
