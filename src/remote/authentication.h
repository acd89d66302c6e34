// The gateway's login check: one user name and one password, both settings ([Gateway] UserName
// and Password). Thread-safe: no state; the settings do not change while the gateway runs.
#pragma once

#include <string>
#include <string_view>

namespace zem {

inline constexpr std::string_view kDefaultGatewayUserName = "zem";
// The built-in password. Anyone who reads this source knows it: a deployment must set its own
// ([Gateway] Password), and the gateway warns at start-up while this one is in use.
inline constexpr std::string_view kDefaultGatewayPassword = "qmvtrbzhelwonk";

// The refusal a client gets for wrong credentials, exactly (wording included).
inline constexpr std::string_view kAuthenticationRejectedMessage =
    "Authentication manager rejected user credentials. This may due to invalid combination of DS "
    "user name and password";

struct AuthenticationSettings {
  std::string GatewayUserName{kDefaultGatewayUserName};
  std::string GatewayPassword{kDefaultGatewayPassword};
};

// True exactly when user equals GatewayUserName and password equals GatewayPassword, both whole
// and letter case included. The user name is compared first; when it differs the password is not
// looked at. The password is compared in constant time (ConstantTimeEquals), so the time a
// refusal takes does not tell how many leading characters of a guess were right.
bool DSAuthenticationManager1UserAuthenticate(const AuthenticationSettings& settings,
                                              std::string_view user, std::string_view password);

// True when a and b hold the same bytes. Every byte position up to the longer length is read
// whatever the bytes are, so the time depends only on the lengths, never on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// True while the built-in password is the one in force (the gateway logs a warning).
bool UsesBuiltInGatewayPassword(const AuthenticationSettings& settings);

}  // namespace zem
