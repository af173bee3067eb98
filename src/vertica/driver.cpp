/*
 * Plugs Connection into the generic SQL layer. Connect parses the URL first, so a malformed one
 * fails before any network work, then opens a session and passes on either error.
 */
#include "vertica/driver.h"

#include <memory>
#include <mutex>

#include "sql/driver.h"
#include "vertica/connection.h"
#include "vertica/dsn.h"

namespace vertica {

namespace {

class Driver final : public sql::driver::Driver {
 public:
  core::Result<std::unique_ptr<sql::driver::Conn>> Connect(const core::Context& ctx,
                                                           const std::string& url) override {
    auto dsn = ParseDsn(url);
    if (!dsn) return core::Fail(dsn.error());
    auto conn = Connection::Open(ctx, *dsn);
    if (!conn) return core::Fail(conn.error());
    return std::unique_ptr<sql::driver::Conn>(std::move(*conn));
  }
};

}  // namespace

void RegisterDriver() {
  static std::once_flag once;
  // Repeated or concurrent calls still register just one shared Driver.
  std::call_once(once, [] { sql::driver::Register("vertica", std::make_shared<Driver>()); });
}

}  // namespace vertica
