/*
 * Runs an HTTP/1.1 server on the loopback address, plain or over TLS, whose replies come from a
 * test's handler, and makes the certificates, compressed bodies and digests that go with it. One
 * thread accepts connections and starts a worker for each; the worker reads a request, records it,
 * calls the handler and writes the reply. The recorded requests, open sockets and workers are
 * shared under one mutex. The destructor stops the acceptor first, then shuts the sockets down and
 * joins the workers.
 */
#include "http_test_server.h"

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "temp_dir.h"

namespace kodra_test {

namespace {

// The command goes through the shell, so callers must quote words with spaces. Its output is
// dropped, and a failure reports only the command itself.
bool Run(const std::string& cmd, std::string* error) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    *error = "command failed: " + cmd;
    return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  // The close counts too, because buffered text may reach the disk only then and fail there.
  return std::fclose(f) == 0;
}

// Issues a certificate for `cn` with the given subjectAltName, signed by ca/ca_key.
bool Issue(const std::string& dir, const std::string& name, const std::string& cn,
           const std::string& san, const std::string& ca, const std::string& ca_key,
           std::string* error) {
  std::string ext = dir + "/" + name + ".ext";
  if (!WriteFile(ext,
                 "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                     san + "\n")) {
    *error = "cannot write " + ext;
    return false;
  }
  std::string base = dir + "/" + name;
  // The first command makes the key and the request, the second signs it with the extensions file.
  // `cn` stands unquoted in the shell command, so it must have no spaces.
  return Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
                 ".key -subj /CN=" + cn + " -out " + base + ".csr",
             error) &&
         Run("openssl x509 -req -in " + base + ".csr -CA " + ca + " -CAkey " + ca_key +
                 " -CAcreateserial -days 2 -sha256 -extfile " + ext + " -out " + base + ".pem",
             error);
}

bool MakeCa(const std::string& dir, const std::string& name, const std::string& cn,
            std::string* error) {
  std::string base = dir + "/" + name;
  // The name is quoted here because the CA names contain spaces.
  return Run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 base + ".key -subj \"/CN=" + cn +
                 "\" -days 2 -sha256 -addext "
                 "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                 " -out " +
                 base + ".pem",
             error);
}

}  // namespace

bool MakeTestPki(TestPki* pki, std::string* error) {
  // mkdtemp writes the final name over the XXXXXX, so it needs the string's own buffer.
  std::string tmpl = TempFolder() + "/kodra-pki-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  // Set before openssl runs, so that the destructor removes the folder also when a later step
  // fails.
  pki->dir = tmpl;
  const std::string& d = pki->dir;
  if (!MakeCa(d, "ca", "Kodra Test CA", error) || !MakeCa(d, "other", "Unknown Test CA", error)) {
    return false;
  }
  // Each certificate but the first has one fault: "wrong" has a good issuer but another host, and
  // "unknown" has the right host but an issuer that ca_cert doesn't cover. A client's refusal thus
  // has a single cause.
  if (!Issue(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1", d + "/ca.pem", d + "/ca.key",
             error) ||
      !Issue(d, "wrong", "other.invalid", "DNS:other.invalid", d + "/ca.pem", d + "/ca.key",
             error) ||
      !Issue(d, "unknown", "localhost", "DNS:localhost,IP:127.0.0.1", d + "/other.pem",
             d + "/other.key", error)) {
    return false;
  }
  pki->ca_cert = d + "/ca.pem";
  pki->server_cert = d + "/server.pem";
  pki->server_key = d + "/server.key";
  pki->wrong_host_cert = d + "/wrong.pem";
  pki->wrong_host_key = d + "/wrong.key";
  pki->unknown_ca_cert = d + "/unknown.pem";
  pki->unknown_ca_key = d + "/unknown.key";
  return true;
}

void RemoveTestPki(const TestPki& pki) {
  // The error_code form of exists doesn't throw, which matters as the destructor comes through
  // here.
  std::error_code ec;
  if (!pki.dir.empty() && std::filesystem::exists(pki.dir, ec)) RemoveTestPath(pki.dir);
}

TestPki::~TestPki() {
  RemoveTestPki(*this);
}

HttpTestServer::HttpTestServer(HttpTestHandler handler, const std::string& cert,
                               const std::string& key)
    : handler_(std::move(handler)) {
  // The server's TLS writes go through write(): a client that has closed its end (as the
  // keep-alive cases do on purpose) must cost the write an error, not the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // An empty `cert` means plain HTTP: tls_ stays null, and Serve goes by that.
  if (!cert.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
  }
  listener_ = std::make_unique<LoopbackListener>();
  if (!listener_->ok()) return;
  // Made before the thread starts, since AcceptLoop polls it from its first round.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // The order matters. The flag and the wake-up end the acceptor, and once it is joined no worker
  // can be added, so the list taken below is complete.
  stop_.store(true);
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of eight bytes, hence the uint64_t.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes workers that are blocked in a read. They are joined after the lock is released,
    // because each one takes mu_ on its way out and would otherwise wait forever.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpTestServer::AcceptLoop() {
  while (!stop_.load()) {
    // The poll has no time limit, so wake_fd_ is what ends the wait when no client connects.
    pollfd p[2] = {{listener_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || stop_.load()) return;
    int fd = listener_->Accept();
    if (fd < 0) continue;
    // Goes into each request of this connection, so a test can tell a reused connection from a new
    // one.
    int number = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // Listed under the same lock that starts the worker, so the worker can't try to remove the
    // socket before it is there.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

namespace {

// One server-side connection, plain or TLS.
class ServerConn {
 public:
  ServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int Read(char* buf, int n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, n);
    ssize_t r;
    // A signal is no reason to drop the connection. A receive timeout gives -1 with another errno
    // and ends the loop.
    do {
      r = ::recv(fd_, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
  }
  bool Write(const std::string& s) {
    std::size_t off = 0;
    // A write may take only part of the bytes, so it goes on from `off`. An empty string succeeds
    // without a write.
    while (off < s.size()) {
      int r;
      if (ssl_ != nullptr) {
        r = SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off));
      } else {
        r = static_cast<int>(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      }
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::size_t HeaderValueNumber(const std::string& head, const char* name) {
  // `name` must be in lower case and include the colon. Lowering keeps the length, so a position
  // in the copy fits the original: "Content-Length: 12" is found at 0, and atol reads " 12" from
  // index 15. A missing header gives 0.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::size_t p = lower.find(name);
  if (p == std::string::npos) return 0;
  return static_cast<std::size_t>(std::atol(head.c_str() + p + std::strlen(name)));
}

}  // namespace

void HttpTestServer::Serve(int fd, int number) {
  // Ten seconds without data end a read, so a silent client can't hold the worker for good. Set
  // before SSL_accept, it covers the handshake too.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  bool alive = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
    } else {
      alive = false;
    }
  }
  ServerConn conn(fd, ssl);
  // Kept across rounds: bytes read beyond one request are the start of the next.
  std::string pending;
  char buf[4096];
  while (alive && !stop_.load()) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      int n = conn.Read(buf, sizeof buf);
      if (n <= 0) {
        alive = false;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!alive) break;
    HttpTestRequest req;
    req.head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    req.connection = number;
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from index 4 give "/a".
    // With fewer than two spaces the path stays empty.
    std::size_t sp1 = req.head.find(' ');
    std::size_t sp2 = req.head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.path = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::string lower = req.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Answered before the body is read, because such a client may hold its body back until then.
    if (send_continue_.load() && lower.find("expect: 100-continue") != std::string::npos) {
      if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    // Only Content-Length tells the body's size; without it the body is empty.
    std::size_t want = HeaderValueNumber(req.head, "content-length:");
    while (pending.size() < want) {
      int n = conn.Read(buf, sizeof buf);
      if (n <= 0) {
        alive = false;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!alive) break;
    req.body = pending.substr(0, want);
    pending.erase(0, want);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply goes out, so a client that has its answer finds the request in
      // requests().
      requests_.push_back(req);
    }
    // Called without the lock and on the worker's thread, so with several connections the handler
    // may run in parallel with itself.
    HttpTestReply reply = handler_(req);
    if (!conn.Write(reply.bytes) || reply.close) break;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Removed and closed under one lock. Otherwise the destructor could shut down a descriptor
  // number that had already been given to something else.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Each line in `headers` must bring its own "\r\n", as Content-Length follows directly.
std::string MakeReply(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

namespace {

// A window of 15 adds the zlib header and checksum, and -15 gives the bare deflate stream.
std::string Deflate(const std::string& data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the worst case, so a single call with Z_FINISH can complete; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string GzipBytes(const std::string& data, const std::string& file_name) {
  std::string out = "\x1f\x8b\x08";
  out += static_cast<char>(file_name.empty() ? 0 : 0x08);  // FNAME
  // The length is given because the literal begins with a zero byte and would otherwise make an
  // empty string.
  out += std::string("\0\0\0\0\0\x03", 6);                 // time, xfl, OS
  if (!file_name.empty()) {
    out += file_name;
    out += '\0';
  }
  out += Deflate(data, -15);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  // The trailer has the lowest byte first: a size of 300, 0x12C, is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return out;
}

std::string RawDeflateBytes(const std::string& data) {
  return Deflate(data, -15);
}
std::string ZlibBytes(const std::string& data) {
  return Deflate(data, 15);
}

namespace {
std::string DigestHex(const EVP_MD* md, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  std::string hex;
  // Two digits and the closing zero. %02x keeps leading zeros, so a byte of 10 becomes "0a".
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}
}  // namespace

std::string Sha256Hex(const std::string& data) {
  return DigestHex(EVP_sha256(), data);
}
std::string Md5Hex(const std::string& data) {
  return DigestHex(EVP_md5(), data);
}

}  // namespace kodra_test
