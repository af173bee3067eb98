#pragma once
// The request and response types that handlers see. They are plain data and an abstract
// writer, so that only the server's own translation unit needs the HTTP parser headers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace http {

// Header fields in arrival order; names compared without regard to ASCII letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value under `name`, or the empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;    // as sent on the request line
  std::string path;      // decoded URL path
  std::string rawQuery;  // text after '?', still encoded
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;
  std::string body;
  std::int64_t contentLength = 0;  // declared body length, 0 when unknown
  std::string remoteAddr;          // "ip:port" of the peer
};

// Writes one response. Status and headers may change until the header is written (by the
// first Write, Flush or WriteHeaderNow); after that they are fixed.
class ResponseWriter {
 public:
  static constexpr std::int64_t kNotWritten = -1;

  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Sets the status to send; ignored once the header is written.
  virtual void WriteHeader(int status) = 0;
  // Commits status and headers without a body byte.
  virtual void WriteHeaderNow() = 0;
  virtual core::Result<std::size_t> Write(std::string_view data) = 0;
  // Writes text to the client directly; wrappers that copy Write() do not copy this.
  virtual core::Result<std::size_t> WriteString(std::string_view data) = 0;
  // Sends everything written so far to the client.
  virtual core::Error Flush() = 0;
  virtual int Status() const = 0;
  // Body bytes written; kNotWritten before the header is committed.
  virtual std::int64_t Size() const = 0;
  virtual bool Written() const = 0;
  // True when the peer has closed its side or the connection broke.
  virtual bool ClientGone() = 0;
  // The answer failed after it was begun: what has gone out is cut off (the connection closes
  // without ending the body), so that a client never takes a part for the whole; an answer
  // not yet sent becomes a plain 500.
  virtual void Abort() = 0;
};

// A response writer that forwards everything to another one; wrappers override a few calls.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void WriteHeaderNow() override { inner_.WriteHeaderNow(); }
  core::Result<std::size_t> Write(std::string_view data) override { return inner_.Write(data); }
  core::Result<std::size_t> WriteString(std::string_view data) override {
    return inner_.WriteString(data);
  }
  core::Error Flush() override { return inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  std::int64_t Size() const override { return inner_.Size(); }
  bool Written() const override { return inner_.Written(); }
  bool ClientGone() override { return inner_.ClientGone(); }
  void Abort() override { inner_.Abort(); }

 protected:
  ResponseWriter& inner_;
};

// "OK", "Not Found", ...; empty for unknown codes.
std::string_view StatusText(int status);

// Decodes %XX escapes; nullopt-like failure as an error for malformed escapes.
core::Result<std::string> PercentDecode(std::string_view text);

// The path of a request target as the client wrote it (still escaped), without the query;
// for an absolute-form target ("http://host/p?q") the part after the authority ("/p").
// Empty when the target has no path of its own ("*", a malformed target).
std::string_view RawTargetPath(std::string_view target);

// True when `value` can be written as a header field value: no CR, LF or NUL in it.
bool IsSafeHeaderValue(std::string_view value);

}  // namespace http
