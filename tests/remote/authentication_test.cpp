/*
 * These tests check gateway login. DSAuthenticationManager1UserAuthenticate matches a user and
 * password against AuthenticationSettings exactly. The default settings carry user zem and
 * kDefaultGatewayPassword, and UsesBuiltInGatewayPassword tells that default apart from a deployed
 * one. ConstantTimeEquals compares whole byte strings, length and embedded NUL bytes included.
 */
#include "remote/authentication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zem {
namespace {

TEST(Authentication, AcceptsExactlyTheConfiguredUserAndPassword) {
  const AuthenticationSettings settings{"zem", "Ward-7 night"};
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool valid;
  };
  // Both fields must match exactly, with no case folding, trimming or prefix match. A trailing NUL
  // byte counts, so the comparison uses full string lengths rather than C-string ends.
  const Case cases[] = {
      {"right credentials", "zem", "Ward-7 night", true},
      {"wrong password", "zem", "Ward-7 day", false},
      {"password in another letter case", "zem", "ward-7 NIGHT", false},
      {"password a prefix", "zem", "Ward-7", false},
      {"password with one more character", "zem", "Ward-7 night!", false},
      {"password with a trailing NUL", "zem", std::string("Ward-7 night\0", 13), false},
      {"empty password", "zem", "", false},
      {"user in another letter case", "ZEM", "Ward-7 night", false},
      {"user with a blank", "zem ", "Ward-7 night", false},
      {"empty user", "", "Ward-7 night", false},
      {"empty user and password", "", "", false},
      {"credentials swapped", "Ward-7 night", "zem", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DSAuthenticationManager1UserAuthenticate(settings, c.user, c.password), c.valid)
        << c.name;
  }
}

TEST(Authentication, TheBuiltInSettingsAreUserZemAndADocumentedDefaultPassword) {
  const AuthenticationSettings defaults;
  EXPECT_EQ(defaults.GatewayUserName, "zem");
  EXPECT_EQ(defaults.GatewayPassword, kDefaultGatewayPassword);
  // This checks only the default password's shape, fourteen lower-case ASCII letters, without the
  // test spelling out its value.
  EXPECT_EQ(kDefaultGatewayPassword.size(), 14u);
  EXPECT_TRUE(std::all_of(kDefaultGatewayPassword.begin(), kDefaultGatewayPassword.end(),
                          [](char c) { return c >= 'a' && c <= 'z'; }));
  EXPECT_TRUE(DSAuthenticationManager1UserAuthenticate(defaults, "zem", kDefaultGatewayPassword));
  EXPECT_TRUE(UsesBuiltInGatewayPassword(defaults));
  EXPECT_FALSE(UsesBuiltInGatewayPassword({"zem", "set at deployment"}));
  EXPECT_EQ(kAuthenticationRejectedMessage,
            "Authentication manager rejected user credentials. This may due to invalid "
            "combination of DS user name and password");
}

TEST(Authentication, ConstantTimeEqualsComparesWholeByteStrings) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Strings of different length are never equal, and "\xff" against "\x7f" differ only in the top
  // bit, so all eight bits of each byte are compared.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", std::string(1, '\0'), false},
      {std::string("a\0", 2), "a", false},
      {"\xff", "\x7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace zem
