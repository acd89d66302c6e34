// A plain blocking TCP connection for tests that speak to a server byte by byte.
#pragma once

#include <cstdint>
#include <string>

namespace zem::test {

// A socket (close-on-exec, blocking) connected to ipv4:port, or -1 with errno set when the address
// is not an IPv4 address or the connect fails. The caller closes it.
int ConnectTcp(const std::string& ipv4, std::uint16_t port);

}  // namespace zem::test
