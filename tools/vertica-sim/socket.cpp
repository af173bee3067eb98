/*
 * Opens listening and client sockets and moves bytes over them, through OpenSSL once a handshake
 * has set ssl_ and with plain recv and send before that. Listen and Accept hand out a Socket that
 * owns its descriptor; StartTls may then upgrade it with a context built by NewServerTlsContext.
 * ReadExact and WriteAll check ssl_ on each pass, so callers use the same calls in both modes.
 * Setup failures come back as return values, mostly with a text in `error`, while failures during
 * I/O are thrown as ConnectionClosed.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsim {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then store -1 over it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    // Emptying the source keeps its destructor from closing the descriptor and freeing the TLS
    // state that now belong here.
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

namespace {

// Takes the newest entry of OpenSSL's error queue, preferring the short reason text over the full
// formatted line, which is used when no reason text is known. The queue is emptied afterwards so
// that a later failure isn't reported with this one's reason.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown TLS error";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

bool Socket::StartTls(SSL_CTX* context, std::string* error) {
  // The error queue belongs to the thread, not to the connection, so leftovers from earlier calls
  // are dropped before this handshake.
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1) {
    *error = OpenSslReason();
    if (ssl) SSL_free(ssl);
    return false;
  }
  // Runs the whole handshake on a blocking socket. On failure only the SSL object is freed:
  // SSL_set_fd does not pass ownership of the descriptor, which stays with this Socket.
  if (SSL_accept(ssl) != 1) {
    *error = OpenSslReason();
    SSL_free(ssl);
    return false;
  }
  // Stored only after the handshake succeeded, so tls() stays false and I/O stays in clear text
  // after a failure.
  ssl_ = ssl;
  return true;
}

std::string Socket::TlsDescription() const {
  if (ssl_ == nullptr) return "clear text";
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return std::string(SSL_get_version(ssl_)) +
         (name ? std::string(" (server name ") + name + ")" : std::string(" (no server name)"));
}

SSL_CTX* NewServerTlsContext(const std::string& cert_file, const std::string& key_file,
                             const std::string& client_ca, std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Lets a blocking read carry on after records that hold no application data, such as session
  // tickets, instead of returning early.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // The key exchange on the groups with fast implementations only. A system policy may rank
  // P-384 first; OpenSSL has no fast P-384, and its key exchange costs milliseconds on each
  // side of every login. A client that offers a P-384 share then gets a HelloRetryRequest
  // (one loopback round trip) and sends an X25519 or P-256 share instead.
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) {
    *error = "key exchange groups: " + OpenSslReason();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Builds the message before freeing the context and returns null, so each failing step below can
  // end with one return.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + OpenSslReason();
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) return fail(cert_file);
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(key_file);
  }
  // Each file may load on its own and still not belong together; this compares the private key
  // with the certificate's public key.
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(key_file);
  if (!client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, client_ca.c_str(), nullptr) != 1) {
      return fail(client_ca);
    }
    // This list only tells clients which CA names are accepted; the locations loaded above are
    // what certificates are verified against.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(client_ca.c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// The TLS object goes first because it still refers to the descriptor. Both members are reset, so
// a second call, for example from the destructor, does nothing.
void Socket::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Such bytes have already left the kernel's buffer, so polling the descriptor would not report
// them.
bool Socket::Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

std::string Socket::ReadExact(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    if (ssl_ != nullptr) {
      size_t read = 0;
      if (SSL_read_ex(ssl_, out.data() + got, n - got, &read) != 1) {
        ERR_clear_error();
        throw ConnectionClosed{};
      }
      got += read;
      continue;
    }
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    // Zero means the peer closed its side; bytes already gathered for this read are discarded with
    // the exception.
    if (r == 0) throw ConnectionClosed{};
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed{};
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

void Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
        ERR_clear_error();
        throw ConnectionClosed{};
      }
      data.remove_prefix(written);
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed{};
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

Socket Listen(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *error = std::string("resolve ") + host + ": " + gai_strerror(rc);
    return {};
  }
  Socket sock;
  // Tries the resolved addresses in order and keeps the first that can be bound and listened on.
  // `error` may still hold the text of an earlier address after a success, so callers must test
  // valid() on the result.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s.valid()) continue;
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s.fd(), 128) == 0) {
      sock = std::move(s);
      break;
    }
    *error = "bind " + host + ":" + service + ": " + std::strerror(errno);
  }
  ::freeaddrinfo(res);
  return sock;
}

// Asks the kernel for the bound port, which is how the real number is found after listening on
// port 0; -1 when the query fails.
int LocalPort(const Socket& listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

Socket Accept(const Socket& listener) {
  while (true) {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
      // When descriptors run out the waiting client stays queued and accept would fail again at
      // once, so a 10 ms pause avoids a busy loop until one is freed.
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    return {};
  }
}

}  // namespace vsim
