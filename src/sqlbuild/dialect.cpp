#include "sqlbuild/dialect.h"

#include <cstring>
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

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  // The usual piece holds no quote: quote, text and quote go in with one copy.
  if (s.empty() || std::memchr(s.data(), quote, s.size()) == nullptr) {
    // The callback is given the requested size, not the one it is handed: libstdc++ 12 hands
    // it the grown capacity.
    const std::size_t old_size = out.size();
    const std::size_t new_size = old_size + s.size() + 2;
    out.resize_and_overwrite(new_size, [&s, quote, old_size, new_size](char* buffer, std::size_t) {
      char* at = buffer + old_size;
      *at++ = quote;
      if (!s.empty()) std::memcpy(at, s.data(), s.size());
      at[s.size()] = quote;
      return new_size;
    });
    return;
  }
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
