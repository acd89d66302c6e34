#include "remote/authentication.h"

#include <algorithm>

namespace zem {

bool DSAuthenticationManager1UserAuthenticate(const AuthenticationSettings& settings,
                                              std::string_view user, std::string_view password) {
  if (user != settings.GatewayUserName) return false;
  return ConstantTimeEquals(password, settings.GatewayPassword);
}

// Not std::equal or memcmp: they stop at the first difference, so their time tells how long the
// right prefix of a guess is.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t length = std::max(a.size(), b.size());
  // volatile keeps the compiler from turning the loop back into an early exit.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = difference | static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool UsesBuiltInGatewayPassword(const AuthenticationSettings& settings) {
  return settings.GatewayPassword == kDefaultGatewayPassword;
}

}  // namespace zem
