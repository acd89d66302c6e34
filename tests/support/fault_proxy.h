// A TCP proxy for fault tests: it listens on 127.0.0.1 or a given address (a free port), forwards
// every link it accepts to one target, and on command delays, stalls, resets or drops the links, so
// that a test can break the path between the gateway and its database at a moment of its choosing.
//
//   test::FaultProxy proxy("127.0.0.1", server.port);   // [DB] IP_ADDRESS/PORT -> proxy.port()
//   proxy.StallAfter(test::FaultProxy::kToClient, proxy.Bytes(test::FaultProxy::kToClient) +
//   65536); auto reply = std::async(std::launch::async, [&] { return client.Kelto_GetDataset(sql);
//   }); ASSERT_TRUE(proxy.WaitForStall(20s));   // the result is half-way through the proxy
//   proxy.Reset();                          // every link ends with a RST, on both sides
//   proxy.Pass();
//
// Modes (each lasts until the next mode command; a new link is opened to the target at once):
// - Pass: bytes go through as they come.
// - Delay: each chunk read is held for the given time before it is written on; order is kept.
// - Stall: nothing is written on, in either direction, and the links stay open; bytes keep being
//   read up to a bound per direction (then TCP's own flow control holds the sender) and are
//   delivered by the next Pass or Delay. A side's FIN or RST is held as well and passed on after
//   the bytes before it, so that to each end a stalled path looks like a silent one.
// - Drop: every open link is closed (FIN) and every new one is accepted and closed at once.
// Reset is an event, not a mode: it ends every open link with a RST on both sides (SO_LINGER 0,
// then close) and leaves the mode as it was.
//
// StallAfter arms a stall that the proxy's own thread enters the moment exactly `total` bytes
// have been delivered in one direction (counted since the proxy started), so that a fault lands
// in the middle of a transfer for certain, not by a guess at its timing.
//
// Thread: every member may be called from any thread; commands take effect on the proxy's thread
// before they return. Lifetime: the destructor stops the thread and closes every socket.
// Failure: the constructor fails the test (ADD_FAILURE) when it cannot listen; nothing throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zem::test {

class FaultProxy {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  // listen_address: an IPv4 address of this network namespace (the one of the constructing
  // thread, where the proxy's sockets and thread live).
  FaultProxy(std::string target_host, std::uint16_t target_port,
             const std::string& listen_address = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // The loopback port the proxy listens on.
  std::uint16_t port() const { return port_; }

  void Pass();
  void Delay(std::chrono::milliseconds per_chunk);
  void Stall();
  void Drop();
  // Ends every open link with a RST on both sides; the mode stays.
  void Reset();
  // Enters Stall once total bytes have been delivered toward direction (at once if they have).
  void StallAfter(Direction direction, std::uint64_t total);

  // Bytes delivered toward direction since the proxy started.
  std::uint64_t Bytes(Direction direction) const;
  // Links open now, and links accepted and passed on since the proxy started.
  int OpenLinks() const;
  int LinksAccepted() const;

  // Each waits until its condition holds or limit passes; true when it holds.
  bool WaitForOpenLinks(int count, std::chrono::milliseconds limit) const;
  bool WaitForBytes(Direction direction, std::uint64_t total,
                    std::chrono::milliseconds limit) const;
  // True once a stall armed by StallAfter has begun (or Stall() was called).
  bool WaitForStall(std::chrono::milliseconds limit) const;

 private:
  struct Link;
  struct Chunk;
  enum class Mode { kPass, kDelay, kStall, kDrop };

  void Loop();
  // Runs command on the proxy's thread (under mutex_) and waits until it has run.
  void Command(Mode mode, std::chrono::milliseconds delay, bool reset);
  void RunCommands();
  void AcceptLinks();
  // Reads what source of direction has; false when the link has ended.
  bool Receive(Link& link, int direction);
  // Writes what is due toward direction; false when the link has ended.
  bool Deliver(Link& link, int direction);
  void CloseLink(Link& link, bool with_reset);
  bool Writing() const;  // mutex_ held

  std::string target_host_;
  std::uint16_t target_port_ = 0;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: a command or the destructor wakes the loop

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  Mode mode_ = Mode::kPass;
  std::chrono::milliseconds delay_{0};
  bool reset_requested_ = false;
  bool stopping_ = false;
  std::uint64_t commands_sent_ = 0;
  std::uint64_t commands_done_ = 0;
  std::uint64_t bytes_[2] = {0, 0};
  std::uint64_t stall_at_[2] = {UINT64_MAX, UINT64_MAX};
  int open_links_ = 0;
  int links_accepted_ = 0;

  std::vector<std::unique_ptr<Link>> links_;  // used by the proxy's thread only
  std::thread thread_;
};

}  // namespace zem::test
