#pragma once
// TLS for database connections, through OpenSSL: the modes a client may ask for, the client
// contexts built from the CA, certificate and key files, and one TLS channel over a
// non-blocking socket whose caller does the waiting (so that cancellation keeps working).
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vertica::tls {

enum class Mode {
  kDisable,     // clear text
  kPrefer,      // TLS when the server offers it, else clear text
  kRequire,     // TLS or fail; the certificate is not checked
  kVerifyCa,    // TLS with the certificate chain checked
  kVerifyFull,  // as kVerifyCa, and the certificate names the host connected to
};

// The TLS part of a DSN's options: tlsmode (disable, none, prefer, require, verify-ca,
// verify-full), tls_ca_file, tls_cert_file, tls_key_file.
struct Settings {
  Mode mode = Mode::kDisable;
  std::string caFile;  // trusted CAs (PEM); the system's roots when empty
  std::string certFile, keyFile;
};
core::Result<Settings> SettingsFromOptions(const std::map<std::string, std::string>& options);
std::string_view ModeName(Mode mode);

// A client context for the files of `settings`: TLS 1.2 at least, the trusted CAs, the client
// certificate. Contexts are kept and shared by every connection with the same files; when a
// file's modification time or size changes (looked at no more often than kRecheckEvery) the
// context is built anew, and a file that no longer parses keeps the last good context (the
// failure is logged once per change through SetReloadFailureLogger's sink).
inline constexpr std::chrono::seconds kRecheckEvery{2};
core::Result<std::shared_ptr<SSL_CTX>> ClientContext(const Settings& settings);
// Where the reload failures go (standard error until set).
void SetReloadFailureLogger(std::function<void(const std::string&)> log);

// What a handshake, read or write step needs next.
enum class Step { kDone, kWantRead, kWantWrite, kClosed, kFailed };

// One TLS session on a connected, non-blocking socket (not owned).
class Channel {
 public:
  // Sets the verification `mode` asks for against `host` (the name or address connected to;
  // SNI when it is a name).
  static core::Result<std::unique_ptr<Channel>> Create(std::shared_ptr<SSL_CTX> context, int fd,
                                                       Mode mode, const std::string& host);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Each returns kDone on progress; kWantRead/kWantWrite: wait for the socket, then call again.
  Step Handshake();
  // `done` receives the bytes moved (on kDone).
  Step Read(char* data, std::size_t size, std::size_t* done);
  Step Write(const char* data, std::size_t size, std::size_t* done);
  // The reason of the last kFailed step (OpenSSL's text, the certificate check's when it was
  // the check that failed).
  const std::string& Failure() const { return failure_; }
  // Bytes already decrypted and not read yet.
  bool Pending() const;
  // "TLSv1.3" and such, once the handshake is done.
  std::string Protocol() const;

 private:
  Channel() = default;
  Step Outcome(int rc);
  SSL* ssl_ = nullptr;
  std::shared_ptr<SSL_CTX> context_;
  std::string failure_;
};

}  // namespace vertica::tls
