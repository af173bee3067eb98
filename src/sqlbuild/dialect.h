#pragma once
// Named SQL dialects. The registry is filled once at process start (RegisterDialect) and only
// read afterwards; a name that was never registered renders with the default settings.
#include <memory>
#include <string>
#include <string_view>

namespace sqlbuild {

struct DialectOptions {
  char identifier_quote = '"';  // doubled when it occurs inside a name
  char text_quote = '\'';       // doubled when it occurs inside a text value
  std::string null_literal = "NULL";
  std::string true_literal = "TRUE";
  std::string false_literal = "FALSE";
};

struct Dialect {
  std::string name;
  DialectOptions options;
};

// Registers (or replaces) a dialect under `name`. Thread-safe.
void RegisterDialect(std::string name, DialectOptions options = {});
// The dialect registered under `name`, or the default settings under that name.
std::shared_ptr<const Dialect> FindDialect(std::string_view name);
bool IsDialectRegistered(std::string_view name);

// The quoting itself, for writers with a buffer of their own: `s` between `quote`s at `at`, inner
// quotes doubled. Needs room for 2 * s.size() + 2 characters; returns the end of what it wrote.
// Inline: names are a few characters long, so a call would cost as much as the copy.
inline char* WriteQuoted(char* at, std::string_view s, char quote) {
  *at++ = quote;
  for (char c : s) {
    *at++ = c;
    if (c == quote) *at++ = quote;  // doubled
  }
  *at++ = quote;
  return at;
}

// The one quoting helper for identifiers: `name` between identifier quotes, inner quotes
// doubled, nothing else changed.
void AppendQuotedIdentifier(std::string& out, std::string_view name, const DialectOptions& d);
// The one quoting helper for text literals: `text` between text quotes, inner quotes doubled,
// nothing else escaped.
void AppendQuotedText(std::string& out, std::string_view text, const DialectOptions& d);

}  // namespace sqlbuild
