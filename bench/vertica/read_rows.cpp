// Reads one query's whole result through the driver and prints rows/s and MB/s.
//   vertica_read_rows <dsn> <sql> [raw|decode]
// MB counts each value's text plus one separator, as COPY's text output does.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sql/pool.h"
#include "vertica/driver.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dsn> <sql> [raw|decode]\n", argv[0]);
    return 2;
  }
  bool decode = argc < 4 || std::string(argv[3]) == "decode";
  vertica::RegisterDriver();
  auto pool = sql::Pool::Open("vertica", argv[1]);
  if (!pool) return 1;
  auto started = std::chrono::steady_clock::now();
  auto rows = pool->Query(core::Context::Background(), argv[2]);
  if (!rows) {
    std::fprintf(stderr, "query failed: %s\n", rows.error().Text().c_str());
    return 1;
  }
  std::size_t columns = rows->Columns().size();
  long long count = 0, bytes = 0, nulls = 0;
  while (rows->Next()) {
    ++count;
    for (std::size_t i = 0; i < columns; ++i) {
      auto raw = rows->Raw(i);
      bytes += (raw ? static_cast<long long>(raw->size()) : 2) + 1;
      if (decode) {
        auto v = rows->Get(i);
        if (!v) {
          std::fprintf(stderr, "decode failed: %s\n", v.error().Text().c_str());
          return 1;
        }
        nulls += v->IsNull();
      }
    }
  }
  if (rows->Err()) {
    std::fprintf(stderr, "read failed: %s\n", rows->Err().Text().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The client's own CPU time shows the driver's cost apart from the server's.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  std::printf(
      "driver(%s) rows=%lld columns=%zu MB=%.1f seconds=%.3f rows/s=%.0f MB/s=%.1f "
      "client_cpu_s=%.2f peak_rss_MB=%.1f\n",
      decode ? "decode" : "raw", count, columns, bytes / 1e6, secs, count / secs,
      bytes / 1e6 / secs, cpu, usage.ru_maxrss / 1024.0);
  return 0;
}
