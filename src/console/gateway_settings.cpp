/*
 * Turns the command line and the settings file into the gateway's configuration.
 * SettingsPathFromArguments chooses the file and falls back to DefaultSettingsPath. ReadDBSettings
 * and WriteDBSettings carry section "DB" between the file and a ConnectionSettingsRecord through
 * IniFile's ReadString and WriteString, and DBPortFromText parses the port without a range check.
 * ReadGatewaySettings starts a GatewaySettings at its initializers and passes each key through one
 * SettingsReader. The reader overwrites a field only when the file's value passes that field's
 * check; otherwise it appends one message to the caller's problems vector.
 */
#include "console/gateway_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "remote/code_page_874.h"
#include "text/ascii.h"

namespace zem {
namespace {

// Reads one setting after another, keeping the default and noting a problem for a bad value.
class SettingsReader {
 public:
  // The reader holds references to the file and to the problems vector, so both must outlive it.
  // Messages are appended in the order the keys are read.
  SettingsReader(const IniFile& file, std::string_view file_name,
                 std::vector<std::string>& problems)
      : file_(file), file_name_(file_name), problems_(problems) {}

  // A whole number from min to max, in decimal digits only.
  template <typename Number>
  void Integer(std::string_view section, std::string_view key, Number& field, Number min,
               Number max) {
    // A missing key returns at once, with no message, and the field keeps what it held.
    const auto value = file_.Find(section, key);
    if (!value) return;
    std::uint64_t number = 0;
    const char* end = value->data() + value->size();
    // Parsing is unsigned 64-bit, and min and max are widened to that type; every call here passes
    // a min of 0 or more. For example, "20000" for MaxConnections parses but fails the max of
    // 10000, and a text too long for 64 bits makes from_chars report an error.
    const bool parsed =
        IsAsciiDigits(*value) && std::from_chars(value->data(), end, number).ec == std::errc() &&
        number >= static_cast<std::uint64_t>(min) && number <= static_cast<std::uint64_t>(max);
    if (parsed) {
      // Exact, because number is at most max, which is a Number.
      field = static_cast<Number>(number);
      return;
    }
    // The field is printed as it stands. It is still the default because each field is read once,
    // starting from GatewaySettings' initializers.
    Problem(section, key, Quoted(*value),
            "not a whole number from " + std::to_string(min) + " to " + std::to_string(max),
            std::to_string(field));
  }

  // A text that valid accepts; rule says what valid demands. A secret's value and default are
  // not shown.
  void Text(std::string_view section, std::string_view key, std::string& field,
            const std::function<bool(const std::string&)>& valid, std::string_view rule,
            bool secret) {
    // A key that is present with nothing after '=' arrives as an empty string, so the predicate
    // decides whether empty is accepted.
    auto value = file_.Find(section, key);
    if (!value) return;
    if (valid(*value)) {
      field = *std::move(value);
      return;
    }
    // For a secret, placeholders replace both the file's value and the default, so neither text
    // reaches the message.
    Problem(section, key, secret ? "(not shown)" : Quoted(*value), std::string(rule),
            secret ? "built-in one" : Quoted(field));
  }

 private:
  static std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

  // Builds one line per rejected value, in the format shown in the header's example.
  void Problem(std::string_view section, std::string_view key, const std::string& shown_value,
               const std::string& rule, const std::string& shown_default) {
    problems_.push_back("Settings file " + std::string(file_name_) + ", [" + std::string(section) +
                        "] " + std::string(key) + " = " + shown_value + ": " + rule +
                        "; the default " + shown_default + " is used.");
  }

  const IniFile& file_;
  std::string_view file_name_;
  std::vector<std::string>& problems_;
};

// A quoted blank value such as "  " reaches this check as two spaces and passes, because IniFile
// strips only unquoted blanks.
bool NotEmpty(const std::string& text) { return !text.empty(); }

// inet_pton returns 1 only for a complete dotted-quad address and returns 0 for other text, so a
// host name is rejected.
bool IsIPv4Address(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// IPv4 is tried first, then IPv6, so "::1" passes on the second call; names never pass because
// inet_pton does no lookup.
bool IsIPAddress(const std::string& text) {
  in6_addr address{};
  return IsIPv4Address(text) || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Both tests must hold: one character the code page lacks makes EncodeExactly return no value and
// rejects the whole text.
bool IsPassphrase(const std::string& text) {
  return !text.empty() && CodePage874::Instance().EncodeExactly(text).has_value();
}

}  // namespace

// /proc/self/exe is a link to the running executable's absolute path.
std::filesystem::path DefaultSettingsPath() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // When the link cannot be read, this relative name is resolved against the current directory.
  if (error) return "zem-gateway.ini";
  // The extension stays: the file is named after the executable's whole file name.
  executable += ".ini";
  return executable;
}

std::filesystem::path SettingsPathFromArguments(std::span<const std::string> arguments) {
  constexpr std::string_view kOption = "--config";
  std::optional<std::filesystem::path> path;
  // Every argument is scanned, so the last option wins: "--config a.ini --config=b.ini" gives
  // b.ini.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == kOption) {
      if (i + 1 >= arguments.size()) {
        throw std::invalid_argument("--config needs the settings file after it: --config FILE");
      }
      // The pre-increment consumes FILE so it is not examined again, which means a FILE spelled
      // "--config" is taken as a path.
      path = arguments[++i];
    } else if (argument.starts_with(kOption) && argument[kOption.size()] == '=') {
      // Reached only for arguments longer than "--config", because the exact text took the branch
      // above, so the index is in range. The '=' test keeps "--configure" out, and everything
      // after '=' is the path.
      path = std::string(argument.substr(kOption.size() + 1));
    }
  }
  return path ? *path : DefaultSettingsPath();
}

// Examples: "+3307" gives 3307, "-1" gives -1, and "3.5", "" or a 20-digit text give 3306.
std::int32_t DBPortFromText(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  // Only one sign is removed, so "--5" leaves "-5" for the digit check.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (!IsAsciiDigits(digits)) return kDefaultDBPort;
  std::int64_t value = 0;
  // Digits too long for 64 bits fail here. Values that fit 64 bits but not 32, such as
  // "3000000000", are caught by the range test below.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
    return kDefaultDBPort;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return kDefaultDBPort;
  }
  return static_cast<std::int32_t>(value);
}

ConnectionSettingsRecord ReadDBSettings(const IniFile& file) {
  ConnectionSettingsRecord settings;
  // The kind is fixed and never read from the file.
  settings.DatabaseKind = kDatabaseKindMySQL;
  settings.ServerAddress = file.ReadString(kDBSection, "IP_ADDRESS", kDefaultDBServerAddress);
  settings.DatabaseName = file.ReadString(kDBSection, "DATABASE", kDefaultDBDatabaseName);
  settings.UserName = file.ReadString(kDBSection, "USERNAME", kDefaultDBUserName);
  settings.Password = file.ReadString(kDBSection, "PASSWORD", kDefaultDBPassword);
  // The default is passed as text, so a missing key and an unparsable value both end as 3306.
  settings.Port =
      DBPortFromText(file.ReadString(kDBSection, "PORT", std::to_string(kDefaultDBPort)));
  return settings;
}

// Writing back what ReadDBSettings returned adds any missing keys. WriteString leaves a line alone
// when it already reads as the value.
void WriteDBSettings(IniFile& file, const ConnectionSettingsRecord& settings) {
  file.WriteString(kDBSection, "IP_ADDRESS", settings.ServerAddress);
  file.WriteString(kDBSection, "DATABASE", settings.DatabaseName);
  file.WriteString(kDBSection, "USERNAME", settings.UserName);
  file.WriteString(kDBSection, "PASSWORD", settings.Password);
  file.WriteString(kDBSection, "PORT", std::to_string(settings.Port));
}

GatewaySettings ReadGatewaySettings(const IniFile& file, std::string_view file_name,
                                    std::vector<std::string>& problems) {
  // Each read below either replaces one field of s or leaves its initializer.
  GatewaySettings s;
  SettingsReader read(file, file_name, problems);
  constexpr int kMaxPort = 65535;
  const auto not_empty = "empty";

  read.Integer("Gateway", "Port", s.GatewayPort, 1, kMaxPort);
  read.Text("Gateway", "UserName", s.Authentication.GatewayUserName, NotEmpty, not_empty, false);
  read.Text("Gateway", "Password", s.Authentication.GatewayPassword, NotEmpty, not_empty, true);
  // Integer deduces Number from field, min and max together, so min must also be uint32_t; a plain
  // 4096 would be int and the deduction would fail.
  read.Integer("Gateway", "MaxFrameBytes", s.MaxFrameBytes, std::uint32_t{4096},
               std::numeric_limits<std::uint32_t>::max());
  read.Integer("Gateway", "MaxConnections", s.MaxConnections, 1, 10000);
  read.Integer("Gateway", "LoginTimeout", s.LoginTimeout, 1, 3600);
  read.Integer("Gateway", "MaxFailedLogins", s.MaxFailedLogins, 1, 1000);
  read.Integer("Gateway", "LoginBlockSeconds", s.LoginBlockSeconds, 0, 86400);
  read.Integer("Gateway", "StopSeconds", s.StopSeconds, 1, 3600);
  read.Integer("Gateway", "RequestWaitSeconds", s.RequestWaitSeconds, 0, 86400);
  read.Text("Encryption", "Passphrase", s.EncryptionPassphrase, IsPassphrase,
            "empty, or holds a character that code page 874 lacks", true);
  read.Integer("Discovery", "Port", s.DiscoveryPort, 1, kMaxPort);
  read.Text("Discovery", "BroadcastAddress", s.BroadcastAddress, IsIPv4Address,
            "not an IPv4 address such as 127.255.255.255", false);
  read.Text("RemoteLog", "Host", s.RemoteLogHost, NotEmpty, not_empty, false);
  read.Integer("RemoteLog", "Port", s.RemoteLogPort, 1, kMaxPort);
  // Any value, even an empty one, is accepted, so the empty rule text is never shown.
  read.Text(
      "DataModule", "DefaultPassword", s.DataModuleDefaultPassword,
      [](const std::string&) { return true; }, "", true);
  read.Integer("Console", "MaximumLines", s.MaximumLines, 0, std::numeric_limits<int>::max());
  // Unlike the other ports, 0 is allowed here.
  read.Integer("Admin", "Port", s.AdminPort, 0, kMaxPort);
  read.Text("Admin", "Address", s.AdminAddress, IsIPAddress,
            "not a numeric IPv4 or IPv6 address such as 127.0.0.1", false);
  // The TLS paths are stored as given; no file is opened here.
  const auto any_path = [](const std::string&) { return true; };
  read.Text("TLS", "Certificate", s.TlsCertificate, any_path, "", false);
  read.Text("TLS", "Key", s.TlsKey, any_path, "", false);
  read.Text("TLS", "ClientCA", s.TlsClientCA, any_path, "", false);
  return s;
}

}  // namespace zem
