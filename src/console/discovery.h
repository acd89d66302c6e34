// Discovery: the UDP beacon that lets mobile clients find the gateway, and the listener that hears
// what arrives on the same port. Plain C++ over POSIX sockets; the window (main_window.h) and the
// headless program wire it to their timers.
//
// One IPv4 UDP socket does both jobs: it is bound to the bind address and [Discovery] Port, with
// broadcast permission on and address reuse off (so a second gateway on the machine cannot bind
// the port), and the beacon leaves from it, so the beacon's source port is the discovery port
// and its source address the bound one. One listener thread waits on the socket up to 1000 ms at a
// time and hands each datagram (1 to 8192 bytes) to the read handler; empty and longer datagrams
// and receive errors are dropped without a word.
//
// The beacon is the 16 bytes "ZEM-DSNAP-SERVER", nothing more: no terminator, no length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace zem {

inline constexpr std::string_view kBeaconText = "ZEM-DSNAP-SERVER";
// The largest datagram the listener takes; longer ones are dropped.
inline constexpr std::size_t kDiscoveryReceiveBufferSize = 8192;
// How long the listener thread waits for a datagram before it looks for a stop request.
inline constexpr std::chrono::milliseconds kDiscoveryReceiveWait{1000};
// The beacon's period.
inline constexpr std::chrono::milliseconds kBeaconInterval{2000};
// The one text of every bind failure, whatever its cause (a taken port, an address that is not
// this machine's, text that is no address): operators and their notes know it by this text.
inline constexpr char kCouldNotBindSocket[] =
    "Could not bind socket. Address and port are already in use.";

// The socket could not be bound. what() is kCouldNotBindSocket; reason() says what the system
// said, for standard error and the log, which may add it.
class DiscoveryBindError : public std::runtime_error {
 public:
  explicit DiscoveryBindError(std::string reason)
      : std::runtime_error(kCouldNotBindSocket), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The UDP label's text for a datagram heard at local_time from sender (dotted decimal):
// "yyyy-mm-dd hh:nn:ss" + " " + text + ":" + sender, where the text is the datagram's bytes one
// character each, bytes above 127 as U+FFFD (UTF-8 EF BF BD). The whole text ends at its first
// zero character, so a datagram holding a zero byte shows neither ":" nor the sender. UTF-8.
// Thread-safe.
std::string UdpLogLabelText(std::string_view datagram, std::string_view sender,
                            const std::tm& local_time);

// The listener (IdUDPServer1) with its one binding. Inactive when made.
//
// Thread: Activate, Deactivate, SetBindAddress and SendBeacon from one owning thread (the window
// thread); the read handler runs on the listener thread. Deactivate and the destructor wait for
// the listener thread to end, so the read handler must never wait for the owning thread (the
// window hands its work on with a queued call).
class DiscoveryListener {
 public:
  // Called on the listener thread with each datagram's bytes and its sender's address in dotted
  // decimal. Exceptions it throws are swallowed.
  using ReadHandler = std::function<void(std::string_view datagram, const std::string& sender)>;

  DiscoveryListener(int port, ReadHandler on_read);
  ~DiscoveryListener();  // Deactivate()
  DiscoveryListener(const DiscoveryListener&) = delete;
  DiscoveryListener& operator=(const DiscoveryListener&) = delete;

  // The binding's address for the next activation, exactly as typed: no check, no trimming. Empty
  // text binds to all interfaces, as "0.0.0.0" does. Initially "0.0.0.0".
  void SetBindAddress(std::string address) { bind_address_ = std::move(address); }
  const std::string& BindAddress() const { return bind_address_; }
  int Port() const { return port_; }

  // Opens the socket, turns address reuse off, binds it, turns broadcast on and starts the
  // listener thread. Nothing happens when already active. Throws DiscoveryBindError when the bind
  // fails (the listener stays inactive, with no socket open), std::runtime_error when the socket
  // or the thread cannot be made.
  void Activate();
  // Stops the listener thread and closes the socket; waits until the thread has ended (up to
  // kDiscoveryReceiveWait: closing wakes a waiting receive at once). Never throws.
  void Deactivate() noexcept;
  bool Active() const { return fd_ >= 0; }

  // One beacon tick: activates the listener when it is inactive, then sends kBeaconText from its
  // socket to broadcast_address (dotted decimal) and the port. Throws what Activate throws, or
  // std::runtime_error with the system's reason when the address is no IPv4 address or the send
  // fails (no route for the broadcast, for example).
  void SendBeacon(const std::string& broadcast_address);

 private:
  void Listen(int fd);

  const int port_;
  const ReadHandler on_read_;
  std::string bind_address_ = "0.0.0.0";
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Calls tick every interval on a thread of its own until destroyed; the first call comes one
// interval after construction. For the headless gateway, which has no window timer.
class PeriodicTimer {
 public:
  PeriodicTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  ~PeriodicTimer();  // stops; waits for a tick in progress
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zem
