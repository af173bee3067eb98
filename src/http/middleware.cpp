#include "http/middleware.h"

#include <execinfo.h>

#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace http {

std::string RenderRecordedErrors(const std::vector<RecordedError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += i + 1 < 10 ? "Error #0" : "Error #";
    out += std::to_string(i + 1);
    out += ": ";
    out += errors[i].error.Text();
    out += '\n';
    if (!errors[i].meta.empty()) out += "     Meta: " + errors[i].meta + "\n";
  }
  return out;
}

std::string RequestLogFormatter(const LogParams& p) {
  std::string line = "incoming request | StatusCode=" + std::to_string(p.StatusCode) +
                     " | Method=" + p.Method + " | Path=" + p.Path;
  if (!p.ErrorMessage.empty()) line += " | Error=" + p.ErrorMessage;
  if (!p.ResponseBody.empty()) line += " | ResponseBody=" + p.ResponseBody;
  return line;
}

namespace {

std::string DefaultFormat(const LogParams& p) {
  std::time_t t = std::chrono::system_clock::to_time_t(p.TimeStamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  std::string out = "[";
  out += when;
  out += "] " + std::to_string(p.StatusCode) + " | ";
  out += std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(p.Latency).count());
  out += "us | " + p.ClientIP + " | " + p.Method + " " + p.Path + " | ";
  out += std::to_string(p.BodySize) + " bytes";
  if (!p.ErrorMessage.empty()) out += " | " + p.ErrorMessage;
  if (!p.ResponseBody.empty()) out += " | " + p.ResponseBody;
  return out;
}

// The one route whose answer carries a database password in the clear.
constexpr std::string_view kDsnPath = "/api/v1/get-dsn";

}  // namespace

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/\"?# ", start);
    std::string_view authority =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    out.append(text.substr(0, start));
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    text.remove_prefix(start + authority.size());
  }
  out.append(text);
  return out;
}

core::Result<std::size_t> BodyWriter::Write(std::string_view data) {
  buffer_.append(data);
  auto written = inner_.Write(data);
  if (!written) {
    return core::Fail(
        core::Error::Wrap(written.error(), "tools module BodyWriter Write Write failed"));
  }
  return written;
}

HandlerFunc LogMiddleware(LoggerConfig config) {
  auto skip = std::make_shared<const std::unordered_set<std::string>>(config.SkipPaths.begin(),
                                                                      config.SkipPaths.end());
  const LogPort* logger = config.Logger ? config.Logger : &DiscardLog::Instance();
  LogFormatter formatter = config.Formatter;
  bool withResponse = config.WithResponse;
  return [skip, logger, formatter, withResponse](Exchange& ex) {
    auto start = std::chrono::steady_clock::now();
    std::string path = ex.Req().path;
    std::string rawQuery = ex.Req().rawQuery;

    std::string captured;
    ResponseWriter& original = ex.Writer();
    std::optional<BodyWriter> capture;
    if (withResponse) {
      capture.emplace(original, captured);
      ex.SetWriter(*capture);
    }
    // Put the original writer back however the rest of the chain ends.
    struct Restore {
      Exchange& ex;
      ResponseWriter& w;
      ~Restore() { ex.SetWriter(w); }
    } restore{ex, original};

    ex.Next();

    if (skip->contains(path)) return;
    LogParams p;
    p.Req = &ex.Req();
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::steady_clock::now() - start;
    p.ClientIP = ex.ClientIP();
    p.Method = ex.Req().method;
    p.StatusCode = original.Status();
    p.BodySize = original.Size();
    p.ErrorMessage = RenderRecordedErrors(ex.Errors());
    p.Keys = &ex.Keys();
    p.ResponseBody = path == kDsnPath ? MaskUrlPasswords(captured) : captured;
    p.Path = rawQuery.empty() ? path : path + "?" + rawQuery;
    std::string message = formatter ? formatter(p) : DefaultFormat(p);
    if (!p.ErrorMessage.empty()) {
      logger->ErrorlnWithCtx(ex.Ctx(), message);
    } else {
      logger->InfolnWithCtx(ex.Ctx(), message);
    }
  };
}

namespace {

std::vector<std::string> StackLines() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  std::vector<std::string> lines;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return lines;
  for (int i = 1; i < n; ++i) lines.emplace_back(symbols[i]);
  std::free(symbols);
  return lines;
}

void Report(const LogPort& log, const core::Context& ctx, const std::string& what) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  log.InfolnWithCtx(ctx, "[Recovery] " + std::string(when) + " panic recovered:");
  log.InfolnWithCtx(ctx, what);
  for (const auto& line : StackLines()) log.InfolnWithCtx(ctx, line);
}

void Recover(Exchange& ex, const LogPort& log, const std::string& what) {
  Report(log, ex.Ctx(), what);
  if (what.find("broken pipe") != std::string::npos ||
      what.find("connection reset by peer") != std::string::npos) {
    ex.RecordError(core::Error::New(what));
    ex.Abort();
    return;
  }
  if (!ex.Writer().Written()) {
    ex.JSON(500, R"({"Message":"internal server error"})");
  }
  ex.Abort();
}

}  // namespace

HandlerFunc Recovery(const LogPort& log) {
  return [&log](Exchange& ex) {
    try {
      ex.Next();
    } catch (const std::exception& e) {
      Recover(ex, log, e.what());
    } catch (...) {
      Recover(ex, log, "unknown failure");
    }
  };
}

}  // namespace http
