/*
 * Runs the gateway's listener: one accepting thread polls the listening socket and a wake pipe,
 * flushes the three limit logs whose summaries fall due, and passes each accepted socket to Hand.
 * Hand refuses a connection over MaxConnections, or queues it in pending_ and either wakes an idle
 * worker or starts a new SizedThread. Workers take queued sockets, keep them in active_ while
 * ServeConnection runs, then close them and either wait for more or mark themselves finished, to
 * be joined by the next Hand. pending_, active_, workers_ and idle_ are shared and touched only
 * under mutex_. Stop needs the accepting thread joined before it shuts down the sessions and joins
 * the workers.
 */
#include "remote/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "metrics/metrics.h"

namespace zem {
namespace {

// A client that stops reading cannot hold its connection thread, or Stop(), for longer.
constexpr int kWriteTimeoutSeconds = 60;

std::string SystemError(int error) { return std::strerror(error); }

// host starts as "?", so a family other than IPv4 or IPv6 gives "[?]:0"; an IPv6 peer gives
// "[addr]:port", the form that lets the port be told apart from the address.
std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    port = ntohs(v6->sin6_port);
    // An IPv4 client of the dual-stack socket is shown (and counted by the failed-login limit)
    // by its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Opens, binds and listens; returns the socket or throws BindError.
int Listen(const std::string& address, std::uint16_t port) {
  // Every BindError names the place, for example "all addresses, port 211".
  const std::string where =
      (address.empty() ? std::string("all addresses") : address) + ", port " + std::to_string(port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET6;
  if (address.empty()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    // AI_NUMERICHOST rules out a name lookup, so a host name fails here with the hint below.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      throw BindError("The gateway cannot listen on " + where + ": " + gai_strerror(status) +
                      "; give a numeric IPv4 or IPv6 address.");
    }
    // Only the first result is used; no service was given, so its port is set just after.
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    family = found->ai_family;
    freeaddrinfo(found);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    }
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The IPv4 fallback applies only to the empty address; a given IPv6 address on such a system
  // fails below.
  if (fd < 0 && address.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this system: every IPv4 address.
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    family = AF_INET;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    throw BindError("The gateway cannot listen on " + where + ": " + SystemError(errno) + ".");
  }
  const int on = 1;
  const int off = 0;
  // Lets a restarted gateway bind the port while old connections still linger in TIME_WAIT; the
  // result is not checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && address.empty()) {
    // One socket for both families: IPv4 clients arrive as IPv4-mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close, which may change it.
    const int error = errno;
    close(fd);
    throw BindError("The gateway cannot listen on " + where + ": " + SystemError(error) +
                    (error == EADDRINUSE ? "; another program uses the port, or choose another "
                                           "[Gateway] Port."
                     : error == EACCES   ? "; ports below 1024 need the right to bind them "
                                           "(CAP_NET_BIND_SERVICE), or choose another [Gateway] "
                                           "Port."
                                         : "."));
  }
  return fd;
}

// With Port 0 the kernel picks the port at bind, and only getsockname tells which.
std::uint16_t BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// The session settings with the server's login timeout log.
SessionSettings WithLog(SessionSettings session, LimitLog& login_timeouts) {
  session.LoginTimeoutLog = &login_timeouts;
  return session;
}

TcpServerSettings WithSession(TcpServerSettings settings, SessionSettings session) {
  settings.Session = std::move(session);
  return settings;
}

}  // namespace

// The logs are declared before settings_, so login_timeouts_ exists when its address goes into
// settings_.Session; the messages therefore read the parameter, not settings_. Each log's callback
// wakes the accepting thread so that poll's timeout takes in a newly due summary.
TcpServer::TcpServer(TcpServerSettings settings)
    : refusals_("Connections refused by [Gateway] MaxConnections (" +
                    std::to_string(settings.MaxConnections) + ")",
                LogError, std::chrono::minutes(1), [this] { WakeAcceptor(); }),
      login_timeouts_("Connections closed by [Gateway] LoginTimeout (" +
                          std::to_string(settings.Session.LoginTimeout.count()) + " ms)",
                      LogInfo, std::chrono::minutes(1), [this] { WakeAcceptor(); }),
      accept_failures_("Connections the gateway could not accept", LogError,
                       std::chrono::minutes(1), [this] { WakeAcceptor(); }),
      settings_(WithSession(settings, WithLog(settings.Session, login_timeouts_))),
      failed_logins_(settings_.FailedLogins) {
  // Non-blocking on both ends: a session that wakes the accepting thread never waits for it, and
  // the accepting thread drains what is there.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("The gateway cannot make its stop signal: " + SystemError(errno));
  }
  // A constructor that throws runs no destructor, so the pipe is closed here.
  try {
    listen_fd_ = Listen(settings_.ListenAddress, settings_.Port);
  } catch (...) {
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    throw;
  }
  port_ = BoundPort(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Workers lock mutex_ first, so none runs until the whole pool is in workers_; list iterators
    // stay valid as more are added.
    for (std::size_t i = 0; i < settings_.PoolSize; ++i) {
      auto self = workers_.emplace(workers_.end());
      self->thread = SizedThread(kConnectionThreadStackBytes, [this, self] { Worker(self); });
    }
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Stop() {
  // call_once lets the destructor call Stop after an explicit Stop without doing anything twice.
  std::call_once(stopped_, [this] {
    stopping_.store(true, std::memory_order_release);
    WakeAcceptor();
    // The accepting thread is joined before the listening socket is closed, and before the
    // shutdowns below, so no new connection can be handed in behind them.
    acceptor_.join();
    close(listen_fd_);
    std::list<WorkerThread> workers;
    {
      std::lock_guard lock(mutex_);
      // Sessions see the end of their input once their call is answered.
      for (int fd : active_) shutdown(fd, SHUT_RD);
      // Queued sockets were never served and are just closed.
      for (const Pending& pending : pending_) close(pending.fd);
      pending_.clear();
      // The workers are moved out under the lock and joined outside it, since a worker ending its
      // session must take mutex_ to finish.
      workers.splice(workers.end(), workers_);
    }
    work_ready_.notify_all();
    for (WorkerThread& worker : workers) worker.thread.join();
    // Only now: until the last session has ended, one may still wake the accepting thread.
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    const auto now = LimitLog::Clock::now();
    // Drain logs what the limit logs still count, as no accepting thread is left to flush it.
    for (LimitLog* log : {&refusals_, &login_timeouts_, &accept_failures_}) log->Drain(now);
  });
}

std::size_t TcpServer::ActiveConnections() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

void TcpServer::WakeAcceptor() noexcept {
  const char byte = 0;
  // A full pipe already holds a wake-up.
  (void)!write(wake_pipe_[1], &byte, 1);
}

// Takes the earliest due time of the three logs: due in 250.3 ms gives 251, already due gives 0,
// none gives -1, which makes poll wait without a timeout.
int TcpServer::MillisecondsUntilNextSummary() const {
  std::optional<LimitLog::Clock::time_point> first;
  for (const LimitLog* log : {&refusals_, &login_timeouts_, &accept_failures_}) {
    const auto due = log->NextDue();
    if (due && (!first || *due < *first)) first = due;
  }
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - LimitLog::Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void TcpServer::AcceptLoop() {
  while (!stopping_.load(std::memory_order_acquire)) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsUntilNextSummary());
    const auto now = LimitLog::Clock::now();
    for (LimitLog* log : {&refusals_, &login_timeouts_, &accept_failures_}) log->Flush(now);
    if (ready <= 0) continue;  // a summary's time, or EINTR
    // When the pipe and the listener are both ready, the pipe wins; the new connection waits in
    // the backlog for the next round, after the stopping check.
    if (entries[1].revents != 0) {
      char drained[64];
      while (read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
      continue;  // stopping, or a summary to wait for
    }
    if (entries[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors leave the connection in the backlog, so poll would report it again at once;
      // waiting up to 100 ms on the pipe alone still lets Stop wake the thread.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: waiting lets connections end instead of spinning on poll.
        accept_failures_.Hit("The gateway cannot accept a connection: " + SystemError(errno),
                             LimitLog::Clock::now());
        pollfd wake{wake_pipe_[0], POLLIN, 0};
        poll(&wake, 1, 100);
      }
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval write_timeout{kWriteTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
    Hand(fd, AddressText(reinterpret_cast<sockaddr*>(&peer)));
  }
}

// Finished threads are joined first, so the thread count falls before a new one may be started.
void TcpServer::Hand(int fd, std::string peer) {
  std::unique_lock lock(mutex_);
  ReapFinishedThreads();
  // Queued connections count too: with MaxConnections 2, one active and one pending, a third is
  // refused.
  if (settings_.MaxConnections != 0 &&
      active_.size() + pending_.size() >= settings_.MaxConnections) {
    // The lock is released before the refusal is written, so a slow client cannot hold up the
    // workers.
    lock.unlock();
    const std::string message =
        "The gateway serves at most " + std::to_string(settings_.MaxConnections) +
        " connections at once ([Gateway] MaxConnections) and all are in use; try again later.";
    // A TLS client could not read a plain refusal; it sees the connection close instead.
    if (!settings_.Session.Tls) SendRefusal(fd, message, settings_.Session.MaxFrameBytes);
    close(fd);
    refusals_.Hit("Connection from " + peer + " refused: " + message, LimitLog::Clock::now());
    return;
  }
  pending_.push_back({fd, std::move(peer)});
  // With idle 1 and pending 2, one waiting worker cannot take both, so a new thread is started.
  if (idle_ >= pending_.size()) {
    work_ready_.notify_one();
    return;
  }
  auto self = workers_.emplace(workers_.end());
  try {
    self->thread = SizedThread(kConnectionThreadStackBytes, [this, self] { Worker(self); });
  } catch (const std::system_error& error) {
    workers_.erase(self);
    LogError(std::string("The gateway cannot start a connection thread: ") + error.what());
  }
}

void TcpServer::Worker(std::list<WorkerThread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_ready_.wait(
        lock, [this] { return !pending_.empty() || stopping_.load(std::memory_order_acquire); });
    --idle_;
    // Woken with nothing queued only happens when stopping.
    if (pending_.empty()) return;  // stopping
    Pending work = std::move(pending_.front());
    pending_.pop_front();
    // The socket enters active_ under the lock, so Stop's shutdown always reaches a session that
    // has begun.
    active_.insert(work.fd);
    lock.unlock();
    Metrics().client_connections.Add(1);
    ServeConnection(work.fd, settings_.Session, stopping_, work.peer, &failed_logins_);
    Metrics().client_connections.Add(-1);
    lock.lock();
    active_.erase(work.fd);
    // Closing while still holding the lock, after leaving active_, keeps Stop from shutting down a
    // descriptor number the system may already have reused.
    close(work.fd);
    if (settings_.MaxConnections != 0 &&
        active_.size() + pending_.size() < settings_.MaxConnections) {
      refusals_.Ease(LimitLog::Clock::now());
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    // With PoolSize 10 and 10 workers waiting, this one ends; a thread cannot join itself, so
    // ReapFinishedThreads in the next Hand does it.
    if (idle_ >= settings_.PoolSize) {
      // Enough threads wait already; the accepting thread joins this one.
      self->finished = true;
      return;
    }
  }
}

// Called with mutex_ held; a finished worker set its flag under that lock and then only returns,
// so join waits only for the thread's exit.
void TcpServer::ReapFinishedThreads() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zem
