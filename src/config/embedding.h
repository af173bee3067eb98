#pragma once
// The configuration loader: a record describes its settings as a table of keys bound to its
// members (no reflection), and the loader fills them from three layers, each overriding the
// one before: the values already in the record (the defaults), a file (format by the file
// name's extension: json, yaml, yml), and the environment (PREFIX_SECTION_KEY, upper case;
// a variable that is set but empty counts). It also renders the record as env lines, YAML
// or indented JSON.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace config {

// A 64-bit unsigned member that one task writes while others read it.
class AtomicU64 {
 public:
  AtomicU64(std::uint64_t v = 0) : v_(v) {}
  AtomicU64(const AtomicU64& other) : v_(other.Load()) {}
  AtomicU64& operator=(const AtomicU64& other) {
    Store(other.Load());
    return *this;
  }
  std::uint64_t Load() const { return v_.load(std::memory_order_acquire); }
  void Store(std::uint64_t v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> v_;
};

// One setting: its key ("section.key" or a top-level "Key"), the member it fills, and whether
// renderings must leave it out.
struct Setting {
  using Member = std::variant<std::string*, bool*, std::int64_t*, std::uint32_t*, AtomicU64*>;
  std::string_view key;
  Member member;
  bool secret = false;
};

// Where the loader looks things up and reports; tests replace both.
struct LoadEnvironment {
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The plain console logger: (level, message).
  std::function<void(std::string_view level, std::string_view message)> log;

  static LoadEnvironment Process();  // real environment, standard error
};

// The environment variable name of `key`: "LOG_LVL" style under the upper-case prefix.
std::string EnvName(std::string_view envPrefix, std::string_view key);

// Fills the members of `settings` from the file at `path` and the environment, over the
// values they hold. A missing, unreadable or malformed file is logged ("tools ConfigEmbedding
// Init MergeInConfig failed: ...") and skipped. A value that does not convert to its member's
// type is returned as an error (the caller stops the start); nothing is changed then.
core::Error Init(std::string_view path, std::span<const Setting> settings,
                 std::string_view envPrefix, const LoadEnvironment& env);

// "env": PREFIX_NAME=value lines; "yaml": a mapping of sections; anything else: JSON with
// four-blank indentation and keys in byte order. Secret settings are never rendered.
std::string Marshal(std::span<const Setting> settings, std::string_view envPrefix,
                    std::string_view format);

}  // namespace config
