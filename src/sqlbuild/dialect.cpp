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
  static Registry registry;
  return registry;
}

// Appends `s` between quotes as it stands; false (and nothing appended) when `s` holds the
// quote. One pass copies and checks: names are short, so library calls would cost more.
bool AppendQuotedPlain(std::string& out, std::string_view s, char quote) {
  const std::size_t old_size = out.size();
  const std::size_t new_size = old_size + s.size() + 2;
  bool plain = true;
  // The callback works from its own sizes: libstdc++ 12 hands it the grown capacity.
  out.resize_and_overwrite(new_size, [&](char* buffer, std::size_t) {
    char* at = buffer + old_size;
    *at++ = quote;
    for (char c : s) {
      if (c == quote) {
        plain = false;
        return old_size;
      }
      *at++ = c;
    }
    *at = quote;
    return new_size;
  });
  return plain;
}

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  if (AppendQuotedPlain(out, s, quote)) return;
  out += quote;
  for (;;) {
    std::size_t at = s.find(quote);
    if (at == std::string_view::npos) break;
    out.append(s.data(), at + 1);
    out += quote;  // doubled
    s.remove_prefix(at + 1);
  }
  out.append(s);
  out += quote;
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
