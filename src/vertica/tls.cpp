/*
 * Runs the client side of TLS over a socket the caller has already connected. Option strings
 * become Settings, ClientContext turns those into an SSL_CTX shared through a process-wide cache,
 * and Channel::Create joins a context and a descriptor into one session. Handshake, Read and Write
 * then each make one OpenSSL call and report as a Step whether it finished, must wait for the
 * socket, was closed or failed; polling and repeating are left to the caller. They empty the
 * thread's OpenSSL error queue first, because SSL_get_error also looks there and an old entry
 * would be taken for a new failure.
 */
#include "vertica/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

namespace vertica::tls {

namespace {

// OpenSSL's reason for the latest failure; the error queue is emptied.
std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      // Some codes have no reason text registered; the formatted code is reported for those. The
      // fallback remains only when the queue was empty.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

// The buffer has the 16 bytes of an IPv6 address, which also holds the 4 of IPv4. A bracketed
// "[::1]" parses as neither and counts as a name.
bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The socket under TLS. OpenSSL's own socket layer writes with write(2), which raises SIGPIPE
// when the server has gone and would end the process; this one sends with MSG_NOSIGNAL.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// Only a full socket buffer sets the retry flag, which is what makes SSL_get_error answer
// WANT_WRITE instead of a fatal error. A short send is returned as it is; OpenSSL sends the rest
// later.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// End of stream returns 0 with no retry flag, so Outcome does not mistake it for a wait.
int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(SocketOf(bio), data, static_cast<std::size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure, so flush must report
// success although nothing is buffered here. Other commands answer 0, unsupported.
long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses reads and writes on a BIO not marked initialised. The descriptor itself is
// attached later, in Channel::Create.
int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, under the thread-safe initialisation of a local static, and never freed, since the
// BIO of every live session points to it.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dv socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kDisable: return "disable";
    case Mode::kPrefer: return "prefer";
    case Mode::kRequire: return "require";
    case Mode::kVerifyCa: return "verify-ca";
    case Mode::kVerifyFull: return "verify-full";
  }
  return "disable";
}

core::Result<Settings> SettingsFromOptions(const std::map<std::string, std::string>& options) {
  // A missing option and an empty one look the same to the code below.
  auto get = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  Settings s;
  std::string mode = get("tlsmode");
  if (mode.empty() || mode == "disable" || mode == "none") {
    s.mode = Mode::kDisable;
  } else if (mode == "prefer") {
    s.mode = Mode::kPrefer;
  } else if (mode == "require") {
    s.mode = Mode::kRequire;
  } else if (mode == "verify-ca") {
    s.mode = Mode::kVerifyCa;
  } else if (mode == "verify-full") {
    s.mode = Mode::kVerifyFull;
  } else {
    return core::Fail("vertica: tlsmode=" + mode +
                      " is not one of disable, prefer, require, verify-ca, verify-full");
  }
  s.caFile = get("tls_ca_file");
  s.certFile = get("tls_cert_file");
  s.keyFile = get("tls_key_file");
  // Both empty means no client certificate; exactly one set, such as a certificate without a key,
  // is refused here before any file is opened.
  if (s.certFile.empty() != s.keyFile.empty()) {
    return core::Fail("vertica: a client certificate needs both tls_cert_file and tls_key_file");
  }
  return s;
}

namespace {

// A client context built from the files of `settings`, read now.
core::Result<std::shared_ptr<SSL_CTX>> BuildClientContext(const Settings& settings) {
  ERR_clear_error();
  // The deleter releases the context on each early return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::Fail("vertica: TLS context: " + OpenSslReason("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A write repeated after a wait may pass the same bytes from another address, as when the
  // caller's buffer was reallocated. A large write may also finish after some of its records, so
  // callers must advance by the count reported, not by the size they asked for.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Supplies no passphrase, so an encrypted key file fails to load instead of OpenSSL prompting on
  // the terminal and blocking the process.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
  if (settings.caFile.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else if (SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1) {
    return core::Fail("vertica: tls_ca_file " + settings.caFile + ": " +
                      OpenSslReason("cannot be read"));
  } else {
    // Loading stops quietly at the first text that is no certificate: a file being rewritten
    // may hold none yet.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) {
      return core::Fail("vertica: tls_ca_file " + settings.caFile + ": no certificate in the file");
    }
  }
  if (!settings.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certFile.c_str()) != 1) {
      return core::Fail("vertica: tls_cert_file " + settings.certFile + ": " +
                        OpenSslReason("cannot be read"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return core::Fail("vertica: tls_key_file " + settings.keyFile + ": " +
                        OpenSslReason("cannot be read"));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return core::Fail("vertica: tls_key_file " + settings.keyFile +
                        ": the key does not belong to tls_cert_file");
    }
  }
  return ctx;
}

// What a file looked like when it was read: a replaced or rewritten file differs in one.
struct FileStamp {
  // The -1 values also stand for an unset path or a file that cannot be examined, so a file that
  // disappears counts as changed.
  std::int64_t mtimeNs = -1;
  std::int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. Two rewrites
  // within the same second can thus still differ.
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

struct CachedContext {
  std::shared_ptr<SSL_CTX> context;
  std::array<FileStamp, 3> stamps;   // of the files the context was built from
  std::array<FileStamp, 3> refused;  // of files that failed to build: logged once
  std::chrono::steady_clock::time_point checked;
};

std::array<FileStamp, 3> StampsOf(const Settings& s) {
  return {StampOf(s.caFile), StampOf(s.certFile), StampOf(s.keyFile)};
}

std::function<void(const std::string&)>& ReloadFailureSink() {
  static std::function<void(const std::string&)> sink = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return sink;
}

}  // namespace

void SetReloadFailureLogger(std::function<void(const std::string&)> log) {
  ReloadFailureSink() = std::move(log);
}

core::Result<std::shared_ptr<SSL_CTX>> ClientContext(const Settings& settings) {
  // Few distinct file sets exist in one process (one per configuration); the cache is cleared
  // should a caller vary them without bound. A file replaced in place (a rotated certificate)
  // is read again: its time and size are looked at, at most every kRecheckEvery.
  static std::mutex mutex;
  static std::map<std::string, CachedContext> cache;
  // The TLS mode is not part of the key, because verification is set on each session and not on
  // the context.
  std::string key = settings.caFile + '\n' + settings.certFile + '\n' + settings.keyFile;
  auto now = std::chrono::steady_clock::now();
  // Held while files are read and contexts built, so callers that arrive together for one file set
  // build it once and the others find it cached.
  std::lock_guard lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) {
    CachedContext& cached = it->second;
    if (now - cached.checked < kRecheckEvery) return cached.context;
    // Set before the files are examined, so a failed rebuild also waits out the interval before
    // the next look.
    cached.checked = now;
    auto stamps = StampsOf(settings);
    if (stamps == cached.stamps || stamps == cached.refused) return cached.context;
    auto rebuilt = BuildClientContext(settings);
    if (!rebuilt) {
      // Half-written or wrong: the sessions go on with the files as they were.
      cached.refused = stamps;
      // The logger runs with the mutex held: one that calls ClientContext would deadlock.
      ReloadFailureSink()("vertica: TLS files changed but cannot be used, the previous ones stay: " +
                          rebuilt.error().Text());
      return cached.context;
    }
    // Sessions already open keep the old context alive through their own shared pointer; only
    // later ones get the new files.
    cached.context = std::move(*rebuilt);
    cached.stamps = stamps;
    cached.refused = {};
    return cached.context;
  }

  // Stamps are taken before the files are read. If one is replaced in between, the stored stamp is
  // the older one and a later check rebuilds; the opposite order could pair old contents with the
  // new stamp and miss the change.
  auto stamps = StampsOf(settings);
  auto ctx = BuildClientContext(settings);
  // A first failure is not cached, so the next call tries the files again.
  if (!ctx) return core::Fail(ctx.error());
  if (cache.size() >= 16) cache.clear();
  cache.emplace(key, CachedContext{*ctx, stamps, {}, now});
  return *ctx;
}

core::Result<std::unique_ptr<Channel>> Channel::Create(std::shared_ptr<SSL_CTX> context, int fd,
                                                       Mode mode, const std::string& host) {
  std::unique_ptr<Channel> c(new Channel());
  c->context_ = std::move(context);
  ERR_clear_error();
  c->ssl_ = SSL_new(c->context_.get());
  BIO* bio = c->ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    return core::Fail("vertica: TLS session: " + OpenSslReason("cannot be created"));
  }
  // The descriptor's number is stored in the pointer value itself, and SocketOf converts it back.
  // The channel does not close it, so the caller must keep it open as long as the channel is used.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(c->ssl_, bio, bio);  // the session owns the one BIO for both directions
  bool address = IsAddress(host);
  // The server name extension carries host names only, never literal addresses.
  if (!address && !host.empty()) SSL_set_tlsext_host_name(c->ssl_, host.c_str());
  if (mode == Mode::kVerifyCa || mode == Mode::kVerifyFull) {
    SSL_set_verify(c->ssl_, SSL_VERIFY_PEER, nullptr);
  } else {
    // The handshake goes on whatever the certificate check finds, so these modes encrypt without
    // establishing who the server is.
    SSL_set_verify(c->ssl_, SSL_VERIFY_NONE, nullptr);
  }
  if (mode == Mode::kVerifyFull) {
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    // A wildcard must fill a whole label: "*.example.com" can match, "db*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return core::Fail("vertica: TLS host check for " + host + ": " + OpenSslReason("invalid"));
  }
  SSL_set_connect_state(c->ssl_);
  return c;
}

Channel::~Channel() {
  // Frees the attached BIO as well.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Must directly follow the failed call, on the same thread and with its return value, since
// SSL_get_error combines that value with the error queue.
Step Channel::Outcome(int rc) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Step::kClosed;
    default: {
      long verify = SSL_get_verify_result(ssl_);
      std::string reason = OpenSslReason(err == SSL_ERROR_SYSCALL ? "the server closed the connection"
                                                                  : "TLS failure");
      // The generic reason says only that verification failed; this adds which check did, such as
      // an expired certificate or a host mismatch.
      if (verify != X509_V_OK) {
        reason += ": ";
        reason += X509_verify_cert_error_string(verify);
      }
      failure_ = std::move(reason);
      return Step::kFailed;
    }
  }
}

Step Channel::Handshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  return rc == 1 ? Step::kDone : Outcome(rc);
}

Step Channel::Read(char* data, std::size_t size, std::size_t* done) {
  ERR_clear_error();
  int rc = SSL_read_ex(ssl_, data, size, done);
  return rc == 1 ? Step::kDone : Outcome(rc);
}

// After a wait the same bytes must be offered again. Either wait can come back from reads and
// writes alike, so the caller polls for what the Step says, not for the direction of its call.
Step Channel::Write(const char* data, std::size_t size, std::size_t* done) {
  ERR_clear_error();
  int rc = SSL_write_ex(ssl_, data, size, done);
  return rc == 1 ? Step::kDone : Outcome(rc);
}

// Bytes already decrypted inside the session do not make the socket readable, so check this before
// polling or the wait may hang with data at hand.
bool Channel::Pending() const { return SSL_pending(ssl_) > 0; }

std::string Channel::Protocol() const { return SSL_get_version(ssl_); }

}  // namespace vertica::tls
