/*
 * Keeps the dialects in one process-wide map behind a reader-writer lock and quotes text by a
 * dialect's settings. Lookups hand out shared ownership, so replacing a dialect leaves statements
 * that hold the old one unaffected.
 */
#include "sqlbuild/dialect.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace sqlbuild {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Dialect>, std::less<>> dialects;
};

Registry& GetRegistry() {
  // Built on first use, so registration works even during static initialization.
  static Registry registry;
  return registry;
}

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  const std::size_t old_size = out.size();
  // The callback works from its own sizes: libstdc++ 12 hands it the grown capacity.
  out.resize_and_overwrite(old_size + 2 * s.size() + 2, [&](char* buffer, std::size_t) {
    // The returned length trims the worst-case size: a"b reserves 8 characters and keeps 6.
    return static_cast<std::size_t>(WriteQuoted(buffer + old_size, s, quote) - buffer);
  });
}

}  // namespace

void RegisterDialect(std::string name, DialectOptions options) {
  auto dialect = std::make_shared<const Dialect>(Dialect{name, std::move(options)});
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  r.dialects[std::move(name)] = std::move(dialect);
}

std::shared_ptr<const Dialect> FindDialect(std::string_view name) {
  Registry& r = GetRegistry();
  {
    std::shared_lock lock(r.mu);
    auto it = r.dialects.find(name);
    if (it != r.dialects.end()) return it->second;
  }
  // Made anew for each such call and not stored, so lookups leave the map unchanged.
  return std::make_shared<const Dialect>(Dialect{std::string(name), DialectOptions{}});
}

bool IsDialectRegistered(std::string_view name) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  return r.dialects.find(name) != r.dialects.end();
}

void AppendQuotedIdentifier(std::string& out, std::string_view name, const DialectOptions& d) {
  AppendQuoted(out, name, d.identifier_quote);
}

void AppendQuotedText(std::string& out, std::string_view text, const DialectOptions& d) {
  AppendQuoted(out, text, d.text_quote);
}

}  // namespace sqlbuild
