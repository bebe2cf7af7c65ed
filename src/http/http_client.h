// HttpClient: the server's own small HTTP/1.x client over plain TCP or TLS, used by the cloud
// SMS API for one POST per message.
//
// Public interface. A caller fills an HttpRequest with the target, the body, its buffers and
// limits, calls HttpPerform, reads the reply from the record's buffers and calls HttpClose:
//
//   HttpRequest req;                        // every field starts zero/null, socket -1
//   req.host = "sms.example"; req.path = "/send"; req.port = 443; req.useTls = 1;
//   req.buffer = block; req.bufferSize = 65536; req.headerArea = block; ...
//   HttpSetKeepAlive(&req, 90000);
//   int n = HttpPerform(&req);              // body length, or a negative code below
//   ...                                     // req.status, req.bodyStart, req.contentLength
//   HttpClose(&req);
//
// Ownership: the caller owns every buffer the record points to; the record owns only its open
// connection (socket, TLS context and channel), which HttpClose and the destructor release.
// Threads: a record is used by one thread at a time; separate records may be used on separate
// threads at the same time. HttpSetCaFile is called once at start-up before other threads run.
//
// Bounds: every write into a caller's buffer stays inside the size the record states. A request
// text that does not fit its buffer is refused (-902) rather than cut.
#pragma once

#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// ---- Results of HttpPerform ------------------------------------------------------------------
// A result of 0 or more is the length of the reply body in `buffer`.
inline constexpr int kHttpMissingBuffer = -1;     // buffer, headerArea or host missing
inline constexpr int kHttpMissingPath = -3;       // path missing
inline constexpr int kHttpTlsNoChannel = -10;     // TLS channel not created
inline constexpr int kHttpTlsNoError = -11;       // handshake failed with no error class
inline constexpr int kHttpWriteFailed = -12;      // writing the request failed (TLS or plain)
inline constexpr int kHttpNoSocket = -100;        // socket creation failed
inline constexpr int kHttpBadStatus = -102;       // no acceptable reply status
inline constexpr int kHttpUnresolved = -103;      // host name not resolved
inline constexpr int kHttpSendLimit = -120;       // send time limit not set
inline constexpr int kHttpReceiveLimit = -121;    // receive time limit not set
inline constexpr int kHttpNonBlocking = -122;     // non-blocking mode not set
inline constexpr int kHttpConnectTimeout = -123;  // not connected within connectTimeoutSec
inline constexpr int kHttpBlocking = -124;        // blocking mode not restored
inline constexpr int kHttpTlsClosed = -180;       // handshake: connection closed by the peer
inline constexpr int kHttpTlsWantRead = -181;     // handshake: wants read (e.g. time limit hit)
inline constexpr int kHttpTlsWantWrite = -182;
inline constexpr int kHttpTlsWantConnect = -183;
inline constexpr int kHttpTlsWantAccept = -184;
inline constexpr int kHttpTlsWantLookup = -185;
inline constexpr int kHttpTlsSyscall = -186;   // handshake: system call error
inline constexpr int kHttpTlsProtocol = -187;  // handshake: protocol error, failed certificate
inline constexpr int kHttpTlsOther = -189;
inline constexpr int kHttpNoMemory = -200;         // no memory for the decompression block
inline constexpr int kHttpTlsNoContext = -201;     // TLS context not created
inline constexpr int kHttpInflateFailed = -201;    // decompression failed, empty or too large
inline constexpr int kHttpBodyTooLarge = -204;     // declared Content-Length above the capacity
inline constexpr int kHttpBodyShort = -299;        // body more than 10 bytes shorter than declared
inline constexpr int kHttpBufferTooSmall = -900;   // bufferSize below 4096
inline constexpr int kHttpTlsBodyTooLarge = -901;  // TLS: request text plus body do not fit buffer
inline constexpr int kHttpRequestTooLong = -902;   // the request text does not fit its buffer

// Room reserved at the end of `buffer` below the body capacity.
inline constexpr int kHttpBufferReserve = 64;

// The request record. Construct it (all fields zero/null, `socket` -1, `version` 1.1), set the
// fields, perform, read, close. Not copyable; destruction closes a kept connection.
struct HttpRequest {
  HttpRequest() = default;
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Connection kept for reuse (owned by the record).
  int socket = -1;
  SSL_CTX* tlsContext = nullptr;
  SSL* tlsChannel = nullptr;

  // What to send.
  double version = 1.1;       // written in the request line with one decimal
  int acceptCompression = 0;  // 1: "Accept-Encoding: gzip, deflate"
  int useTls = 0;             // 1: connect with TLS (certificate chain and host name checked)
  int keepAlive = 0;          // 1: ask for a persistent connection and keep it
  int ajaxHeader = 0;         // 1: "x-requested-with: XMLHttpRequest"
  int language = 0;           // 1: "en-us", otherwise "zh-cn"
  int userAgent = 0;          // 1: the browser agent string, otherwise the MSIE one
  int port = 0;
  int sendTimeoutMs = 0;       // socket send time limit (0: none)
  int receiveTimeoutMs = 0;    // socket receive time limit (0: none)
  int connectTimeoutSec = 0;   // limit for the TCP connect
  int expectContinue = 0;      // 1: "Expect: 100-continue" (plain transport only)
  int accept400 = 0;           // 1: a 400 reply is accepted like any other
  const char* host = nullptr;  // host name; also written in the Host header
  const char* path = nullptr;  // request target
  const char* body = nullptr;  // request body (zero-terminated); present makes a POST
  const char* referer = nullptr;
  const char* boundary = nullptr;           // multipart boundary
  const char* contentType = nullptr;        // default "application/x-www-form-urlencoded"
  const char* contentTypeSuffix = nullptr;  // appended to the content type
  const char* acceptHeader = nullptr;       // a complete Accept line with its CR LF
  const char* extraHeaders = nullptr;       // further header lines, each ending in CR LF

  // Buffers (owned by the caller).
  char* buffer = nullptr;       // reply buffer; the body is written here
  int bufferSize = 0;           // at least 4096
  char* headerArea = nullptr;   // where the reply header block is read; may equal buffer
  int headerAreaSize = 0;       // 0: chosen from bufferSize
  char* requestText = nullptr;  // where the request text is built; a text already here is sent
  int requestTextSize = 0;      // capacity of requestText (0 with a requestText: 1024)
  char* cookies = nullptr;      // cookie store, sent and updated; may be null
  int cookieCapacity = 0;       // capacity of cookies in bytes, terminating zero included

  // Connection reuse.
  std::uint32_t lastUseTick = 0;  // millisecond tick of the last HttpPerform
  int idleLimitMs = 0;            // a kept connection idle for longer is not reused

  // Reply facts (filled by HttpPerform).
  int status = 0;
  int serverKeepsAlive = 0;  // the server did not announce "close"
  int contentEncoding = 0;   // 0 none, 1 gzip, 2 deflate
  int chunked = 0;
  int contentLength = 0;      // declared Content-Length (-1 when absent), then the body length
  char* bodyStart = nullptr;  // start of the zero-terminated body inside buffer
  char replyContentType[256] = {};
  // Target of a 301 or 302 reply. A path of 512 bytes or more is not copied: redirectLongPath
  // then points at it inside headerArea (it ends at the line's CR or LF) with its length.
  int redirectTls = 0;
  int redirectPort = 0;
  char redirectHost[64] = {};
  char redirectPath[512] = {};
  const char* redirectLongPath = nullptr;
  int redirectLongPathLength = 0;
};

// Performs one exchange (request, reply) on `req`, reusing a kept connection when it is still
// usable. Returns the body length (0 when the reply has no body) or a negative code above. On
// every failure the connection is closed. Header facts already parsed stay in the record.
int HttpPerform(HttpRequest* req);

// Closes a kept connection (TLS shutdown, two-way shutdown, close, frees the TLS objects) and
// clears `keepAlive` and `serverKeepsAlive`. Without a connection it only clears the flags.
void HttpClose(HttpRequest* req);

// Sets `keepAlive` to 1 and `idleLimitMs` to `idle_limit_ms`.
void HttpSetKeepAlive(HttpRequest* req, int idle_limit_ms);

// Trusted roots for TLS: a PEM file of certificates (the --ca-file setting), or the system
// trust store when `path` is null or empty (the default). Start-up only.
void HttpSetCaFile(const char* path);

// Builds the request text (request line and headers up to the empty line) for `req`. When
// `requestText` already holds text it is returned unchanged. Otherwise the text is built into
// `requestText` (capacity `requestTextSize`, 1024 when 0) or, without one, into `fallback`
// (capacity `fallback_size`). Returns the text, or nullptr when it does not fit its buffer
// (the buffer then holds an empty text). Trims a cookie store's trailing CR, LF, spaces and
// ";" in place, as the Cookie line is written.
const char* BuildRequestText(HttpRequest* req, char* fallback, int fallback_size);

// The millisecond tick used for lastUseTick (monotonic, wraps).
std::uint32_t HttpTickMs();
