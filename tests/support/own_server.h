// A MariaDB server of a test's own (scripts/test-db.sh in a folder of its own), for tests that
// stop and start their database: the suite's shared server is left alone.
//
//   test::OwnServer server(test::FreeLoopbackPort());
//   ASSERT_TRUE(server.Start());
//   ... server.Stop(); ... server.Start(); ...
//
// The destructor stops the server and removes its folder.
#pragma once

#include <filesystem>
#include <string>

namespace zem::test {

class OwnServer {
 public:
  explicit OwnServer(int port);
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // Starts the server on 127.0.0.1:port() (with the test database and user of
  // scripts/test-db.sh) and waits until it accepts; true on success.
  bool Start();
  bool Stop();
  int port() const { return port_; }
  // Whether the server accepts TCP connections now.
  bool Accepting() const;

 private:
  int Run(const std::string& command, const std::string& extra = "");

  std::filesystem::path dir_;
  int port_;
};

}  // namespace zem::test
