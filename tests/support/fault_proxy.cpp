/*
 * A TCP relay for tests: it listens on an ephemeral IPv4 port, pairs each accepted client with a
 * new connection to the target, and copies bytes both ways on one poll loop thread, while the test
 * switches between passing, delaying each chunk, stalling, dropping and resetting. Test threads
 * change mode_ and delay_ under mutex_, then Command writes to the eventfd and waits until the
 * loop's RunCommands has run, so the loop has taken up the change when the call returns. links_
 * and the sockets are used only by the loop thread, or by the destructor after it has joined.
 * Counters and mode are shared under mutex_ and announced on changed_, which every WaitFor method
 * waits on.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace zem::test {

using Clock = std::chrono::steady_clock;

namespace {

// Bytes read ahead per direction before the proxy stops reading: enough to hold a stalled
// transfer's bytes in flight, small enough that TCP's flow control then holds the sender.
constexpr std::size_t kMaxPending = 1 << 20;

// The far side of a link sees a RST instead of a FIN when the socket is closed.
void CloseWithReset(int fd) {
  // With linger on and a zero timeout, close aborts the connection, sending RST and discarding
  // unsent bytes.
  const linger no_linger{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  close(fd);
}

// IPv4 only. Each resolved address is tried in turn; failure returns -1.
int ConnectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  // The connect is blocking and the socket is made nonblocking only afterwards, so a refused
  // target is already known when the client is accepted, and the loop's sends never block.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

// offset counts how much of bytes a partial send has already passed on; due is the arrival time
// plus the delay in force at arrival.
struct FaultProxy::Chunk {
  std::string bytes;
  std::size_t offset = 0;
  Clock::time_point due;
};

// fd[0] is the client's side, fd[1] the target's. Direction d reads from fd[d] and writes to
// fd[1 - d] (kToServer = 0: client to target).
struct FaultProxy::Link {
  int fd[2] = {-1, -1};
  std::deque<Chunk> pending[2];
  // The unsent bytes queued per direction. Receive and the poll set keep this at or below
  // kMaxPending.
  std::size_t pending_bytes[2] = {0, 0};
  bool ended[2] = {false, false};      // the source of the direction has closed its side
  bool was_reset[2] = {false, false};  // ... with a RST, to be passed on as one
  bool shut_down[2] = {false, false};  // the end was passed on (shutdown for writing)
};

FaultProxy::FaultProxy(std::string target_host, std::uint16_t target_port,
                       const std::string& listen_address)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  // The zeroed port asks the kernel to choose one, and getsockname reads it back. On any failure
  // no thread starts, so each command returns at once.
  if (inet_pton(AF_INET, listen_address.c_str(), &address.sin_addr) != 1 || listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "the fault proxy cannot listen on " << listen_address << ": "
                  << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, once the listening socket and wake_fd_ exist.
  thread_ = std::thread([this] { Loop(); });
}

FaultProxy::~FaultProxy() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // stopping_ is checked under the lock at the top of each loop pass, and the eventfd write
      // ends the poll that would otherwise wait forever.
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // The links are closed only after the join, when nothing else uses them.
  for (auto& link : links_) CloseLink(*link, false);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Every mode command also clears the StallAfter thresholds.
void FaultProxy::Pass() { Command(Mode::kPass, std::chrono::milliseconds(0), false); }
void FaultProxy::Delay(std::chrono::milliseconds per_chunk) {
  Command(Mode::kDelay, per_chunk, false);
}
void FaultProxy::Stall() { Command(Mode::kStall, std::chrono::milliseconds(0), false); }
void FaultProxy::Drop() { Command(Mode::kDrop, std::chrono::milliseconds(0), false); }

// Keeps the current mode and delay and asks the loop to close every open link with RST.
void FaultProxy::Reset() {
  std::chrono::milliseconds delay;
  Mode mode;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
    mode = mode_;
  }
  Command(mode, delay, true);
}

void FaultProxy::StallAfter(Direction direction, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  // If the direction has already passed total, it stalls now; otherwise Deliver stalls once bytes_
  // reaches stall_at_.
  if (bytes_[direction] >= total) {
    mode_ = Mode::kStall;
  } else {
    stall_at_[direction] = total;
  }
  changed_.notify_all();
}

void FaultProxy::Command(Mode mode, std::chrono::milliseconds delay, bool reset) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  mode_ = mode;
  delay_ = delay;
  stall_at_[0] = stall_at_[1] = UINT64_MAX;
  // The OR keeps a reset that the loop has not yet run from being lost to a later command.
  reset_requested_ = reset_requested_ || reset;
  const std::uint64_t number = ++commands_sent_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
  // commands_done_ takes the value of commands_sent_ in RunCommands, so this returns only after
  // the loop ran once after this command was written.
  changed_.wait(lock, [&] { return commands_done_ >= number; });
}

std::uint64_t FaultProxy::Bytes(Direction direction) const {
  std::lock_guard lock(mutex_);
  return bytes_[direction];
}

int FaultProxy::OpenLinks() const {
  std::lock_guard lock(mutex_);
  return open_links_;
}

int FaultProxy::LinksAccepted() const {
  std::lock_guard lock(mutex_);
  return links_accepted_;
}

bool FaultProxy::WaitForOpenLinks(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return open_links_ >= count; });
}

bool FaultProxy::WaitForBytes(Direction direction, std::uint64_t total,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return bytes_[direction] >= total; });
}

bool FaultProxy::WaitForStall(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return mode_ == Mode::kStall; });
}

// Only pass and delay send; stall and drop hold bytes. Every caller holds mutex_.
bool FaultProxy::Writing() const { return mode_ == Mode::kPass || mode_ == Mode::kDelay; }

void FaultProxy::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    bool writing;
    bool delaying;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      writing = Writing();
      delaying = mode_ == Mode::kDelay;
    }
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    // fds[0] is the eventfd and fds[1] the listener; each link then adds two entries, client side
    // then target side.
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    for (const auto& link : links_) {
      for (int side = 0; side < 2; ++side) {
        // Side s is the source of direction s and the destination of direction 1 - s.
        const int out = 1 - side;
        short events = 0;
        // Reading stops once a direction holds kMaxPending bytes, leaving TCP flow control to hold
        // the sender.
        if (!link->ended[side] && link->pending_bytes[side] < kMaxPending) events |= POLLIN;
        if (writing && !link->pending[out].empty()) {
          const Clock::time_point due = link->pending[out].front().due;
          if (!delaying || due <= now) {
            events |= POLLOUT;
          } else {
            // The wait is rounded up, so a chunk due in 2.3 ms gives a 3 ms timeout and poll does
            // not wake before the chunk is due and spin.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            timeout =
                timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
          }
        }
        // A side with nothing to wait for is left out: poll would report its hang-up at once,
        // over and over.
        fds.push_back({events != 0 ? link->fd[side] : -1, events, 0});
      }
    }
    while (poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
    }
    // RunCommands may empty links_ on a drop or reset, which is why keep is sized after it and the
    // loop below is bounded by links_.size().
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
      RunCommands();
    }
    // Links accepted below are not in fds yet: serve only those that were.
    const std::size_t polled = (fds.size() - 2) / 2;
    std::vector<bool> keep(links_.size(), true);
    for (std::size_t i = 0; i < polled && i < links_.size(); ++i) {
      Link& link = *links_[i];
      for (int side = 0; side < 2 && keep[i]; ++side) {
        // Any revents, hang-up and error included, leads to a recv that then sees the end or the
        // error.
        if (fds[2 + 2 * i + side].revents != 0 && !Receive(link, side)) keep[i] = false;
      }
      // Both directions are tried on every pass, even without POLLOUT; a send that cannot proceed
      // just returns EAGAIN.
      for (int direction = 0; direction < 2 && keep[i]; ++direction) {
        if (!Deliver(link, direction)) keep[i] = false;
      }
    }
    int ended = 0;
    // Erasing from the back keeps the indices of keep valid; the sockets of these links are
    // already closed.
    for (std::size_t i = links_.size(); i-- > 0;) {
      if (keep[i]) continue;
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
      ++ended;
    }
    if (ended > 0) {
      std::lock_guard lock(mutex_);
      open_links_ -= ended;
      changed_.notify_all();
    }
    // New links are accepted last, so the fds indices used above still match links_.
    if (fds[1].revents != 0) AcceptLinks();
  }
}

void FaultProxy::RunCommands() {
  std::lock_guard lock(mutex_);
  // Drop closes links with FIN, and a requested reset closes them with RST.
  if (reset_requested_ || mode_ == Mode::kDrop) {
    for (auto& link : links_) CloseLink(*link, reset_requested_);
    links_.clear();
    open_links_ = 0;
    reset_requested_ = false;
  }
  commands_done_ = commands_sent_;
  changed_.notify_all();
}

void FaultProxy::AcceptLinks() {
  for (;;) {
    // The loop accepts until the listener has no more clients; in drop mode, and when the target
    // refuses, each client is closed at once.
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    bool dropping;
    {
      std::lock_guard lock(mutex_);
      dropping = mode_ == Mode::kDrop;
    }
    const int target = dropping ? -1 : ConnectTo(target_host_, target_port_);
    if (target < 0) {
      // Refused, as the target itself would refuse it: the client learns at once.
      close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->fd[0] = client;
    link->fd[1] = target;
    links_.push_back(std::move(link));
    std::lock_guard lock(mutex_);
    ++open_links_;
    ++links_accepted_;
    changed_.notify_all();
  }
}

bool FaultProxy::Receive(Link& link, int direction) {
  const int source = link.fd[direction];
  char buffer[65536];
  // Reads never exceed the room left under kMaxPending; with 1000 bytes left, at most 1000 bytes
  // are read.
  const std::size_t room = kMaxPending - std::min(kMaxPending, link.pending_bytes[direction]);
  if (link.ended[direction] || room == 0) return true;
  const ssize_t got = recv(source, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // A reset is passed on as a reset, in its turn after the bytes before it (a stall holds it).
    link.ended[direction] = true;
    link.was_reset[direction] = true;
    return true;
  }
  if (got == 0) {
    link.ended[direction] = true;
  } else {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      delay = delay_;
    }
    // The due time uses the delay at arrival, so a later Delay does not reschedule bytes already
    // queued.
    link.pending[direction].push_back(
        {std::string(buffer, static_cast<std::size_t>(got)), 0, Clock::now() + delay});
    link.pending_bytes[direction] += static_cast<std::size_t>(got);
  }
  return true;
}

// The mode is checked again before each chunk because the lock is released around every send.
bool FaultProxy::Deliver(Link& link, int direction) {
  const int destination = link.fd[1 - direction];
  auto& pending = link.pending[direction];
  {
    // A stall holds a side's end too, so that the other side cannot tell a stall from silence.
    std::lock_guard lock(mutex_);
    if (!Writing()) return true;
  }
  while (!pending.empty()) {
    std::size_t allowed;
    {
      std::lock_guard lock(mutex_);
      if (!Writing()) return true;
      if (mode_ == Mode::kDelay && pending.front().due > Clock::now()) return true;
      if (bytes_[direction] >= stall_at_[direction]) {
        mode_ = Mode::kStall;
        stall_at_[direction] = UINT64_MAX;
        changed_.notify_all();
        return true;
      }
      // A send never crosses the threshold: with stall_at_ at 100, 90 bytes already passed and a
      // 50-byte chunk, only 10 bytes go.
      allowed = static_cast<std::size_t>(
          std::min<std::uint64_t>(stall_at_[direction] - bytes_[direction], UINT64_MAX));
    }
    Chunk& chunk = pending.front();
    const std::size_t size = std::min(chunk.bytes.size() - chunk.offset, allowed);
    const ssize_t sent =
        send(destination, chunk.bytes.data() + chunk.offset, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      // Any other send error ends the link with RST on both sides.
      CloseLink(link, true);
      return false;
    }
    chunk.offset += static_cast<std::size_t>(sent);
    link.pending_bytes[direction] -= static_cast<std::size_t>(sent);
    if (chunk.offset == chunk.bytes.size()) pending.pop_front();
    std::lock_guard lock(mutex_);
    bytes_[direction] += static_cast<std::uint64_t>(sent);
    if (bytes_[direction] >= stall_at_[direction]) {
      mode_ = Mode::kStall;
      stall_at_[direction] = UINT64_MAX;
    }
    changed_.notify_all();
  }
  // A reset from the source is passed on only after every byte before it has been delivered.
  if (link.was_reset[direction]) {
    CloseLink(link, true);
    return false;
  }
  if (link.ended[direction] && !link.shut_down[direction]) {
    // A FIN from the source is passed on once, as a half-close.
    shutdown(destination, SHUT_WR);
    link.shut_down[direction] = true;
  }
  // Once both directions have ended, the link closes normally.
  if (link.shut_down[0] && link.shut_down[1]) {
    CloseLink(link, false);
    return false;
  }
  return true;
}

void FaultProxy::CloseLink(Link& link, bool with_reset) {
  // Each fd is set to -1 after closing, so a second call closes nothing.
  for (int& fd : link.fd) {
    if (fd < 0) continue;
    if (with_reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    fd = -1;
  }
}

}  // namespace zem::test
