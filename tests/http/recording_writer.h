#pragma once
// A response writer that keeps the response in memory, for driving the router and the
// middleware stages without a socket.
#include <string>

#include "http/message.h"

namespace testhttp {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (s > 0 && size == kNotWritten) status = s;
  }
  void WriteHeaderNow() override {
    if (size == kNotWritten) size = 0;
  }
  core::Result<std::size_t> Write(std::string_view data) override {
    if (failWith) return core::Fail(failWith);
    WriteHeaderNow();
    body.append(data);
    size += static_cast<std::int64_t>(data.size());
    return data.size();
  }
  core::Result<std::size_t> WriteString(std::string_view data) override { return Write(data); }
  core::Error Flush() override {
    ++flushes;
    WriteHeaderNow();
    return {};
  }
  int Status() const override { return status; }
  std::int64_t Size() const override { return size; }
  bool Written() const override { return size != kNotWritten; }
  bool ClientGone() override { return gone; }
  void Abort() override { aborted = true; }

  http::Headers headers;
  int status = 200;
  std::int64_t size = kNotWritten;
  std::string body;
  int flushes = 0;
  bool gone = false;
  bool aborted = false;
  core::Error failWith;
};

}  // namespace testhttp
