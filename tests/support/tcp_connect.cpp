/*
 * Opens a blocking IPv4 TCP connection. The address is parsed before any socket is made, so bad
 * text never creates a descriptor.
 */
#include "support/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zem::test {

int ConnectTcp(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 0 without setting errno for text that is not an IPv4 address, so errno is
  // set here.
  if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, so the error from connect is saved and put back for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace zem::test
