/*
 * Gives a test a MariaDB server of its own, running in a temporary folder unique to this process
 * and this object. Start and stop go through scripts/test-db.sh via std::system. Accepting checks
 * the port directly with a TCP connect.
 */
#include "support/own_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zem::test {

namespace fs = std::filesystem;

namespace {
std::atomic<int> servers_made{0};
}  // namespace

OwnServer::OwnServer(int port)
    : dir_(fs::temp_directory_path() /
           ("zem-own-server-" + std::to_string(getpid()) + "-" + std::to_string(servers_made++))),
      port_(port) {}

OwnServer::~OwnServer() {
  // The server is stopped before its folder is removed; failures of either step are ignored here.
  Run("stop");
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool OwnServer::Start() { return Run("start", " --port " + std::to_string(port_)) == 0; }

bool OwnServer::Stop() { return Run("stop") == 0; }

bool OwnServer::Accepting() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket fails, fd is -1, connect then fails too, and the result is simply false.
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

int OwnServer::Run(const std::string& command, const std::string& extra) {
  // The script's output is discarded, so its exit status through std::system is the only result,
  // with 0 meaning success; extra must begin with a space.
  const std::string line = std::string(ZEM_SOURCE_DIR) + "/scripts/test-db.sh " + command +
                           " --dir " + dir_.string() + extra + " >/dev/null";
  return std::system(line.c_str());
}

}  // namespace zem::test
