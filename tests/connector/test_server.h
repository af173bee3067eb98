#pragma once
// What the connector's tests need of the test servers (scripts/test-env up, then source
// build/test-env/env.sh): connection fields for the Vertica-protocol server, a look at the
// PostgreSQL behind it (which statements run, how many sessions are open), and counts of
// this process's open files and threads.
#include <dirent.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "plugin/model.h"

namespace connector_test {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool ServerConfigured() {
  return !Env("DV_TEST_VERTICA_HOST").empty() && !Env("DV_TEST_VERTICA_PORT").empty() &&
         !Env("DV_TEST_PG_CONNINFO").empty();
}

inline constexpr const char* kSkipReason =
    "DV_TEST_VERTICA_HOST/PORT or DV_TEST_PG_CONNINFO not set: run scripts/test-env up and "
    "source build/test-env/env.sh";

// Connection fields as the platform sends them; any of them can be replaced.
struct ConnectFieldsSpec {
  std::string host = Env("DV_TEST_VERTICA_HOST");
  std::string port = Env("DV_TEST_VERTICA_PORT");
  std::string database = Env("DV_TEST_VERTICA_DATABASE");
  std::string login = Env("DV_TEST_VERTICA_USER");
  std::string password = Env("DV_TEST_VERTICA_PASSWORD");

  std::vector<std::pair<std::string, std::string>> Pairs() const {
    return {{"host", host}, {"port", port}, {"database", database}, {"login", login},
            {"password", password}};
  }
  // The fields as a request body's "connect_fields" holds them.
  nlohmann::json Json() const {
    nlohmann::json fields = nlohmann::json::array();
    for (auto& [name, value] : Pairs()) fields.push_back({{"name", name}, {"value", value}});
    return fields;
  }
  plugin::List<plugin::FieldValue> Fields() const {
    std::vector<plugin::FieldValue> out;
    for (auto& [name, value] : Pairs()) out.push_back(plugin::FieldValue{name, value, std::nullopt});
    return out;
  }
};

inline plugin::List<plugin::FieldValue> SqlField(std::string sql) {
  return std::vector<plugin::FieldValue>{plugin::FieldValue{"sql", std::move(sql), std::nullopt}};
}

// One answer of the PostgreSQL behind the test server: the first value of `query`, or -1.
inline long PgCount(const std::string& query) {
  std::string conninfo = Env("DV_TEST_PG_CONNINFO");
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) return -1;
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(pg.get(), query.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return -1;
  return std::atol(PQgetvalue(r.get(), 0, 0));
}

// Statements holding `marker` that PostgreSQL is running for the test server.
inline long RunningStatements(const std::string& marker) {
  return PgCount(
      "select count(*) from pg_stat_activity where state = 'active' and query like '%" + marker +
      "%' and pid <> pg_backend_pid()");
}

// Sessions the test server holds on PostgreSQL for the connections of one client process (this
// one by default); other tests running at the same time use the server too.
inline long ServerSessions(std::string pid = "") {
  if (pid.empty()) pid = std::to_string(::getpid());
  return PgCount(
      "select count(*) from pg_stat_activity where backend_type = 'client backend' and "
      "usename = 'vsim' and application_name = 'vsim client " + pid + "'");
}

// Polls `condition` every 20 ms until it holds or `limit` passes; whether it held.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts the threads that live as long as the process (the deadline timer), so that counts
// taken afterwards see only what an operation leaves behind.
inline void StartProcessWideThreads() {
  (void)core::Context::WithTimeout(core::Context::Background(), std::chrono::hours(1));
}

inline long CountEntries(const char* dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
// Open file descriptors and threads of a process ("self" or a pid).
inline long OpenFds(const std::string& pid = "self") {
  return CountEntries(("/proc/" + pid + "/fd").c_str());
}
inline long Threads(const std::string& pid = "self") {
  return CountEntries(("/proc/" + pid + "/task").c_str());
}

// Open files and threads of a process once they have stopped changing for a moment (a
// connection that just ended may still be closing its thread).
struct ProcessCounts {
  long fds = 0, threads = 0;
  bool operator==(const ProcessCounts&) const = default;
  bool AtMost(const ProcessCounts& o) const { return fds <= o.fds && threads <= o.threads; }
};
inline ProcessCounts CountsOf(const std::string& pid) { return {OpenFds(pid), Threads(pid)}; }
inline ProcessCounts SettledCounts(const std::string& pid = "self") {
  ProcessCounts last = CountsOf(pid);
  for (int stable = 0, round = 0; stable < 6 && round < 100; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ProcessCounts now = CountsOf(pid);
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace connector_test
