#include "http/rest_service.h"

#include <algorithm>
#include <charconv>

#include "tracing/span.h"

namespace http {

void RestService::ResponseError(Exchange& ex, const core::Error& err) const {
  ex.RecordError(err);
  ResponseErrorBody body;
  body.TraceID = tracing::TraceIdHex(ex.Ctx());
  int status;
  if (const ServiceError* se = FindServiceError(err)) {
    status = se->HttpCode;
    body.Code = se->Type;
    body.HttpCode = se->HttpCode;
    body.Title = se->Title;
    body.Message = se->Message;
    body.Errors = se->Errors;
    if (se->SourceError) body.Error = se->SourceError.Text();
  } else {
    log_.ErrorlnWithCtx(ex.Ctx(), err.Text());
    status = 500;
    body.HttpCode = 500;
    body.Title = "Unhandled error";
    body.Message = "internal server error";
  }
  // A status outside the valid range cannot be sent; the body still says what was meant.
  if (status < 100 || status > 599) status = 500;
  ex.JSON(status, json::Marshal(body));
  ex.Abort();
}

namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTag(std::string_view tag) {
  if (tag == "*") return true;
  if (tag.empty()) return false;
  std::size_t partLen = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    if (c == '-' || c == '_') {
      if (partLen == 0) return false;
      partLen = 0;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum || ++partLen > 8) return false;
  }
  return partLen > 0;
}

}  // namespace

core::Result<std::vector<std::string>> ParseAcceptLanguage(std::string_view header) {
  struct Entry {
    std::string tag;
    double q;
  };
  std::vector<Entry> entries;
  const auto malformed = [] { return core::Fail("language: tag is not well-formed"); };
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = TrimBlank(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t semi = item.find(';');
    std::string_view tag = TrimBlank(item.substr(0, semi));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view param = TrimBlank(item.substr(semi + 1));
      if (!param.starts_with("q=") && !param.starts_with("Q=")) return malformed();
      param.remove_prefix(2);
      auto r = std::from_chars(param.data(), param.data() + param.size(), q);
      if (r.ec != std::errc() || r.ptr != param.data() + param.size() || q < 0 || q > 1) {
        return malformed();
      }
    }
    if (!IsTag(tag)) return malformed();
    if (q > 0) entries.push_back({std::string(tag), q});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  std::vector<std::string> tags;
  for (auto& e : entries) tags.push_back(std::move(e.tag));
  return tags;
}

std::string RestService::GetUserLang(Exchange& ex) const {
  auto tags = ParseAcceptLanguage(ex.Req().headers.Get("Accept-Language"));
  if (!tags) {
    ResponseError(ex, tags.error());
    return "";
  }
  if (tags->empty()) return "";
  std::string base = tags->front().substr(0, tags->front().find_first_of("-_"));
  if (base == "*") return "";
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

}  // namespace http
