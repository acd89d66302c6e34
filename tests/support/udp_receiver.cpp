#include "support/udp_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zem::test {

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding on INADDR_ANY checks that the port is free on every local address, not only on
  // loopback.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

UdpReceiver::UdpReceiver(std::chrono::milliseconds wait) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  // The wait is split for timeval: 1500 ms becomes 1500000 µs, so tv_sec is 1 and tv_usec is
  // 500000.
  timeval timeout{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

UdpReceiver::~UdpReceiver() { close(fd_); }

std::optional<std::string> UdpReceiver::Receive() {
  // 65536 bytes is more than any UDP payload can be, so recv never cuts a datagram short.
  char buffer[65536];
  const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
  // When the timeout runs out, recv returns -1, which is reported as nullopt.
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(size));
}

void SendTo(const std::string& address, int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // ASSERT_GE returns from this void function when it fails, so nothing is sent on a bad socket.
  ASSERT_GE(fd, 0);
  const int on = 1;
  // SO_BROADCAST is needed before sending to a broadcast address; sends to a single address are
  // not affected.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target),
                   sizeof target),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

}  // namespace zem::test
