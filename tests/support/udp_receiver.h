// A UDP socket on 127.0.0.1 that stands in for the remote log receiver, free UDP ports, and
// sending a datagram.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zem::test {

// A UDP port free on every IPv4 address at the time of the call (so a gateway's discovery
// listener can bind it on 0.0.0.0).
int FreeUdpPort();

// Sends bytes as one datagram to address (broadcast allowed) and port; fails the test when the
// datagram does not go out whole.
void SendTo(const std::string& address, int port, const std::string& bytes);

class UdpReceiver {
 public:
  // wait bounds each Receive, so that a datagram that never comes ends the wait.
  explicit UdpReceiver(std::chrono::milliseconds wait);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return port_; }
  // The next datagram, or nullopt when none came within the wait.
  std::optional<std::string> Receive();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zem::test
