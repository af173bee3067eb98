// What a session costs the driver alone, against the test server: a new session (connect,
// login, the session's time zone) and get-rows' two statements (a page of one row and its
// count) on a session already open. Prints p50 and p99 in milliseconds, one line per figure:
//
//   connector_session_driver <url> <label> [rounds]
//
// `url`: vertica://user:password@host:port/db[?tlsmode=...]; `label` heads the lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/pool.h"
#include "vertica/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

void Print(const std::string& label, const char* what, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-6s %-44s p50 %7.3f ms  p99 %7.3f ms  (%zu runs)\n", label.c_str(), what, at(0.5),
              at(0.99), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <label> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], label = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  vertica::RegisterDriver();
  auto ctx = core::Context::Background();

  std::vector<double> login;
  for (int i = 0; i < rounds; ++i) {
    auto pool = sql::Pool::Open("vertica", url, {.MaxIdle = 0});
    auto start = Clock::now();
    auto rows = pool->Query(ctx, "select 1");  // a new session: nothing idle in a new pool
    if (!rows) {
      std::fprintf(stderr, "connect: %s\n", rows.error().Text().c_str());
      return 1;
    }
    login.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rows->Close();
    (void)pool->Close();
  }
  Print(label, "new session (connect + login)", login);

  auto pool = sql::Pool::Open("vertica", url);
  std::vector<double> statements;
  const std::string q = "select id, region, amount, sold_on from sample.sales";
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    {
      auto page = pool->Query(ctx, "select * from (" + q + ") t  OFFSET 0 LIMIT 1 ");
      if (!page) {
        std::fprintf(stderr, "page: %s\n", page.error().Text().c_str());
        return 1;
      }
      while (page->Next()) {
      }
    }
    auto count = pool->QueryValue(ctx, "SELECT COUNT(*) FROM (" + q + ") t ");
    if (!count) {
      std::fprintf(stderr, "count: %s\n", count.error().Text().c_str());
      return 1;
    }
    if (i > 0) statements.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Print(label, "get-rows' two statements on an open session", statements);
  (void)pool->Close();
  return 0;
}
