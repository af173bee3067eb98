#pragma once
// Small helpers shared by the parts of the HTTP server: error and address text, the Date
// header, blocking sends, and the short answers of requests that never reach a handler.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::detail {

// strerror text in lower case ("broken pipe", "connection reset by peer").
std::string ErrnoText(int err);
// "host:port" ("[host]:port" for IPv6) of a socket address; empty for other families.
std::string SockAddrText(const sockaddr_storage& addr);
// The Date header value, formatted once per second per thread.
const std::string& HttpDate();
// A header field name: one or more token characters.
bool IsHeaderToken(std::string_view name);
// Sends everything on a socket that may be non-blocking: when the send buffer is full the
// calling thread waits for room, but never longer than `timeout` without the client taking a
// byte (then `err` is ETIMEDOUT); a shut-down socket ends the wait.
bool SendAll(int fd, std::string_view data, std::chrono::steady_clock::duration timeout, int& err);

// A complete short answer for requests that never reach a handler; the connection closes
// after it.
std::string PlainAnswer(int status, std::string_view text, bool retryAfter = false);
// 503 with Retry-After.
const std::string& BusyAnswer();

}  // namespace http::detail
