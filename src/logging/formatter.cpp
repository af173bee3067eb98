/*
 * Renders a log record as one text line through a chain of formatters. Record::FormatTo hands the
 * record to its logger's formatter; in the default chain the decorators add userId, traceId and
 * Datetime to record.fields and then call the formatter they own, so the text formatter at the end
 * sees the added fields. Because the record itself is changed, the fields stay in it after
 * formatting. Errors travel back outward, and each decorator wraps them with its own context.
 */
#include "logging/formatter.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "logging/authentication.h"
#include "logging/logger.h"
#include "tracing/span.h"

namespace logging {
namespace {

constexpr std::string_view kTimeKey = "time";
constexpr std::string_view kLevelKey = "logLevel";
constexpr std::string_view kMessageKey = "message";

// Spaces, ':', '=' and quotes are not bare, so the time text of a line is always quoted.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    textfmt::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

// "2024-05-17 10:22:33" in the local zone. The text of the last second is kept per thread:
// many records share a second, and the zone conversion is the costly part.
std::string_view LocalTimeText(std::chrono::system_clock::time_point time) {
  // Per-thread storage needs no lock. The returned view points into cachedText, so it must be used
  // before this thread formats a different second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[32];
  const std::time_t second = std::chrono::system_clock::to_time_t(time);
  if (second != cachedSecond) {
    std::tm tm{};
    localtime_r(&second, &tm);
    std::strftime(cachedText, sizeof(cachedText), "%Y-%m-%d %H:%M:%S", &tm);
    cachedSecond = second;
  }
  return cachedText;
}

// Collects the fields as pairs, sorts them by written key and prints them after the line's own
// keys. The pairs only borrow names and values, so record.fields must not change until the loop
// ends.
class TextFormatter : public Formatter {
 public:
  core::Result<void> Format(Record& record, std::string& out) const override {
    struct Pair {
      std::string_view key;
      bool renamed;
      const textfmt::Value* value;
    };
    // Fields that clash with the line's own keys move to fields.<name>.
    static const std::string kRenamedTime = "fields.time";
    // Static, because the pairs keep string views of these names.
    static const std::string kRenamedLevel = "fields.logLevel";
    static const std::string kRenamedMessage = "fields.message";
    std::vector<Pair> pairs;
    pairs.reserve(record.fields.size());
    for (const auto& [name, value] : record.fields) {
      if (name == kTimeKey) {
        pairs.push_back({kRenamedTime, true, &value});
      } else if (name == kLevelKey) {
        pairs.push_back({kRenamedLevel, true, &value});
      } else if (name == kMessageKey) {
        pairs.push_back({kRenamedMessage, true, &value});
      } else {
        pairs.push_back({name, false, &value});
      }
    }
    // Byte order of the written keys; a renamed field replaces a field already named so.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
      return a.key != b.key ? a.key < b.key : a.renamed > b.renamed;
    });

    out += "time=";
    AppendValue(out, LocalTimeText(record.time));
    out += " logLevel=";
    out += LevelName(record.level);
    if (!record.message.empty()) {
      out += " message=";
      AppendValue(out, record.message);
    }
    std::string_view previous;
    std::string text;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& pair = pairs[i];
      // The test on i matters for a first field with an empty name, which would equal the initial
      // value of previous.
      if (i > 0 && pair.key == previous) continue;
      previous = pair.key;
      out += ' ';
      out += pair.key;
      out += '=';
      if (const std::string* s = pair.value->AsString()) {
        AppendValue(out, *s);
      } else {
        text = pair.value->Text();
        AppendValue(out, text);
      }
    }
    out += '\n';
    return {};
  }
};

class DatetimeFormatter : public Formatter {
 public:
  // Takes ownership of inner, which must not be null, since Format calls it unchecked. The same
  // holds for the other two decorators.
  explicit DatetimeFormatter(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}
  core::Result<void> Format(Record& record, std::string& out) const override {
    // A Datetime set by the caller wins, and formatting the same record again keeps the first
    // reading. The value is the clock at formatting time, not record.time.
    if (!record.fields.contains("Datetime")) {
      const auto now = std::chrono::system_clock::now();
      const std::int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      record.fields.emplace("Datetime", textfmt::Value(ms));
    }
    if (auto r = inner_->Format(record, out); !r) {
      return core::Fail(
          core::Error::Wrap(r.error(), "tools formatters WithDatetime Format Format failed"));
    }
    return {};
  }

 private:
  std::unique_ptr<Formatter> inner_;
};

class TraceIdFormatter : public Formatter {
 public:
  explicit TraceIdFormatter(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}
  core::Result<void> Format(Record& record, std::string& out) const override {
    const tracing::SpanContext* span =
        record.context ? tracing::SpanContextFromContext(*record.context) : nullptr;
    // Unlike Datetime, this overwrites a traceId field that the caller has set.
    record.fields.insert_or_assign(
        "traceId", textfmt::Value(span ? tracing::ToHex(span->traceId) : std::string(32, '0')));
    if (auto r = inner_->Format(record, out); !r) {
      return core::Fail(
          core::Error::Wrap(r.error(), "tools formatters WithTraceId Format Format failed"));
    }
    return {};
  }

 private:
  std::unique_ptr<Formatter> inner_;
};

class UserIdFormatter : public Formatter {
 public:
  explicit UserIdFormatter(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}
  core::Result<void> Format(Record& record, std::string& out) const override {
    if (record.context) {
      // Without a record in the context, an existing userId field is left as it is. The pointer is
      // borrowed from the context, and only the id is copied.
      if (const auto* info = authentication::FindAuthenticationInfo(*record.context)) {
        record.fields.insert_or_assign("userId", textfmt::Value(info->id));
      }
    }
    if (auto r = inner_->Format(record, out); !r) {
      return core::Fail(
          core::Error::Wrap(r.error(), "tools formatters WithUserId Format Format failed"));
    }
    return {};
  }

 private:
  std::unique_ptr<Formatter> inner_;
};

}  // namespace

bool NeedsQuoting(std::string_view value) {
  // all_of is true for an empty range, so an empty value is written bare, as key= with nothing
  // after it.
  return !std::all_of(value.begin(), value.end(), IsBareChar);
}

std::unique_ptr<Formatter> NewTextFormatter() { return std::make_unique<TextFormatter>(); }

std::unique_ptr<Formatter> WithDatetime(std::unique_ptr<Formatter> inner) {
  return std::make_unique<DatetimeFormatter>(std::move(inner));
}

std::unique_ptr<Formatter> WithTraceId(std::unique_ptr<Formatter> inner) {
  return std::make_unique<TraceIdFormatter>(std::move(inner));
}

std::unique_ptr<Formatter> WithUserId(std::unique_ptr<Formatter> inner) {
  return std::make_unique<UserIdFormatter>(std::move(inner));
}

std::unique_ptr<Formatter> NewDefaultFormatter() {
  // Runs from the outside in: user id, trace id, Datetime, then the text, which must be innermost
  // to print the added fields.
  return WithUserId(WithTraceId(WithDatetime(NewTextFormatter())));
}

core::Result<void> Record::FormatTo(std::string& out) {
  if (logger == nullptr) return core::Fail("logging Record FormatTo: record has no logger");
  return logger->GetFormatter().Format(*this, out);
}

core::Result<std::string> Record::Bytes() {
  std::string out;
  // On failure the local string is dropped, so no partly written line reaches the caller.
  if (auto r = FormatTo(out); !r) return core::Fail(r.error());
  return out;
}

}  // namespace logging
