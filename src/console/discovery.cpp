#include "console/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace zem {
namespace {

std::string SystemReason(int error) { return std::strerror(error); }

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

std::string UdpLogLabelText(std::string_view datagram, std::string_view sender,
                            const std::tm& local_time) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local_time.tm_year + 1900,
                local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  std::string text = stamp;
  text += ' ';
  for (const char byte : datagram) {
    if (byte == '\0') return text;  // the label ends at the first zero character
    if (static_cast<unsigned char>(byte) > 127) {
      text += "\xEF\xBF\xBD";
    } else {
      text += byte;
    }
  }
  text += ':';
  text += sender;
  return text;
}

DiscoveryListener::DiscoveryListener(int port, ReadHandler on_read)
    : port_(port), on_read_(std::move(on_read)) {}

DiscoveryListener::~DiscoveryListener() { Deactivate(); }

void DiscoveryListener::Activate() {
  if (Active()) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (bind_address_.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, bind_address_.c_str(), &address.sin_addr) != 1) {
    throw DiscoveryBindError("\"" + bind_address_ + "\" is not an IPv4 address");
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("Cannot open a UDP socket: " + SystemReason(errno));
  // Off, so that a second gateway on this machine cannot share the port.
  const int off = 0;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    CloseQuietly(fd);
    throw DiscoveryBindError("UDP port " + std::to_string(port_) + " on " +
                             (bind_address_.empty() ? std::string("0.0.0.0") : bind_address_) +
                             ": " + SystemReason(error));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int error = errno;
    CloseQuietly(fd);
    throw std::runtime_error("Cannot allow broadcast on the UDP socket: " + SystemReason(error));
  }
  stop_.store(false, std::memory_order_relaxed);
  try {
    thread_ = std::thread(&DiscoveryListener::Listen, this, fd);
  } catch (const std::system_error& error) {
    CloseQuietly(fd);
    throw std::runtime_error(std::string("Cannot start the UDP listener thread: ") + error.what());
  }
  fd_ = fd;
}

void DiscoveryListener::Deactivate() noexcept {
  if (!Active()) return;
  stop_.store(true, std::memory_order_relaxed);
  // Shutting the socket down wakes a receive waiting on it at once (on an unconnected UDP socket
  // Linux answers ENOTCONN but still wakes the waiters); the descriptor is closed only after the
  // thread has ended, so the thread never touches a number that a new socket could have taken.
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  CloseQuietly(fd_);
  fd_ = -1;
}

void DiscoveryListener::Listen(int fd) {
  // One byte more than the buffer's size would not tell a datagram of 8193 bytes from a longer
  // one; MSG_TRUNC makes recvfrom return the datagram's real length instead.
  std::vector<char> buffer(kDiscoveryReceiveBufferSize);
  while (!stop_.load(std::memory_order_relaxed)) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(kDiscoveryReceiveWait.count()));
    if (stop_.load(std::memory_order_relaxed)) break;
    if (ready <= 0) continue;
    if ((waiting.revents & POLLIN) == 0) {
      // Only a shut-down socket reports anything else; the stop flag is then set already.
      continue;
    }
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t size = recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (size <= 0 || static_cast<std::size_t>(size) > buffer.size()) continue;
    char sender_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sender.sin_addr, sender_text, sizeof sender_text);
    try {
      on_read_(std::string_view(buffer.data(), static_cast<std::size_t>(size)), sender_text);
    } catch (...) {
      // The label is the listener's only output; a failure to show it reports nothing.
    }
  }
}

void DiscoveryListener::SendBeacon(const std::string& broadcast_address) {
  Activate();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (inet_pton(AF_INET, broadcast_address.c_str(), &target.sin_addr) != 1) {
    throw std::runtime_error("The beacon cannot be sent: \"" + broadcast_address +
                             "\" is not an IPv4 address.");
  }
  // Broadcast permission stays on from activation; nothing to turn on or back here.
  const ssize_t sent = sendto(fd_, kBeaconText.data(), kBeaconText.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (sent != static_cast<ssize_t>(kBeaconText.size())) {
    throw std::runtime_error("The beacon cannot be sent to " + broadcast_address + ":" +
                             std::to_string(port_) + ": " +
                             SystemReason(sent < 0 ? errno : EMSGSIZE) + ".");
  }
}

PeriodicTimer::PeriodicTimer(std::chrono::milliseconds interval, std::function<void()> tick)
    : thread_([this, interval, tick = std::move(tick)] {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
          lock.unlock();
          tick();
          lock.lock();
        }
      }) {}

PeriodicTimer::~PeriodicTimer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace zem
