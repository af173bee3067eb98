/*
 * Calls the file storage service over HTTP, at a base URL that the discovery wrapper supplies.
 * Each operation describes its request as a Call and passes it, directly or through Meta, Stream
 * or Upload, to Run, which builds the request, sends it and turns unwanted statuses into errors.
 * Meta and Upload decode a JSON answer, while Stream hands the unread body to the caller. Uploads
 * are not assembled in memory: a writer thread produces the multipart form into a Pipe while the
 * transport reads from it, and Run closes the pipe so that Upload can join the thread.
 */
#include "platform/storage_client.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "config/service_config.h"
#include "logging/authentication.h"
#include "textfmt/format.h"

namespace storage_client {
namespace {

// A pipe between the task that writes an upload and the transport that sends it: the
// writer waits while the reader has not taken the previous block.
class Pipe : public remote::Body {
 public:
  // Writer side. Fails once the reader has closed.
  core::Error Write(std::string block) {
    std::unique_lock lock(mutex_);
    // At most four blocks wait in the queue. With the 32 KiB blocks of Upload that is about 128
    // KiB, however large the file is. A closed reader also ends the wait, as nobody would make
    // room any more.
    cv_.wait(lock, [&] { return blocks_.size() < 4 || readerClosed_; });
    if (readerClosed_) return core::Error::New("io: read/write on closed pipe");
    blocks_.push_back(std::move(block));
    cv_.notify_all();
    return {};
  }
  // Ends the stream; with an error the reader fails with it.
  core::Error CloseWrite(core::Error err = {}) {
    std::lock_guard lock(mutex_);
    // The first close wins: a later one cannot replace the recorded end or its error.
    if (writerClosed_) return core::Error::New("io: close of closed pipe");
    writerClosed_ = true;
    writerErr_ = err;
    cv_.notify_all();
    return {};
  }

  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !blocks_.empty() || writerClosed_ || readerClosed_; });
    if (readerClosed_) return core::Fail("io: read/write on closed pipe");
    // Queued blocks are delivered before the end or the writer's error is reported, so closing
    // right after the last Write loses nothing.
    if (blocks_.empty()) {
      if (writerErr_) return core::Fail(writerErr_);
      return std::size_t{0};
    }
    std::string& front = blocks_.front();
    // A block may be larger than the reader's buffer, and offset_ remembers how much of it has
    // gone: 10 bytes read with size 4 come back as 4, 4 and 2. An empty block would return 0 and
    // look like the end, so writers must not queue one.
    std::size_t n = std::min(size, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, n);
    offset_ += n;
    if (offset_ == front.size()) {
      blocks_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    return n;
  }
  core::Error Close() override {
    std::lock_guard lock(mutex_);
    // Wakes a writer waiting for room, whose Write then fails. Blocks still queued are never
    // delivered.
    readerClosed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> blocks_;
  std::size_t offset_ = 0;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  core::Error writerErr_;
};

// The boundary must not occur in the file, and nothing searches the file for it, so it is long and
// random. Its 60 characters stay within the 70 that multipart allows.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

std::string EscapeQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Keeps a quote from ending the quoted filename early: a"b becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One answer of the storage service, as the callbacks see it.
struct Call;
// The default arguments stand here because C++ does not allow the definition below to repeat them.
Call MakeCall(std::string op, std::string verb, std::string path, std::string query = "", bool moduleHeaders = true);

// Describes one request and how Run treats its answer. When makeStream is set, body is ignored.
struct Call {
  std::string op;      // the operation's name in error texts
  std::string verb;    // Get, Put, Post, Delete
  std::string path;    // relative to the base URL
  std::string query;
  bool moduleHeaders = true;
  std::string contentType;
  std::string body;
  std::function<std::shared_ptr<remote::Body>()> makeStream;  // for uploads, made per attempt
  std::function<core::Error(std::string_view)> decode;
  bool leaveBodyUnread = false;
  bool notFoundIsFileNotFound = false;
};

Call MakeCall(std::string op, std::string verb, std::string path, std::string query, bool moduleHeaders) {
  Call c;
  c.op = std::move(op);
  c.verb = std::move(verb);
  c.path = std::move(path);
  c.query = std::move(query);
  c.moduleHeaders = moduleHeaders;
  return c;
}

template <class T>
core::Error ErrOf(const core::Result<T>& r) {
  // Drops the value for operations that report just success or failure; an empty Error means
  // success.
  return r ? core::Error() : r.error();
}

class client : public Interface {
 public:
  client(std::shared_ptr<remote::HTTPClientService> http, std::shared_ptr<discovery_client::DiscoveryWrapper> wrapper,
         std::string moduleName, const logging::ContextLogger& logger)
      : http_(std::move(http)), wrapper_(std::move(wrapper)), moduleName_(std::move(moduleName)), logger_(logger) {}

  core::Error HealthCheck(const core::Context& ctx) override {
    Call c = MakeCall("HealthCheck", "Get", "api/health-check", "", false);
    // The status is not checked, so any answer counts as healthy, even a 500; failing to get one
    // is the error.
    return ErrOf(Run(ctx, c, /*checkStatus=*/false));
  }

  core::Result<ResponseFileMeta> GetFileInfo(const core::Context& ctx, const std::string& id) override {
    return Meta(ctx, MakeCall("GetFileInfo", "Get", "api/module/v1/storage-meta/" + id));
  }

  core::Result<ResponseFileMeta> PutFile(const core::Context& ctx, const RequestPutFile& request) override {
    // Without a time to live the form has no such field. PutFileTmp sends the field but leaves out
    // the module headers that are sent here.
    return Upload(ctx, "PutFile", "api/module/v1/persistent-storage", request, std::nullopt, true);
  }

  core::Result<ResponseFileMeta> PutFileTmp(const core::Context& ctx, const RequestPutFileTmp& request) override {
    return Upload(ctx, "PutFileTmp", "api/module/v1/storage", request, request.TimeToLiveNanoseconds, false);
  }

  core::Error MakePermanent(const core::Context& ctx, const std::string& id) override {
    return ErrOf(Run(ctx, MakeCall("MakePermanent", "Post", "api/module/v1/storage/make-permanent/" + id)));
  }

  core::Error MakeTmp(const core::Context& ctx, const std::string& id, std::int64_t ttl) override {
    Call c = MakeCall("MakeTmp", "Post", "api/module/v1/storage/make-temporary/" + id);
    c.contentType = "application/json";
    c.body = json::Marshal(RequestMakeTemporary{ttl});
    return ErrOf(Run(ctx, c));
  }

  core::Result<ResponseFileMeta> MoveToStaticStorage(const core::Context& ctx,
                                                     const RequestMoveToStaticStorage& request) override {
    Call c = MakeCall("MoveToStaticStorage", "Post", "api/module/v1/storage/move-to-static/" + request.RelativeStaticPath);
    c.contentType = "application/json";
    c.body = json::Marshal(request);
    return Meta(ctx, std::move(c));
  }

  core::Result<ResponseFileMeta> SaveFileToBucket(const core::Context& ctx, const std::string& id) override {
    return Meta(ctx, MakeCall("SaveFileToBucket", "Post", "api/module/v1/storage/save-to-bucket/" + id));
  }

  core::Error Delete(const core::Context& ctx, const std::string& id) override {
    return ErrOf(Run(ctx, MakeCall("Delete", "Delete", "api/module/v1/storage/" + id)));
  }

  core::Result<ResponseFileMeta> UnpackZip(const core::Context& ctx, const std::string& id) override {
    return Meta(ctx, MakeCall("UnpackZip", "Post", "api/module/v1/storage/unpack/" + id));
  }

  core::Result<FileStream> GetFromStorage(const core::Context& ctx, const std::string& id, bool zip) override {
    Call c = MakeCall("Get", "Get", "api/module/v1/storage/" + id, zip ? "zip=true" : "zip=false");
    // On success the caller receives the open body and has to close it.
    c.leaveBodyUnread = true;
    c.notFoundIsFileNotFound = true;
    return Stream(ctx, std::move(c));
  }

  core::Result<FileStream> GetFromStatic(const core::Context& ctx, const std::string& path, bool zip) override {
    Call c = MakeCall("GetFromStatic", "Get", "api/module/v1/static/" + path, zip ? "zip=true" : "zip=false");
    c.leaveBodyUnread = true;
    return Stream(ctx, std::move(c));
  }

 private:
  std::string Prefix(const std::string& op) const { return "tools storage_client client " + op + " "; }

  core::Result<ResponseFileMeta> Meta(const core::Context& ctx, Call c) {
    ResponseFileMeta meta;
    // The decoder writes into a local by reference, which holds because Run finishes before this
    // method returns. As Run refuses statuses other than 200, meta is returned only after it was
    // decoded.
    c.decode = [&meta](std::string_view body) { return json::Unmarshal(body, meta); };
    auto answer = Run(ctx, c);
    if (!answer) return core::Fail(answer.error());
    return meta;
  }

  core::Result<FileStream> Stream(const core::Context& ctx, Call c) {
    auto answer = Run(ctx, c);
    if (!answer) return core::Fail(answer.error());
    FileStream out;
    out.Body = answer->RawBody;
    std::string_view length = answer->Header.Get("Content-Length");
    // Without the header ContentLength keeps its default; text that is not a number gives 0.
    if (!length.empty()) out.ContentLength = std::strtoll(std::string(length).c_str(), nullptr, 10);
    return out;
  }

  core::Result<ResponseFileMeta> Upload(const core::Context& ctx, const std::string& op, const std::string& path,
                                        const RequestPutFile& request, std::optional<std::int64_t> ttl,
                                        bool moduleHeaders) {
    // Chosen once per upload, since the Content-Type header and the form of each attempt must
    // carry the same boundary.
    const std::string boundary = RandomBoundary();
    Call c = MakeCall(op, "Put", path, "", moduleHeaders);
    c.contentType = "multipart/form-data; boundary=" + boundary;
    std::shared_ptr<std::thread> writer;
    const logging::ContextLogger& logger = logger_;
    const std::string prefix = Prefix(op);
    c.makeStream = [&, boundary]() -> std::shared_ptr<remote::Body> {
      auto pipe = std::make_shared<Pipe>();
      // Destroying a joinable std::thread ends the process, so the thread of an earlier attempt is
      // joined before it is replaced. Run has closed that attempt's pipe by then, so the thread
      // cannot be stuck in Write.
      if (writer && writer->joinable()) writer->join();
      // The form is written by a task of its own while the transport sends what it gets.
      writer = std::make_shared<std::thread>([pipe, boundary, request, ttl, &logger, prefix, ctx] {
        // Closing with an error makes the transport's next read fail once the queue is empty, so a
        // form cut short is not taken for a complete one.
        auto fail = [&](const std::string& step, core::Error err) {
          (void)pipe->CloseWrite(core::Error::Wrap(err, prefix + step + " failed"));
        };
        std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           EscapeQuotes(request.Filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        if (core::Error err = pipe->Write(head)) return fail("CreateFormFile", err);
        // Without a File the form still carries the file part, with empty content.
        if (request.File) {
          std::string block(32 * 1024, '\0');
          while (true) {
            auto n = request.File->Read(block.data(), block.size());
            if (!n) return fail("CreateFormFile", n.error());
            if (*n == 0) break;
            if (core::Error err = pipe->Write(block.substr(0, *n))) return fail("CreateFormFile", err);
          }
        }
        // This line break belongs to the boundary that follows, not to the file. A time to live of
        // 5 seconds is sent as a second part holding 5000000000; the final boundary ends in two
        // extra dashes.
        std::string tail = "\r\n";
        if (ttl) {
          tail += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n" +
                  std::to_string(*ttl) + "\r\n";
        }
        tail += "--" + boundary + "--\r\n";
        if (core::Error err = pipe->Write(tail)) return fail(ttl ? "WriteField" : "Close", err);
        if (core::Error err = pipe->CloseWrite()) {
          logger.ErrorfWithCtx(ctx, "%sClose failed: %v", prefix, err);
        }
      });
      return pipe;
    };
    ResponseFileMeta meta;
    c.decode = [&meta](std::string_view body) { return json::Unmarshal(body, meta); };
    auto answer = Run(ctx, c);
    // Joined on failure too, since the thread uses the logger by reference and must not be
    // joinable when its handle is destroyed.
    if (writer && writer->joinable()) writer->join();
    if (!answer) return core::Fail(answer.error());
    return meta;
  }

  // Sends one Call through the discovery wrapper, whose callback returns a flag and an error. The
  // flag is true when Execute failed, be it in sending, reading or decoding, and false once an
  // answer was obtained, even one with a refused status. The callback may run once per attempt, so
  // it builds a new request and a new stream each time.
  core::Result<remote::RequestBuilder::Answer> Run(const core::Context& ctx, const Call& c, bool checkStatus = true) {
    std::optional<remote::RequestBuilder::Answer> result;
    const std::string prefix = Prefix(c.op);
    core::Error err = wrapper_->Do(ctx, [&](const core::Context& callCtx, const std::string& baseURL)
                                            -> std::pair<bool, core::Error> {
      auto builder = http_->GetClient()->R();
      builder.SetContext(callCtx);
      if (c.moduleHeaders) {
        builder.SetHeader("Module-Name", moduleName_);
        builder.SetHeader("Authentication", authentication::MustGetAuthenticatedInfoAsBase64(callCtx));
      }
      if (!c.contentType.empty()) builder.SetContentType(c.contentType);
      std::shared_ptr<remote::Body> stream;
      if (c.makeStream) {
        stream = c.makeStream();
        builder.SetBodyStream(stream);
      } else if (!c.body.empty()) {
        builder.SetBody(c.body);
      }
      if (c.decode) builder.SetResultDecoder(c.decode);
      builder.SetDoNotParseResponse(c.leaveBodyUnread);
      std::string base = baseURL;
      // Paths in a Call have no leading slash, so bases ending in "/files" and "/files/" both give
      // "/files/api/health-check".
      if (!base.empty() && base.back() != '/') base.push_back('/');
      std::string url = base + c.path + (c.query.empty() ? "" : "?" + c.query);
      std::string method = c.verb;
      // Only the method sent is in capitals; error texts keep the form "Get". The cast is needed
      // because toupper is undefined for negative char values.
      for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto answer = builder.Execute(method, url);
      // The server may answer before it has taken the whole form. A writer waiting on a full pipe
      // would then never wake, and the join in Upload would hang.
      if (stream) (void)stream->Close();  // lets the writer task end
      if (!answer) return {true, core::Error::Wrap(answer.error(), prefix + c.verb + " failed")};
      // Just 200 is accepted, so a 201 or a 204 is an error as well.
      if (checkStatus && answer->StatusCode != 200) {
        std::string body = answer->Body;
        // The caller never sees this answer, so an unread body is read here for the error text and
        // closed. If reading fails, the text stays empty and the status is still reported.
        if (answer->RawBody) {
          auto read = remote::ReadAll(*answer->RawBody);
          (void)answer->RawBody->Close();
          if (read) body = *read;
        }
        if (c.notFoundIsFileNotFound && answer->StatusCode == 404) return {false, ErrFileNotFound()};
        return {false, core::Error::Wrap(core::Error::New(textfmt::Sprintf("status code %s - response %s",
                                                                           answer->Status, body)),
                                         prefix + "response failed")};
      }
      result = std::move(*answer);
      return {false, {}};
    });
    if (err) return core::Fail(core::Error::Wrap(err, prefix + "Do failed"));
    // Covers a wrapper that reports no error although no attempt stored an answer.
    if (!result) return core::Fail(prefix + "Do failed");
    return std::move(*result);
  }

  std::shared_ptr<remote::HTTPClientService> http_;
  std::shared_ptr<discovery_client::DiscoveryWrapper> wrapper_;
  std::string moduleName_;
  const logging::ContextLogger& logger_;
};

}  // namespace

const core::Error& ErrFileNotFound() {
  // One shared instance, so callers can compare against the same error that Run wraps for a 404
  // from GetFromStorage.
  static const core::Error err = core::Error::New("file not found");
  return err;
}

std::shared_ptr<Interface> NewStorageClient(std::shared_ptr<remote::HTTPClientService> http,
                                            std::shared_ptr<discovery_client::DiscoveryWrapper> wrapper,
                                            std::string moduleName, const logging::ContextLogger& logger) {
  return std::make_shared<client>(std::move(http), std::move(wrapper), std::move(moduleName), logger);
}

std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> http,
                                     std::shared_ptr<discovery_client::Interface> discovery) {
  // A missing dependency ends the process with status 1 rather than returning an error, so this is
  // meant for startup wiring.
  if (!http || !discovery) {
    std::fprintf(stderr, "is nil!\n");
    std::fflush(stderr);
    std::exit(1);
  }
  auto wrapper = std::make_shared<discovery_client::DiscoveryWrapper>(
      std::move(discovery), "file-storage",
      std::vector<discovery_client::DiscoveryOption>{discovery_client::DiscoveryWithLogger(logging::ProcessLogger())});
  return NewStorageClient(std::move(http), std::move(wrapper), std::string(config::ServiceName),
                          logging::ProcessLogger());
}

}  // namespace storage_client
