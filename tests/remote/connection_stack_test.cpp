// How deep the connection threads' stacks go: the TCP server inside this process, against the
// real test database, runs the calls that need the most stack (a fetch of several megabytes, delta
// apply with a row that needs its second attempt, failing statements, broken frames), stops, and
// every connection thread has recorded its deepest use (DeepestSizedThreadStack). The figure must
// leave kConnectionThreadStackBytes a wide margin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "packet/data_packet_reader.h"
#include "remote/frame.h"
#include "remote/sized_thread.h"
#include "remote/tcp_server.h"
#include "support/fresh_process.h"
#include "support/test_database.h"

namespace zem {
namespace {

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";
// At most this part of the stack may be in use: the rest is the margin for paths and library
// versions the test does not reach.
constexpr std::size_t kMarginFactor = 4;

void SendRaw(std::uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  char answer[4096];
  while (recv(fd, answer, sizeof answer, 0) > 0) {
  }
  close(fd);
}

// Touches bytes of stack below the caller's frame, one in each page.
template <std::size_t kBytes>
[[gnu::noinline]] char UseStack() {
  volatile char block[kBytes];
  for (std::size_t i = 0; i < kBytes; i += 1024) block[i] = 1;
  return block[0];
}

TEST(ConnectionStack, TheFigureIsHowDeepAThreadWent) {
  if (test::RerunInFreshProcess()) return;  // the figure is the process's deepest so far
  EXPECT_EQ(DeepestSizedThreadStack(), 0u);
  SizedThread thread(1024 * 1024, [] { UseStack<300 * 1024>(); });
  thread.join();
  EXPECT_GE(DeepestSizedThreadStack(), 300u * 1024);
  EXPECT_LT(DeepestSizedThreadStack(), 400u * 1024);
}

TEST(ConnectionStack, TheDeepestCallsUseAQuarterOfTheStackAtMost) {
  test::ScratchDatabase db;
  db.Exec(
      "CREATE TABLE deep (id INT PRIMARY KEY, code VARCHAR(40), note TEXT, amount DECIMAL(12,2), "
      "seen DATETIME(3), ratio DOUBLE, born DATE, photo BLOB); "
      "INSERT INTO deep SELECT seq, CONCAT('code-', seq), REPEAT('ward note ', 20 + seq % 13), "
      "seq * 1.25, '2026-12-16 08:00:00.125' + INTERVAL seq SECOND, seq / 7, "
      "'1970-01-01' + INTERVAL seq % 20000 DAY, IF(seq % 5 = 0, NULL, UNHEX(REPEAT('C0FFEE', 9))) "
      "FROM seq_1_to_8000");
  TcpServerSettings settings;
  settings.ListenAddress = "127.0.0.1";
  settings.Port = 0;
  settings.Session.Authentication.GatewayPassword = kPassword;
  TcpServer server(settings);

  const auto work = [&](int client_number) {
    GatewayClient client("127.0.0.1", server.port(), kUser, kPassword);
    const std::string sql = "SELECT * FROM deep ORDER BY id";
    const std::string packet = client.Kelto_GetDataset(sql);
    EXPECT_GT(packet.size(), 2u * 1024 * 1024);
    DeltaBuilder edits(ReadDataPacket(packet));
    for (std::size_t row = 0; row < 100; ++row) {
      edits.Modify(row * 10 + static_cast<std::size_t>(client_number),
                   {{"note", "changed by " + std::to_string(client_number)}});
    }
    edits.Insert({{"id", std::to_string(100000 + client_number)}, {"code", "new"}});
    EXPECT_EQ(client.Kelto_UpdateDelta(edits.Build(), sql), 0);
    // A row changed under the client: the first attempt fails it, the key-only one applies it.
    const std::size_t late_row = 4000 + static_cast<std::size_t>(client_number);
    EXPECT_EQ(client.Kelto_GetDataset("UPDATE deep SET ratio = -1 WHERE id = " +
                                      std::to_string(late_row + 1)),
              "");
    DeltaBuilder late(ReadDataPacket(packet));
    late.Modify(late_row, {{"code", "late"}});
    EXPECT_EQ(client.Kelto_UpdateDelta(late.Build(), sql), 0);
    if (client_number == 0) {
      // Error paths; one client only, since each failed statement holds every request back for
      // the worker's one-second pause.
      EXPECT_THROW(client.Kelto_GetDataset("SELECT * FROM no_such_table"), GatewayError);
      EXPECT_THROW(client.Kelto_UpdateDelta("<DATAPACKET broken", sql), GatewayError);
      EXPECT_THROW(client.Kelto_GetDataset("SELECT 'ทดสอบ €'"), GatewayError);
    }
    EXPECT_FALSE(client.GetEncryptionText(std::string(5000, 'x')).empty());
    EXPECT_EQ(client.ReverseString("abc สวั"), "\u0E31\u0E27\u0E2A cba");
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) clients.emplace_back(work, c);
  for (std::thread& client : clients) client.join();
  // Broken input: a frame that is not zlib, an envelope that is not MessagePack.
  SendRaw(server.port(), std::string("\0\0\0\x09\x01garbage!", 13));
  SendRaw(server.port(), std::string("\0\0\0\x04\x02\xc1\xc1\xc1", 8));
  server.Stop();

  const std::size_t deepest = DeepestSizedThreadStack();
  std::printf("deepest connection thread stack: %zu KiB of %zu KiB\n", deepest / 1024,
              kConnectionThreadStackBytes / 1024);
  RecordProperty("deepest_stack_bytes", std::to_string(deepest));
  // The session's read buffer alone is 64 KiB: a smaller figure would mean nothing was measured.
  EXPECT_GT(deepest, 64u * 1024);
  EXPECT_LE(deepest * kMarginFactor, kConnectionThreadStackBytes);
}

}  // namespace
}  // namespace zem
