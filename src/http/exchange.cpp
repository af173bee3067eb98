/*
 * Runs a request's handler chain and offers handlers lookups, the client's address and a way to
 * respond. Next steps through the chain with index_, which nested calls share. ClientIP tries the
 * forwarding headers before the connection's remote address, and Data records a failed write on
 * the exchange.
 */
#include "http/exchange.h"

#include <arpa/inet.h>

namespace http {

// A handler may call Next itself to run the rest of the chain and then continue its own work. The
// nested call leaves index_ past the last handler, so the outer loop ends instead of running them
// again.
void Exchange::Next() {
  ++index_;
  while (handlers_ != nullptr && index_ < static_cast<std::int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

std::string_view Exchange::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return {};
}

const std::any* Exchange::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Every proxy is trusted, so the client is the leftmost entry, provided that every entry is
// an address; a list with garbage in it is not believed.
std::string FromForwardedList(std::string_view header) {
  std::string_view first;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    // An empty entry fails here too, so first is still empty only on the first pass.
    if (!IsIP(item)) return {};
    if (first.empty()) first = item;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return std::string(first);
}

}  // namespace

std::string Exchange::ClientIP() const {
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view value = request_.headers.Get(name);
    if (value.empty()) continue;
    std::string ip = FromForwardedList(value);
    if (!ip.empty()) return ip;
  }
  std::string_view addr = request_.remoteAddr;
  if (!addr.empty() && addr.front() == '[') {  // [v6]:port
    std::size_t close = addr.find(']');
    // For "[v6]:80" close is 3, so two characters from position 1 give "v6"; without a closing
    // bracket the result is empty.
    return std::string(addr.substr(1, close == std::string_view::npos ? 0 : close - 1));
  }
  std::size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

void Exchange::Data(int status, std::string_view contentType, std::string_view body) {
  writer_->WriteHeader(status);
  writer_->Header().Set("Content-Type", std::string(contentType));
  // With no body there is no Write call, so the header is asked for explicitly.
  if (body.empty()) {
    writer_->WriteHeaderNow();
    return;
  }
  auto written = writer_->Write(body);
  if (!written) RecordError(written.error());
}

}  // namespace http
