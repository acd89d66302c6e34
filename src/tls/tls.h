// TLS for the client port (OpenSSL 3): the server's context, built once at start-up and shared by
// every connection, the client's context, and ByteStream, the byte stream a session or a client
// reads and writes, over a connected socket with TLS or without.
//
//   TlsServerContext server(TlsServerFiles{"gateway.crt", "gateway.key", ""});  // throws TlsError
//   ByteStream stream(fd);
//   if (!stream.Accept(server, deadline, reason)) { log reason; close fd; }
//   stream.Read(...); stream.WriteAll(pieces);
//
// TLS 1.2 is the oldest version either side speaks. Every read and write of a ByteStream goes
// through OpenSSL once TLS is on, so the bytes inside are the protocol's frames unchanged.
//
// Thread: a context may be used by any number of threads at once (OpenSSL's SSL_CTX is
// thread-safe once set up and never changed afterwards). A ByteStream belongs to one thread.
//
// Ownership: the socket stays the caller's; ByteStream neither closes it nor shuts it down.
//
// Failure: a context that cannot be built throws TlsError with a sentence for the operator that
// names the file and OpenSSL's reason. A handshake, read or write that fails reports it through
// its result (false or -1) and a reason text; nothing here throws after construction. Writes never
// raise SIGPIPE.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace zem {

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// [TLS] Certificate, Key and ClientCA: PEM files. An empty ClientCA asks no client certificate.
struct TlsServerFiles {
  std::string Certificate;  // the server's certificate, optionally followed by its chain
  std::string Key;          // its private key; not readable by others (mode o-r)
  std::string ClientCA;     // when set: clients must show a certificate signed by this CA
};

class TlsServerContext {
 public:
  // Loads and checks the files: the key must not be world-readable (group-readable is allowed,
  // the ssl-cert group's convention), every file readable, certificate and key a pair. Throws
  // TlsError.
  explicit TlsServerContext(const TlsServerFiles& files);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  ssl_ctx_st* get() const { return context_; }
  // The certificate's subject (RFC 2253 form), e.g. "CN=gateway.ward7,O=Hospital".
  const std::string& subject() const { return subject_; }
  // The certificate's end of validity, "YYYY-MM-DD HH:MM:SS UTC".
  const std::string& expiry() const { return expiry_; }
  // Whole days from now until the certificate expires; negative once it has.
  int days_left() const { return days_left_; }
  bool asks_client_certificate() const { return asks_client_certificate_; }

 private:
  ssl_ctx_st* context_ = nullptr;
  std::string subject_;
  std::string expiry_;
  int days_left_ = 0;
  bool asks_client_certificate_ = false;
};

// How a client speaks TLS to the gateway.
struct TlsClientOptions {
  // The CA file the gateway's certificate must chain to; empty: the system's trusted CAs.
  std::string CAFile = "";
  // A client certificate and its key, for a gateway that asks for one; both or neither.
  std::string CertificateFile = "";
  std::string KeyFile = "";
  // False accepts any certificate and host name: only for test certificates.
  bool Verify = true;
};

class TlsClientContext {
 public:
  // Throws TlsError when a file cannot be loaded.
  explicit TlsClientContext(const TlsClientOptions& options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  ssl_ctx_st* get() const { return context_; }
  bool verifies() const { return verify_; }

 private:
  ssl_ctx_st* context_ = nullptr;
  bool verify_ = true;
};

class ByteStream {
 public:
  // Plain until Accept or Connect succeeds.
  explicit ByteStream(int fd) : fd_(fd) {}
  ~ByteStream();  // sends TLS close_notify when TLS is on (without waiting), frees the session
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // The server's side of the handshake, which must finish before deadline. On failure false and
  // reason holds OpenSSL's reason (or that the time ran out, or that the peer closed).
  bool Accept(const TlsServerContext& context, std::chrono::steady_clock::time_point deadline,
              std::string& reason);
  // The client's side; host is checked against the certificate (a name or an IP address) and a
  // name is sent as SNI when the context verifies.
  bool Connect(const TlsClientContext& context, const std::string& host, std::string& reason);

  // Up to size bytes into data: the count, 0 when the peer closed, -1 on a failure (errno as the
  // system left it for a plain stream; EIO for TLS).
  ssize_t Read(char* data, std::size_t size);
  // Writes every byte of pieces (which it may change); false when the peer is gone or the write
  // timed out. With TLS the pieces go one after another, small ones gathered, large ones without
  // a copy.
  bool WriteAll(std::span<iovec> pieces);
  // True when TLS holds decrypted bytes not read yet: a poll on the socket would not see them.
  bool HasBufferedBytes() const;
  // Why the last Read or WriteAll failed when TLS is on (OpenSSL's reason, such as "tlsv13 alert
  // certificate required"); empty for a plain stream or a clean close.
  const std::string& failure() const { return failure_; }
  bool tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_; }

 private:
  bool Handshake(bool server, std::chrono::steady_clock::time_point deadline, std::string& reason);

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::string failure_;
  bool failed_ = false;  // a fatal TLS error: no close_notify may follow
};

}  // namespace zem
