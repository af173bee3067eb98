#pragma once
// The contract between the generic SQL layer (Pool, Rows) and a database driver, and the
// registry of drivers by name. Thread model: one driver connection is used by one thread at a
// time; the pool hands each connection to one caller until its rows are closed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "sql/value.h"

namespace sql {

// One result column as the server describes it.
struct Column {
  std::string Name;
  // Database type name without length, precision or scale: "INT", "VARCHAR", "TIMESTAMPTZ",
  // "INTERVAL DAY TO SECOND", or a user-defined type's own name such as "geometry".
  std::string DatabaseTypeName;
  std::uint32_t TypeOid = 0;
  std::int32_t TypeModifier = -1;
  bool Nullable = true;
};

namespace driver {

// A result being read from a connection. Values of the current row stay valid until the next
// call to Next or Close.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<Column>& Columns() const = 0;
  // true: a row is current; false: the result has ended.
  virtual core::Result<bool> Next() = 0;
  virtual core::Result<Value> Get(std::size_t column) const = 0;
  // The value as the server sent it; nullopt for NULL.
  virtual std::optional<std::string_view> Raw(std::size_t column) const = 0;
  // Stops reading. Leaves the connection idle, or marks it unusable when it cannot.
  virtual void Close() = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement; `args` bind to its placeholders. The context covers the whole life of
  // the returned rows: when it ends, the statement is cancelled and the connection abandoned.
  virtual core::Result<std::unique_ptr<Rows>> Query(const core::Context& ctx, std::string_view sql,
                                                    std::span<const Value> args) = 0;
  virtual core::Result<void> Ping(const core::Context& ctx) = 0;
  // False once the connection is in an unknown state (cancelled, broken, mid-result).
  virtual bool Reusable() const = 0;
  // Fit for another client: Reusable and no transaction open.
  virtual bool Clean() const { return Reusable(); }
  // Looks at an idle connection without waiting or sending anything: true when the server
  // has closed or reset it, or sent something nobody asked for.
  virtual bool LostWhileIdle() const { return !Reusable(); }
  // Says goodbye to the server and closes the socket. Idempotent.
  virtual void Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual core::Result<std::unique_ptr<Conn>> Connect(const core::Context& ctx,
                                                      const std::string& dsn) = 0;
};

// Makes a driver available to Pool::Open under `name`; a later registration replaces it.
void Register(std::string name, std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> Lookup(std::string_view name);

}  // namespace driver
}  // namespace sql
