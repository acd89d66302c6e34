/*
 * Builds server and client TLS contexts from configured files and runs TLS over one connected
 * socket per ByteStream. The server context checks its certificate, key and optional client CA
 * files before and while loading them, and turns each failure into a TlsError that names the
 * setting and what to do. A ByteStream with no SSL object reads and writes the bare socket; Accept
 * or Connect attach one and run Handshake, and only a finished handshake keeps it. Handshake,
 * WriteAll and the closing SSL_shutdown run under a SigpipeGuard, and failures are worded by
 * OpenSslReason, which empties the thread's OpenSSL error queue.
 */
#include "tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zem {
namespace {

// The first reason in OpenSSL's error queue, which is emptied; fallback when it holds none.
std::string OpenSslReason(const std::string& fallback) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    // The loop goes on past the first reason only to empty the queue, so a stale error cannot
    // surface in a later call's reason.
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : "OpenSSL error " + std::to_string(code);
  }
  return reason.empty() ? fallback : reason;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the peer has gone; the
// signal is held back while the guard lives and a SIGPIPE it caused is taken, so that a client
// that leaves never ends the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard is left pending by the destructor; only one
    // raised while the guard lives is taken.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // Blocking makes a SIGPIPE from write() stay pending on this thread instead of being
    // delivered; old_ keeps the mask to restore.
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        // A zero timeout takes the pending SIGPIPE without waiting; only then is the mask
        // restored, or the signal would be delivered at once.
        sigtimedwait(&pipe_, nullptr, &now);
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

std::string UtcText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "(unknown)";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string NameText(const X509_NAME* name) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "";
  // RFC 2253 form with MSB escaping cleared, so names converted to UTF-8 keep their non-ASCII
  // characters instead of backslash escapes.
  X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  // The memory BIO's data has no terminator and belongs to the BIO, so it is copied by size before
  // BIO_free.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

void CheckReadable(const std::string& what, const std::string& path) {
  struct stat status {};
  // stat reports a missing path and access a path this process may not read; errno comes from
  // whichever call failed.
  if (stat(path.c_str(), &status) != 0 || access(path.c_str(), R_OK) != 0) {
    throw TlsError(what + " " + path + " cannot be read: " + std::strerror(errno) +
                   "; check the path and that the gateway's user may read it.");
  }
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr) {
    throw TlsError("OpenSSL cannot make a TLS context: " + OpenSslReason("out of memory") + ".");
  }
  // TLS 1.0 and 1.1 are broken and withdrawn (RFC 8996).
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A stream is closed by the protocol's own end, not by close_notify alone.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // SSL_write goes on across short writes of the socket, and the pieces' buffers may move.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

bool IsIpAddress(const std::string& host) {
  // Sixteen bytes hold either an IPv4 or an IPv6 address; only whether inet_pton parses the text
  // matters.
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

TlsServerContext::TlsServerContext(const TlsServerFiles& files) {
  CheckReadable("The certificate file ([TLS] Certificate)", files.Certificate);
  CheckReadable("The key file ([TLS] Key)", files.Key);
  // CheckReadable has just run stat on this path, so key_status is filled; read permission for
  // other users throws, group read does not.
  struct stat key_status {};
  stat(files.Key.c_str(), &key_status);
  if ((key_status.st_mode & S_IROTH) != 0) {
    throw TlsError("The key file ([TLS] Key) " + files.Key +
                   " may be read by every user of the machine; make it readable by its owner "
                   "(and the ssl-cert group) only, e.g. chmod 600 " +
                   files.Key + ".");
  }
  if (!files.ClientCA.empty()) CheckReadable("The client CA file ([TLS] ClientCA)", files.ClientCA);

  context_ = NewContext(TLS_server_method());
  // A constructor that throws runs no destructor, so any failure below frees context_ here before
  // rethrowing.
  try {
    if (SSL_CTX_use_certificate_chain_file(context_, files.Certificate.c_str()) != 1) {
      throw TlsError("The certificate file ([TLS] Certificate) " + files.Certificate +
                     " holds no usable PEM certificate: " + OpenSslReason("unknown reason") + ".");
    }
    if (SSL_CTX_use_PrivateKey_file(context_, files.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // OpenSSL compares the key with the certificate as it loads it.
      const std::string reason = OpenSslReason("unknown reason");
      // OpenSSL's reason text tells a key that does not match the certificate apart from one it
      // cannot read.
      if (reason == "key values mismatch") {
        throw TlsError("The key file ([TLS] Key) " + files.Key +
                       " does not belong to the certificate " + files.Certificate + ": " + reason +
                       "; give the key the certificate was made for.");
      }
      throw TlsError("The key file ([TLS] Key) " + files.Key +
                     " holds no usable PEM private key: " + reason + ".");
    }
    // Checks the loaded key against the loaded certificate once more; a failure is reported as a
    // mismatch.
    if (SSL_CTX_check_private_key(context_) != 1) {
      throw TlsError("The key file ([TLS] Key) " + files.Key +
                     " does not belong to the certificate " + files.Certificate + ": " +
                     OpenSslReason("unknown reason") +
                     "; give the key the certificate was made for.");
    }
    if (!files.ClientCA.empty()) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ClientCA.c_str());
      if (names == nullptr ||
          SSL_CTX_load_verify_locations(context_, files.ClientCA.c_str(), nullptr) != 1) {
        // SSL_CTX_set_client_CA_list takes ownership of names; until that call, the error path
        // frees the list itself.
        if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
        throw TlsError("The client CA file ([TLS] ClientCA) " + files.ClientCA +
                       " holds no usable PEM certificate: " + OpenSslReason("unknown reason") +
                       ".");
      }
      SSL_CTX_set_client_CA_list(context_, names);
      // The server asks every client for a certificate and fails the handshake when none is sent
      // or it does not verify against ClientCA.
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      asks_client_certificate_ = true;
    }
  } catch (...) {
    SSL_CTX_free(context_);
    throw;
  }
  // One context serves every connection: no session cache keyed on this process's memory.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  // With no TLS 1.3 tickets either, no connection can resume a session and each one makes a full
  // handshake.
  SSL_CTX_set_num_tickets(context_, 0);

  const X509* certificate = SSL_CTX_get0_certificate(context_);
  subject_ = NameText(X509_get_subject_name(certificate));
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  expiry_ = UtcText(not_after);
  int days = 0;
  int seconds = 0;
  // A null start makes ASN1_TIME_diff measure from now; days and seconds share a sign, so 10 days
  // 5 hours left gives 10, and expired by 2 days 12 hours (-2, -43200) gives -3.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) == 1) {
    days_left_ = days - (seconds < 0 ? 1 : 0);
  }
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

TlsClientContext::TlsClientContext(const TlsClientOptions& options) : verify_(options.Verify) {
  if (options.CertificateFile.empty() != options.KeyFile.empty()) {
    throw TlsError("A client certificate needs its key, and a key its certificate: give both.");
  }
  context_ = NewContext(TLS_client_method());
  try {
    if (verify_) {
      const bool loaded =
          options.CAFile.empty()
              ? SSL_CTX_set_default_verify_paths(context_) == 1
              : SSL_CTX_load_verify_locations(context_, options.CAFile.c_str(), nullptr) == 1;
      if (!loaded) {
        throw TlsError("The CA file " + options.CAFile +
                       " cannot be loaded: " + OpenSslReason("unknown reason") + ".");
      }
      // The handshake fails when the server's certificate does not verify; with VERIFY_NONE below
      // it completes whatever certificate is sent.
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    }
    if (!options.CertificateFile.empty()) {
      if (SSL_CTX_use_certificate_chain_file(context_, options.CertificateFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context_, options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(context_) != 1) {
        throw TlsError("The client certificate " + options.CertificateFile + " and key " +
                       options.KeyFile + " cannot be used: " + OpenSslReason("unknown reason") +
                       ".");
      }
    }
  } catch (...) {
    SSL_CTX_free(context_);
    throw;
  }
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(context_); }

ByteStream::~ByteStream() {
  // A null ssl_ is a plain socket or a failed handshake, which already freed its SSL object.
  if (ssl_ == nullptr) return;
  {
    SigpipeGuard guard;
    // One close_notify, not waiting for the peer's: the socket may already be shut down.
    if (!failed_) SSL_shutdown(ssl_);
  }
  SSL_free(ssl_);
  // failed_ skipped the close_notify after a failed read or write; clearing leaves this thread's
  // error queue empty for whatever runs on it next.
  ERR_clear_error();
}

bool ByteStream::Accept(const TlsServerContext& context,
                        std::chrono::steady_clock::time_point deadline, std::string& reason) {
  ssl_ = SSL_new(context.get());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    reason = OpenSslReason("out of memory");
    return false;
  }
  SSL_set_accept_state(ssl_);
  return Handshake(true, deadline, reason);
}

bool ByteStream::Connect(const TlsClientContext& context, const std::string& host,
                         std::string& reason) {
  ssl_ = SSL_new(context.get());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    reason = OpenSslReason("out of memory");
    return false;
  }
  // SNI carries host names only (RFC 6066 allows no address literals), so an IP address is not
  // sent.
  if (!IsIpAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
  // SSL_set1_host takes a name or an IP address literal and checks the certificate against it.
  if (context.verifies() && SSL_set1_host(ssl_, host.c_str()) != 1) {
    reason = OpenSslReason("the host name cannot be checked");
    return false;
  }
  SSL_set_connect_state(ssl_);
  // time_point::max() means no deadline: the socket stays blocking through the handshake.
  return Handshake(false, std::chrono::steady_clock::time_point::max(), reason);
}

bool ByteStream::Handshake(bool server, std::chrono::steady_clock::time_point deadline,
                           std::string& reason) {
  // SSL_get_error reads the thread's error queue, so entries left by earlier calls are cleared
  // first.
  ERR_clear_error();
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  // Non-blocking while the clock runs, so that a peer that sends a byte now and then cannot stretch
  // the handshake past the deadline.
  if (timed && !SetBlocking(fd_, false)) {
    reason = std::strerror(errno);
    return false;
  }
  bool done = false;
  while (true) {
    int result;
    {
      SigpipeGuard guard;
      result = SSL_do_handshake(ssl_);
    }
    if (result == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        reason = "not finished in time";
        break;
      }
      pollfd entry{fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      // A timed-out poll returns 0 and loops back, where the time check ends the handshake; EINTR
      // also loops back and retries.
      if (poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        reason = std::strerror(errno);
        break;
      }
      continue;
    }
    // SSL_ERROR_SYSCALL with an empty queue is a socket error in errno, or, with errno 0, the peer
    // closing mid-handshake.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      reason = errno != 0 ? std::string(std::strerror(errno)) : "the peer closed the connection";
    } else {
      const long verify = SSL_get_verify_result(ssl_);
      reason = OpenSslReason("the peer closed the connection");
      if (!server && verify != X509_V_OK) {
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
    }
    break;
  }
  ERR_clear_error();
  // Read and WriteAll use the socket blocking, so the flag is restored whether or not the
  // handshake finished.
  if (timed) SetBlocking(fd_, true);
  if (!done) {
    // Only a finished handshake keeps ssl_; otherwise it is null again, so the destructor has
    // nothing to shut down.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  return done;
}

ssize_t ByteStream::Read(char* data, std::size_t size) {
  if (ssl_ == nullptr) return recv(fd_, data, size, 0);
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, data, size, &got) == 1) return static_cast<ssize_t>(got);
  const int error = SSL_get_error(ssl_, 0);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;  // also a close without close_notify
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    // A signal interrupted the socket call; the caller tries again, as after recv's EINTR.
    ERR_clear_error();
    errno = EINTR;
    return -1;
  }
  // failed_ keeps the destructor from sending close_notify on a broken stream; EIO lets callers
  // treat this like a failed recv.
  failure_ = OpenSslReason("");
  failed_ = true;
  errno = EIO;
  return -1;
}

bool ByteStream::WriteAll(std::span<iovec> pieces) {
  if (ssl_ == nullptr) {
    std::size_t first = 0;
    while (first < pieces.size()) {
      msghdr header{};
      header.msg_iov = pieces.data() + first;
      header.msg_iovlen = pieces.size() - first;
      // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE, so the plain path needs no
      // SigpipeGuard.
      const ssize_t sent = sendmsg(fd_, &header, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      auto left = static_cast<std::size_t>(sent);
      // Sent bytes retire whole pieces and then trim the next: with pieces of 10 and 5000 bytes
      // and 3000 sent, piece two starts 2990 bytes in with 2010 left; the caller's iovecs change
      // in place.
      while (first < pieces.size() && left >= pieces[first].iov_len) {
        left -= pieces[first].iov_len;
        ++first;
      }
      if (left > 0) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    return true;
  }
  // Each SSL_write is a record of its own: small pieces (the frame header, the filter's lead, a
  // result's prefix) go together in one, a large one is written from where it lies.
  constexpr std::size_t kGatherBelow = 4096;
  SigpipeGuard guard;
  std::string gathered;
  const auto write = [this](const void* data, std::size_t size) {
    std::size_t written = 0;
    // Without partial-write mode, SSL_write_ex returns only once all size bytes are written; a
    // size of zero skips the call.
    const bool ok = size == 0 || SSL_write_ex(ssl_, data, size, &written) == 1;
    if (!ok) {
      failure_ = OpenSslReason("");
      failed_ = true;
    }
    return ok;
  };
  // A large piece first flushes what was gathered, keeping byte order: pieces of 12, 40, 100000
  // and 8 bytes go as writes of 52, 100000 and 8.
  for (const iovec& piece : pieces) {
    if (piece.iov_len < kGatherBelow) {
      gathered.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
      continue;
    }
    if (!write(gathered.data(), gathered.size())) return false;
    gathered.clear();
    if (!write(piece.iov_base, piece.iov_len)) return false;
  }
  return write(gathered.data(), gathered.size());
}

// SSL_pending counts decrypted bytes already taken off the socket, which a poll on fd_ cannot see.
bool ByteStream::HasBufferedBytes() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

}  // namespace zem
