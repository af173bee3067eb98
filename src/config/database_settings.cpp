// Start-time checks of the database settings: a typo in the TLS mode or an unreadable
// certificate file stops the start instead of failing the first request.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

#include "config/service_config.h"

namespace config {

namespace {

// OpenSSL's reason for the latest failure, and the error queue emptied.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

core::Error FileError(std::string_view key, const std::string& path, const std::string& why) {
  return core::Error::New(std::string(key) + ": cannot use \"" + path + "\": " + why);
}

}  // namespace

core::Error ValidateDatabase(const DatabaseSection& db) {
  if (std::find(std::begin(TlsModes), std::end(TlsModes), db.TlsMode) == std::end(TlsModes)) {
    std::string allowed;
    for (std::string_view mode : TlsModes) allowed += (allowed.empty() ? "" : ", ") + std::string(mode);
    return core::Error::New("database.tls_mode: \"" + db.TlsMode + "\" is not one of " + allowed);
  }
  if (db.NodeConnectTimeout < 1) {
    return core::Error::New("database.node_connect_timeout: " +
                            std::to_string(db.NodeConnectTimeout) +
                            " is not a positive number of seconds");
  }
  if (db.IdleTimeout < 0) {
    return core::Error::New("database.idle_timeout: " + std::to_string(db.IdleTimeout) +
                            " is not a number of seconds (0 keeps no session past its request)");
  }
  if (db.TlsCertFile.empty() != db.TlsKeyFile.empty()) {
    return core::Error::New(
        "database.tls_cert_file and database.tls_key_file: a client certificate needs both");
  }
  if (db.TlsCaFile.empty() && db.TlsCertFile.empty()) return {};

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return core::Error::New("database TLS settings: " + OpenSslReason());
  // A key under a passphrase fails instead of asking for it on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
  ERR_clear_error();
  if (!db.TlsCaFile.empty()) {
    // Loading stops quietly at the first text that is no certificate: count what arrived.
    if (SSL_CTX_load_verify_locations(ctx.get(), db.TlsCaFile.c_str(), nullptr) != 1) {
      return FileError("database.tls_ca_file", db.TlsCaFile, OpenSslReason());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) {
      return FileError("database.tls_ca_file", db.TlsCaFile, "no certificate in the file");
    }
  }
  if (!db.TlsCertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), db.TlsCertFile.c_str()) != 1) {
      return FileError("database.tls_cert_file", db.TlsCertFile, OpenSslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), db.TlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return FileError("database.tls_key_file", db.TlsKeyFile, OpenSslReason());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      return FileError("database.tls_key_file", db.TlsKeyFile,
                       "the key does not belong to database.tls_cert_file");
    }
  }
  return {};
}

}  // namespace config
