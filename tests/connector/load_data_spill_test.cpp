// A load-data chunk too large for memory through the service binary against the
// Vertica-protocol test server: past 64 MiB it moves to its temporary file and comes back byte
// for byte; a temporary folder that cannot take the file ends the stream with a clear error;
// and a file that loses its bytes before they are read back ends the answer short, never with
// a complete chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connector/test_server.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using nlohmann::json;
using testsupport::ServiceOptions;
using testsupport::ServiceProcess;

// A load-data body for the first `rows` rows of bench.million_rows (about 156 bytes a row).
std::string LoadBody(std::int64_t rows, std::int64_t limit) {
  const json fields = ConnectFieldsSpec().Json();
  const std::string sql =
      "select * from bench.million_rows order by id limit " + std::to_string(rows);
  return json{{"connect_fields", fields},
              {"query_fields", {{{"name", "sql"}, {"value", sql}}}},
              {"limit", limit}}
      .dump();
}

// The rows of every chunk of a load-data answer, joined by commas as one list holds them.
std::string JoinedRows(const std::string& body) {
  const std::string open = R"({"data":[)", close = R"(],"progress":)";
  std::string rows;
  for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
    const std::size_t from = at + open.size();
    const std::size_t to = body.find(close, from);
    if (to == std::string::npos) break;
    if (!rows.empty() && to > from) rows += ',';
    rows.append(body, from, to - from);
    at = to;
  }
  return rows;
}

// The service's descriptor of a file in `folder`, or -1.
int DescriptorIn(pid_t pid, const std::filesystem::path& folder) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

class LoadDataSpill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    char pattern[] = "/tmp/dv-load-spill-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  static std::optional<testhttp::Response> Load(const ServiceProcess& service,
                                                const std::string& body) {
    testhttp::Connection c(service.Port(), 120s);
    return c.RoundTrip(testhttp::Post("/api/v1/load-data", body));
  }
  std::filesystem::path folder_;
};

// 500,000 rows in one chunk ("limit":0) make about 78 MB, past the 64 MiB at which the chunk
// moves to its temporary file; the same rows in two chunks of 250,000 stay in memory.
TEST_F(LoadDataSpill, AChunkPastTheThresholdComesBackFromItsFileByteForByte) {
  ServiceProcess service(DV_SERVICE_BINARY, {.config = {{"path", {{"tmp_storage", folder_}}}},
                                             .dirPrefix = "dv-load-spill"});
  ASSERT_TRUE(service.WaitServing());
  auto whole = Load(service, LoadBody(500000, 0));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body.substr(0, 300);
  ASSERT_GT(whole->body.size(), std::size_t{64} << 20) << "the chunk must pass the threshold";
  EXPECT_TRUE(whole->body.ends_with(
      R"(],"progress":0,"total":0,"complete":true,"error":""})"))
      << whole->body.substr(whole->body.size() - 200);

  auto paged = Load(service, LoadBody(500000, 250000));
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->status, 200) << paged->body.substr(0, 300);
  const std::string expected = JoinedRows(paged->body), got = JoinedRows(whole->body);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the rows differ";
  EXPECT_TRUE(got.starts_with(R"({"amount":1.5,"created_at":"2020-01-01T00:00:01Z",)"))
      << got.substr(0, 200);
  EXPECT_TRUE(Eventually([&] { return DescriptorIn(service.Pid(), folder_) == -1; }, 5s))
      << "the file goes with its chunk";
}

// A folder that cannot take the file: a small chunk is still served, a large one ends the
// stream with the folder and the system's reason.
TEST_F(LoadDataSpill, AFolderThatCannotTakeTheFileEndsTheStreamWithAClearError) {
  const std::string folder = "/nonexistent/dv-load-spill";
  ServiceProcess service(DV_SERVICE_BINARY, {.config = {{"path", {{"tmp_storage", folder}}}},
                                             .dirPrefix = "dv-load-no-spill"});
  ASSERT_TRUE(service.WaitServing());
  auto small = Load(service, LoadBody(1000, 0));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_TRUE(small->body.ends_with(R"(,"complete":true,"error":""})")) << small->body.size();

  auto large = Load(service, LoadBody(500000, 0));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body,
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"cannot create a )"
            R"(temporary file in /nonexistent/dv-load-spill: No such file or directory"})");
  EXPECT_TRUE(Eventually(
      [&] {
        return service.Log().find("module_use_case useCase read spill failed") !=
               std::string::npos;
      },
      5s));
}

// The file loses its bytes while the answer waits for a client that does not read: the rest
// of the answer cannot come back, and the stream ends without its complete chunk (the mark a
// client takes a load for finished by).
TEST_F(LoadDataSpill, AFileCutBeforeItIsReadBackCutsTheAnswer) {
  ServiceProcess service(DV_SERVICE_BINARY, {.config = {{"path", {{"tmp_storage", folder_}}}},
                                             .dirPrefix = "dv-load-spill-cut"});
  ASSERT_TRUE(service.WaitServing());
  testhttp::Connection c(service.Port(), 30s);
  ASSERT_TRUE(c.Send(testhttp::Post("/api/v1/load-data", LoadBody(500000, 0))));
  // The head comes once the chunk is complete in its file; the client then stops reading.
  while (c.Pending().find(R"({"data":[)") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  const int fd = DescriptorIn(service.Pid(), folder_);
  ASSERT_GE(fd, 0) << "the chunk must be in its file";
  const std::string path = "/proc/" + std::to_string(service.Pid()) + "/fd/" + std::to_string(fd);
  const int cut = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(cut, 0) << path;
  ::close(cut);

  // Read on until the connection closes or the chunked body ends.
  while (!c.Pending().ends_with("\r\n0\r\n\r\n") && c.ReadMore()) {
  }
  EXPECT_LT(c.Pending().size(), std::size_t{64} << 20) << "the answer must stop at the cut";
  EXPECT_EQ(c.Pending().find(R"("complete":true)"), std::string::npos);
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = service.Log();
        return log.find("cannot read the temporary file in " + folder_.string() +
                        ": it ended early") != std::string::npos;
      },
      10s))
      << service.Log().substr(0, 2000);
}

}  // namespace
