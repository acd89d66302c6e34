// Section "DB" and the gateway's own settings: defaults, values, bad values, the file's path.
#include "console/gateway_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zem {
namespace {

// The settings in these tests come from in-memory IniFile objects, so this path serves only as the
// text that every expected problem line begins with.
constexpr const char* kFileName = "/srv/zem/zem-gateway.ini";

// DBPortFromText keeps a whole decimal number that fits a signed 32-bit integer, with leading
// zeros and one optional sign, and gives 3306 for anything else. So "70000" and "-1" pass through
// unchanged, because no port range is checked here, while "2147483648", one past the largest
// 32-bit value, falls back to 3306.
TEST(GatewaySettings, PortTextBecomesAnIntegerOr3306) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int, and negating it would give a wider type.
  const Case cases[] = {
      {"3306", 3306},
      {"1", 1},
      {"0", 0},
      {"03307", 3307},
      {"+5", 5},
      {"-1", -1},
      {"70000", 70000},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 3306},
      {"-2147483649", 3306},
      {"", 3306},
      {"abc", 3306},
      {"33 06", 3306},
      {"3306abc", 3306},
      {"0x10", 3306},
      {"$CEA", 3306},
      {"-", 3306},
      {"+", 3306},
      {"+-1", 3306},
      {"3.5", 3306},
      {"\xE0\xB9\x93", 3306},  // a Thai digit is not a digit here
  };
  // Streaming the input text after the check names the failing row, since all rows share one loop.
  for (const Case& c : cases) EXPECT_EQ(DBPortFromText(c.text), c.expected) << c.text;
}

// Key and section names match whatever their letter case ("[db]", "ip_address", "Database").
// Paired double quotes are removed from the password, and the blank inside them is kept.
TEST(GatewaySettings, SectionDBReadsEachKeyWithItsDefault) {
  // An IniFile built without text has no [DB] section, so every field takes its default.
  const ConnectionSettingsRecord defaults = ReadDBSettings(IniFile());
  EXPECT_EQ(defaults.DatabaseKind, "MySQL");
  EXPECT_EQ(defaults.ServerAddress, "127.0.0.1");
  EXPECT_EQ(defaults.DatabaseName, "kel");
  EXPECT_EQ(defaults.UserName, "root");
  EXPECT_EQ(defaults.Password, "");
  EXPECT_EQ(defaults.Port, 3306);

  // DatabaseKind is not given a key in this file, so only the five keyed fields are checked
  // afterwards.
  const ConnectionSettingsRecord read = ReadDBSettings(
      IniFile("[db]\nip_address = 127.1.2.3\nDatabase=his\nUSERNAME=app\nPASSWORD=\"p w\"\n"
              "PORT=13306\n"));
  EXPECT_EQ(read.ServerAddress, "127.1.2.3");
  EXPECT_EQ(read.DatabaseName, "his");
  EXPECT_EQ(read.UserName, "app");
  EXPECT_EQ(read.Password, "p w");
  EXPECT_EQ(read.Port, 13306);
}

// Writing back what was read from an empty file creates [DB] and its five keys in this fixed
// order, defaults included, even the empty PASSWORD.
TEST(GatewaySettings, AFirstStartWritesTheFiveKeysInOrder) {
  IniFile file;
  WriteDBSettings(file, ReadDBSettings(file));
  EXPECT_EQ(file.Text(),
            "[DB]\nIP_ADDRESS=127.0.0.1\nDATABASE=kel\nUSERNAME=root\nPASSWORD=\nPORT=3306\n");
}

// "three" reads as 3306 and is then written back in its own line. The three keys [DB] lacks follow
// its last key, DATABASE, before the blank line ahead of [RemoteLog]. [Gateway] and [RemoteLog]
// keep every byte.
TEST(GatewaySettings, APortThatIsNotANumberIsWrittenBackAs3306) {
  IniFile file("[Gateway]\nPort=211\n\n[DB]\nPORT=three\nDATABASE=his\n\n[RemoteLog]\nHost=x\n");
  const ConnectionSettingsRecord read = ReadDBSettings(file);
  EXPECT_EQ(read.Port, 3306);
  WriteDBSettings(file, read);
  EXPECT_EQ(file.Text(),
            "[Gateway]\nPort=211\n\n[DB]\nPORT=3306\nDATABASE=his\nIP_ADDRESS=127.0.0.1\n"
            "USERNAME=root\nPASSWORD=\n\n[RemoteLog]\nHost=x\n");
}

// One row per setting: its field as text, so that defaults and read values compare alike.
struct Setting {
  const char* section;
  // The key is spelled as it is written into the test file; the IniFile tests show that lookups
  // ignore letter case.
  const char* key;
  // Numbers go through std::to_string, so a default such as 211 compares against the text "211".
  std::function<std::string(const GatewaySettings&)> field;
  // This text is what the field must read as when its key is missing or its value is rejected.
  const char* expected_default;
  const char* good;     // a valid value, read as it is
  const char* bad;      // a value that breaks the rule
  const char* problem;  // the line for the bad value, after "Settings file FILE, "
};

// The table is built once, on the first call, and the same vector is shared by every test below.
// The bad values sit just past each range's edge. For example, MaxFrameBytes accepts 4294967295
// but rejects 4294967296, and [Admin] Port accepts 0 where [Gateway] Port starts at 1. A row whose
// bad is nullptr has no rejected value and is skipped by the bad-value test.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"Gateway", "Port", [](const GatewaySettings& s) { return std::to_string(s.GatewayPort); },
       "211", "2110", "0",
       "[Gateway] Port = \"0\": not a whole number from 1 to 65535; the default 211 is used."},
      {"Gateway", "UserName",
       [](const GatewaySettings& s) { return s.Authentication.GatewayUserName; }, "zem", "ward7",
       "", "[Gateway] UserName = \"\": empty; the default \"zem\" is used."},
      {"Gateway", "Password",
       [](const GatewaySettings& s) { return s.Authentication.GatewayPassword; }, "qmvtrbzhelwonk",
       "n3w s3cret", "",
       "[Gateway] Password = (not shown): empty; the default built-in one is used."},
      {"Gateway", "MaxFrameBytes",
       [](const GatewaySettings& s) { return std::to_string(s.MaxFrameBytes); }, "268435456",
       "4294967295", "4294967296",
       "[Gateway] MaxFrameBytes = \"4294967296\": not a whole number from 4096 to 4294967295; "
       "the default 268435456 is used."},
      {"Gateway", "MaxConnections",
       [](const GatewaySettings& s) { return std::to_string(s.MaxConnections); }, "2048", "250",
       "many",
       "[Gateway] MaxConnections = \"many\": not a whole number from 1 to 10000; the default 2048 "
       "is used."},
      {"Gateway", "LoginTimeout",
       [](const GatewaySettings& s) { return std::to_string(s.LoginTimeout); }, "10", "5", "-5",
       "[Gateway] LoginTimeout = \"-5\": not a whole number from 1 to 3600; the default 10 is "
       "used."},
      {"Gateway", "MaxFailedLogins",
       [](const GatewaySettings& s) { return std::to_string(s.MaxFailedLogins); }, "10", "1000",
       "1001",
       "[Gateway] MaxFailedLogins = \"1001\": not a whole number from 1 to 1000; the default 10 is "
       "used."},
      {"Gateway", "LoginBlockSeconds",
       [](const GatewaySettings& s) { return std::to_string(s.LoginBlockSeconds); }, "60", "0",
       "1.5",
       "[Gateway] LoginBlockSeconds = \"1.5\": not a whole number from 0 to 86400; the default "
       "60 is used."},
      {"Gateway", "StopSeconds",
       [](const GatewaySettings& s) { return std::to_string(s.StopSeconds); }, "30", "5", "0",
       "[Gateway] StopSeconds = \"0\": not a whole number from 1 to 3600; the default 30 is "
       "used."},
      {"Admin", "Port", [](const GatewaySettings& s) { return std::to_string(s.AdminPort); }, "0",
       "9100", "65536",
       "[Admin] Port = \"65536\": not a whole number from 0 to 65535; the default 0 is used."},
      {"Admin", "Address", [](const GatewaySettings& s) { return s.AdminAddress; }, "127.0.0.1",
       "::1", "localhost",
       "[Admin] Address = \"localhost\": not a numeric IPv4 or IPv6 address such as 127.0.0.1; "
       "the default \"127.0.0.1\" is used."},
      {"Gateway", "RequestWaitSeconds",
       [](const GatewaySettings& s) { return std::to_string(s.RequestWaitSeconds); }, "0", "15",
       "-1",
       "[Gateway] RequestWaitSeconds = \"-1\": not a whole number from 0 to 86400; the default 0 "
       "is used."},
      {"Encryption", "Passphrase", [](const GatewaySettings& s) { return s.EncryptionPassphrase; },
       "Lotus pond under the moon", "\xE0\xB8\x94\xE0\xB8\xAD\xE0\xB8\x81 moon",
       "caf\xC3\xAF",  // U+00EF is not in code page 874
       "[Encryption] Passphrase = (not shown): empty, or holds a character that code page 874 "
       "lacks; the default built-in one is used."},
      {"Discovery", "Port",
       [](const GatewaySettings& s) { return std::to_string(s.DiscoveryPort); }, "7755", "17755",
       "65536",
       "[Discovery] Port = \"65536\": not a whole number from 1 to 65535; the default 7755 is "
       "used."},
      {"Discovery", "BroadcastAddress", [](const GatewaySettings& s) { return s.BroadcastAddress; },
       "255.255.255.255", "127.255.255.255", "127.255.255",
       "[Discovery] BroadcastAddress = \"127.255.255\": not an IPv4 address such as "
       "127.255.255.255; the default \"255.255.255.255\" is used."},
      {"RemoteLog", "Host", [](const GatewaySettings& s) { return s.RemoteLogHost; }, "127.0.0.1",
       "127.0.0.2", "", "[RemoteLog] Host = \"\": empty; the default \"127.0.0.1\" is used."},
      {"RemoteLog", "Port",
       [](const GatewaySettings& s) { return std::to_string(s.RemoteLogPort); }, "9009", "19009",
       "9009x",
       "[RemoteLog] Port = \"9009x\": not a whole number from 1 to 65535; the default 9009 is "
       "used."},
      {"DataModule", "DefaultPassword",
       [](const GatewaySettings& s) { return s.DataModuleDefaultPassword; }, "kl", "", nullptr,
       nullptr},
      {"Console", "MaximumLines",
       [](const GatewaySettings& s) { return std::to_string(s.MaximumLines); }, "100000", "0",
       "2147483648",
       "[Console] MaximumLines = \"2147483648\": not a whole number from 0 to 2147483647; the "
       "default 100000 is used."},
  };
  return settings;
}

// A missing key is not a problem: keys from [DB] and an unknown [Gateway] key must neither change
// any setting nor add a line to problems.
TEST(GatewaySettings, EverySettingHasItsDefaultWhenMissing) {
  // ReadGatewaySettings places one text in this vector for each rejected value.
  std::vector<std::string> problems;
  // Section "DB" and unknown keys are no business of these settings.
  const GatewaySettings settings =
      ReadGatewaySettings(IniFile("[DB]\nPORT=1\n[Gateway]\nUnknown=1\n"), kFileName, problems);
  // The section and key stream after the values so that a failure names its row.
  for (const Setting& s : Settings()) {
    EXPECT_EQ(s.field(settings), s.expected_default) << s.section << " " << s.key;
  }
  EXPECT_TRUE(problems.empty());
}

// Each setting is read on its own, from a file holding just its section header and one key line.
TEST(GatewaySettings, EverySettingReadsAGoodValue) {
  for (const Setting& s : Settings()) {
    std::vector<std::string> problems;
    // For the first row this builds "[Gateway]\nPort=2110\n".
    const IniFile file("[" + std::string(s.section) + "]\n" + s.key + "=" + s.good + "\n");
    EXPECT_EQ(s.field(ReadGatewaySettings(file, kFileName, problems)), s.good)
        << s.section << " " << s.key;
    EXPECT_TRUE(problems.empty()) << s.section << " " << s.key << ": " << problems.front();
  }
}

// The whole vector is compared, so exactly one line is required. It must be "Settings file
// /srv/zem/zem-gateway.ini, " followed by the row's problem text. The field must fall back to its
// default, not keep the bad value.
TEST(GatewaySettings, ABadValueGivesTheDefaultAndOneLineNamingFileSectionKeyAndValue) {
  for (const Setting& s : Settings()) {
    if (s.bad == nullptr) continue;  // every text is a valid database password
    std::vector<std::string> problems;
    const IniFile file("[" + std::string(s.section) + "]\n" + s.key + "=" + s.bad + "\n");
    EXPECT_EQ(s.field(ReadGatewaySettings(file, kFileName, problems)), s.expected_default)
        << s.section << " " << s.key;
    // Secret settings (the Gateway password and the encryption passphrase) expect "(not shown)" in
    // place of the value.
    EXPECT_EQ(problems, std::vector<std::string>{"Settings file " + std::string(kFileName) + ", " +
                                                 s.problem})
        << s.section << " " << s.key;
  }
}

// The passphrase value is rejected, so one problem line is produced. A word from the value must
// not appear in it.
TEST(GatewaySettings, SecretsNeverAppearInProblemLines) {
  std::vector<std::string> problems;
  ReadGatewaySettings(IniFile("[Encryption]\nPassphrase=top secret \xF0\x9F\x94\x91\n"), kFileName,
                      problems);
  // ASSERT stops the test before problems[0] is read if the line count is wrong.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].find("secret"), std::string::npos) << problems[0];
}

// The default path is the executable's full path with ".ini" appended, not an extension swapped,
// so "zem.bin" would give "zem.bin.ini". The --config option, alone or in the form
// "--config=FILE", overrides it, and the last one given wins.
TEST(GatewaySettings, TheFileIsTheExecutablePlusIniOrTheConfigOption) {
  // On Linux, /proc/self/exe is a symbolic link to the running executable, here the test program
  // itself.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  // Appending to the string keeps any existing extension, unlike
  // std::filesystem::path::replace_extension.
  const std::filesystem::path beside = executable.string() + ".ini";
  EXPECT_EQ(DefaultSettingsPath(), beside);
  EXPECT_EQ(DefaultSettingsPath().filename(), executable.filename().string() + ".ini")
      << "the extension, if any, is kept";

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"no arguments", {}, beside},
      {"other arguments only", {"--headless"}, beside},
      {"--config FILE", {"--headless", "--config", "/etc/zem.ini"}, "/etc/zem.ini"},
      {"--config=FILE", {"--config=rel/zem.ini", "--headless"}, "rel/zem.ini"},
      {"the last one wins", {"--config", "a.ini", "--config=b.ini"}, "b.ini"},
      {"a look-alike option is not it", {"--configure", "x"}, beside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsPathFromArguments(c.arguments), c.expected) << c.name;
  }
  // "--config" as the last argument has no value after it, which SettingsPathFromArguments rejects
  // with std::invalid_argument.
  const std::vector<std::string> missing{"--headless", "--config"};
  EXPECT_THROW(SettingsPathFromArguments(missing), std::invalid_argument);
}

}  // namespace
}  // namespace zem
