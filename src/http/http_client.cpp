// The two transports of the HTTP client (plain TCP and TLS), connection reuse, the TLS
// handshake with certificate-chain and host-name checks, and the trusted roots.
//
// Design note: one exchange is "connect or reuse, send, read the reply, keep or close". The
// connection of an exchange lives in a Connection object (socket, TLS context and channel, each
// freed in its destructor) and is handed back to the record only when it may be reused, so
// every failure path closes it by leaving the scope.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "http/http_reply.h"
#include "http/socket.h"
#include "util/thread_annotations.h"

namespace {

using kodra_http::HttpByteSource;
using kodra_http::Socket;

// ---- Trusted roots ------------------------------------------------------------------------
//
// One X509_STORE per process, built on first use from the configured file or the system trust
// store, shared by every TLS context (contexts take a reference).
Mutex g_trust_mutex;
std::string g_ca_file GUARDED_BY(g_trust_mutex);
X509_STORE* g_trust_store GUARDED_BY(g_trust_mutex) = nullptr;
bool g_trust_built GUARDED_BY(g_trust_mutex) = false;

X509_STORE* AcquireTrustStore() {
  MutexLock lock(g_trust_mutex);
  if (!g_trust_built) {
    g_trust_built = true;
    X509_STORE* store = X509_STORE_new();
    if (store != nullptr) {
      bool ok = g_ca_file.empty() ? X509_STORE_set_default_paths(store) == 1
                                  : X509_STORE_load_file(store, g_ca_file.c_str()) == 1;
      ERR_clear_error();
      if (!ok && g_ca_file.empty()) ok = true;  // an empty system store verifies nothing
      if (ok) {
        g_trust_store = store;
      } else {
        X509_STORE_free(store);  // a missing CA file: every handshake fails its check
      }
    }
  }
  if (g_trust_store != nullptr) X509_STORE_up_ref(g_trust_store);
  return g_trust_store;
}

// ---- SIGPIPE ------------------------------------------------------------------------------
//
// OpenSSL writes with write(), which raises SIGPIPE on a connection the peer has closed. The
// guard blocks the signal on this thread for the exchange and discards one raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// ---- Connection ---------------------------------------------------------------------------

struct Connection {
  Socket sock;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool handshaken = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  void Close() {
    if (ssl != nullptr) {
      if (handshaken && sock.valid()) SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    sock.Close();
    handshaken = false;
  }
};

// Moves the record's kept connection into `c` (the record keeps none afterwards).
void TakeFromRecord(HttpRequest* req, Connection* c) {
  c->Close();
  c->sock = Socket(req->socket);
  c->ctx = req->tlsContext;
  c->ssl = req->tlsChannel;
  c->handshaken = c->ssl != nullptr;
  req->socket = -1;
  req->tlsContext = nullptr;
  req->tlsChannel = nullptr;
}

void GiveToRecord(HttpRequest* req, Connection* c) {
  req->socket = c->sock.Release();
  req->tlsContext = c->ctx;
  req->tlsChannel = c->ssl;
  c->ctx = nullptr;
  c->ssl = nullptr;
  c->handshaken = false;
}

std::uint32_t IdleMs(const HttpRequest* req) {
  std::uint32_t d = HttpTickMs() - req->lastUseTick;
  return d > 0x80000000u ? 0u - d : d;
}

// Takes the kept connection when it may carry another exchange; otherwise closes it and
// clears serverKeepsAlive. Returns true with the connection in `c` when it is reused.
bool ReuseKept(HttpRequest* req, bool tls, Connection* c) {
  TakeFromRecord(req, c);
  if (!c->sock.valid()) {
    c->Close();
    return false;
  }
  bool ok = req->keepAlive == 1 && req->serverKeepsAlive == 1 &&
            (req->idleLimitMs >= 0 && IdleMs(req) <= static_cast<std::uint32_t>(req->idleLimitMs));
  if (tls) ok = ok && c->ssl != nullptr && c->ctx != nullptr;
  if (ok) {
    char byte;
    ssize_t n = ::recv(c->sock.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // Waiting bytes on an idle TLS connection can only be an alert (the peer is closing).
      ok = !tls;
    } else {
      ok = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  if (!ok) {
    c->Close();
    req->serverKeepsAlive = 0;
  }
  return ok;
}

// ---- Byte sources -------------------------------------------------------------------------

// Reads through the TLS channel. "Wants read" is retried unless it comes from the receive time
// limit, which ends the data like any other failure.
class TlsSource : public HttpByteSource {
 public:
  explicit TlsSource(SSL* ssl) : ssl_(ssl) {}
  int Read(char* dst, int n) override {
    if (pos_ == len_) {
      pos_ = len_ = 0;
      for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(ssl_, buf_, sizeof buf_);
        if (r > 0) {
          len_ = r;
          break;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ && errno != EAGAIN && errno != EWOULDBLOCK) continue;
        return 0;
      }
    }
    int take = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_ + pos_, static_cast<std::size_t>(take));
    pos_ += take;
    return take;
  }

 private:
  SSL* ssl_;
  char buf_[4096];
  int pos_ = 0;
  int len_ = 0;
};

// ---- TLS handshake ------------------------------------------------------------------------

int HandshakeErrorCode(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      return kHttpTlsNoError;
    case SSL_ERROR_SSL:
      return kHttpTlsProtocol;
    case SSL_ERROR_WANT_READ:
      return kHttpTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kHttpTlsWantWrite;
    case SSL_ERROR_WANT_X509_LOOKUP:
      return kHttpTlsWantLookup;
    case SSL_ERROR_SYSCALL:
      return kHttpTlsSyscall;
    case SSL_ERROR_ZERO_RETURN:
      return kHttpTlsClosed;
    case SSL_ERROR_WANT_CONNECT:
      return kHttpTlsWantConnect;
    case SSL_ERROR_WANT_ACCEPT:
      return kHttpTlsWantAccept;
    default:
      return kHttpTlsOther;
  }
}

bool IsIpLiteral(const char* host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Creates the context and channel on the connected socket and performs the client handshake,
// checking the certificate chain against the trusted roots and the name against `host`.
int TlsHandshake(const HttpRequest* req, Connection* c) {
  ERR_clear_error();
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) return kHttpTlsNoContext;
  SSL_CTX_set_max_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  if (X509_STORE* store = AcquireTrustStore(); store != nullptr) {
    SSL_CTX_set0_verify_cert_store(c->ctx, store);  // takes the reference
  } else {
    SSL_CTX_set0_verify_cert_store(c->ctx, X509_STORE_new());  // trusts nothing
  }
  c->ssl = SSL_new(c->ctx);
  if (c->ssl == nullptr) {
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
    return kHttpTlsNoChannel;
  }
  if (SSL_set_fd(c->ssl, c->sock.fd()) != 1) return kHttpTlsNoChannel;
  if (IsIpLiteral(req->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), req->host);
  } else {
    SSL_set_tlsext_host_name(c->ssl, req->host);
    SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(c->ssl, req->host) != 1) return kHttpTlsProtocol;
  }
  int rc = SSL_connect(c->ssl);
  if (rc != 1) {
    int code = HandshakeErrorCode(SSL_get_error(c->ssl, rc));
    ERR_clear_error();
    return code;
  }
  c->handshaken = true;
  return 0;
}

// ---- Transports ---------------------------------------------------------------------------

void KeepOrClose(HttpRequest* req, int result, bool must_close, Connection* c) {
  if (result >= 0 && !must_close && req->keepAlive == 1 && req->serverKeepsAlive == 1) {
    GiveToRecord(req, c);
  } else {
    c->Close();
  }
}

int Connect(HttpRequest* req, Connection* c) {
  kodra_http::ConnectLimits limits;
  limits.send_timeout_ms = req->sendTimeoutMs;
  limits.receive_timeout_ms = req->receiveTimeoutMs;
  limits.connect_timeout_ms = req->connectTimeoutSec * 1000;
  return kodra_http::TcpConnect(req->host, req->port, limits, &c->sock);
}

int PlainTransport(HttpRequest* req) {
  Connection c;
  if (req->bufferSize < 4096) {
    TakeFromRecord(req, &c);
    return kHttpBufferTooSmall;
  }
  const char* text = BuildRequestText(req, req->buffer, req->bufferSize);
  if (text == nullptr) {
    TakeFromRecord(req, &c);
    return kHttpRequestTooLong;
  }
  if (!ReuseKept(req, false, &c)) {
    if (int rc = Connect(req, &c); rc != 0) return rc;
  }
  const bool body_follows = req->body != nullptr && req->body[0] != 0 && req->expectContinue != 1;
  if (!kodra_http::SendAll(c.sock.fd(), text, static_cast<long>(std::strlen(text)), body_follows)) {
    return kHttpWriteFailed;
  }
  kodra_http::SocketSource src(c.sock.fd());
  if (req->expectContinue == 1) {
    // The interim reply ("HTTP/1.1 100 Continue" and its empty line) goes to offset 1024.
    char* area = req->buffer + 1024;
    int limit = req->bufferSize - 1025;
    int n = 0, lfs = 0;
    while (n < limit && lfs < 2) {
      if (src.Read(area + n, 1) <= 0) break;
      if (area[n++] == '\n') ++lfs;
    }
  }
  if (req->body != nullptr && req->body[0] != 0) {
    if (!kodra_http::SendAll(c.sock.fd(), req->body, static_cast<long>(std::strlen(req->body)))) {
      return kHttpWriteFailed;
    }
  }
  bool must_close = false;
  int result = kodra_http::HttpReadReply(req, &src, &must_close, std::time(nullptr));
  KeepOrClose(req, result, must_close, &c);
  return result;
}

int TlsTransport(HttpRequest* req) {
  Connection c;
  if (req->bufferSize < 4096) {
    TakeFromRecord(req, &c);
    return kHttpBufferTooSmall;
  }
  long body_len = req->body != nullptr ? static_cast<long>(std::strlen(req->body)) : 0;
  if (req->body != nullptr && body_len + 4096 > req->bufferSize) {
    TakeFromRecord(req, &c);
    return kHttpTlsBodyTooLarge;
  }
  const char* text = BuildRequestText(req, req->buffer, req->bufferSize);
  if (text == nullptr) {
    TakeFromRecord(req, &c);
    return kHttpRequestTooLong;
  }
  // The request text and the body go out in one write from the buffer.
  long text_len = static_cast<long>(std::strlen(text));
  if (text_len + body_len + 1 > req->bufferSize) {
    TakeFromRecord(req, &c);
    return kHttpTlsBodyTooLarge;
  }
  if (text != req->buffer) std::memmove(req->buffer, text, static_cast<std::size_t>(text_len));
  if (body_len > 0)
    std::memcpy(req->buffer + text_len, req->body, static_cast<std::size_t>(body_len));
  req->buffer[text_len + body_len] = 0;

  SigpipeGuard no_sigpipe;
  if (!ReuseKept(req, true, &c)) {
    if (int rc = Connect(req, &c); rc != 0) return rc;
    if (int rc = TlsHandshake(req, &c); rc != 0) return rc;
  }
  ERR_clear_error();
  if (SSL_write(c.ssl, req->buffer, static_cast<int>(text_len + body_len)) <= 0) {
    ERR_clear_error();
    return kHttpWriteFailed;
  }
  TlsSource src(c.ssl);
  bool must_close = false;
  int result = kodra_http::HttpReadReply(req, &src, &must_close, std::time(nullptr));
  ERR_clear_error();
  KeepOrClose(req, result, must_close, &c);
  return result;
}

}  // namespace

HttpRequest::~HttpRequest() {
  Connection c;
  TakeFromRecord(this, &c);
}

std::uint32_t HttpTickMs() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void HttpSetCaFile(const char* path) {
  MutexLock lock(g_trust_mutex);
  g_ca_file = path != nullptr ? path : "";
  if (g_trust_store != nullptr) X509_STORE_free(g_trust_store);
  g_trust_store = nullptr;
  g_trust_built = false;
}

void HttpSetKeepAlive(HttpRequest* req, int idle_limit_ms) {
  req->keepAlive = 1;
  req->idleLimitMs = idle_limit_ms;
}

void HttpClose(HttpRequest* req) {
  {
    Connection c;
    TakeFromRecord(req, &c);
  }
  req->keepAlive = 0;
  req->serverKeepsAlive = 0;
}

int HttpPerform(HttpRequest* req) {
  if (req->buffer == nullptr || req->headerArea == nullptr || req->host == nullptr) {
    Connection c;
    TakeFromRecord(req, &c);
    return kHttpMissingBuffer;
  }
  if (req->headerAreaSize <= 0) {
    req->headerAreaSize = req->bufferSize <= 96000 ? 8192 : 65536;
    if (req->headerAreaSize > req->bufferSize) req->headerAreaSize = req->bufferSize;
  }
  if (req->path == nullptr) {
    Connection c;
    TakeFromRecord(req, &c);
    return kHttpMissingPath;
  }
  int result;
  if (req->useTls == 1) {
    req->expectContinue = 0;
    result = TlsTransport(req);
  } else {
    result = PlainTransport(req);
  }
  req->lastUseTick = HttpTickMs();
  return result;
}
