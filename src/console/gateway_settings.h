// The gateway's settings, all from one INI file (ini_file.h).
//
// Section "DB" holds the database connection settings: read into ConnectionSettings at start-up
// and written straight back, so that a first start leaves a complete file for the operator to
// edit. Every other section holds a setting of ours with a default; those are only read, never
// written. docs/operations.md ("Settings file") lists them all for operators.
//
// The file: the running executable's path plus ".ini" (the extension kept: zem-gateway.ini for
// zem-gateway, Server.exe.ini for Server.exe), or the file given with --config.
//
// Thread-safe: functions of their arguments only (DefaultSettingsPath reads /proc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/ini_file.h"
#include "logging/remote_log.h"
#include "query/connection_settings.h"
#include "remote/authentication.h"
#include "remote/frame.h"
#include "remote/text_encryption.h"

namespace zem {

// Section "DB": its keys, in the order in which they are read and written back, and defaults.
inline constexpr std::string_view kDBSection = "DB";
inline constexpr std::string_view kDefaultDBServerAddress = "127.0.0.1";
inline constexpr std::string_view kDefaultDBDatabaseName = "kel";
inline constexpr std::string_view kDefaultDBUserName = "root";
inline constexpr std::string_view kDefaultDBPassword = "";
inline constexpr std::int32_t kDefaultDBPort = 3306;

// The data module's default database password ([DataModule] DefaultPassword), which the data
// module writes into ConnectionSettings; not a secret.
inline constexpr std::string_view kDefaultDataModulePassword = "kl";

// The path used without --config: the running executable's path plus ".ini". Falls back to
// "zem-gateway.ini" in the current folder when the executable cannot be found (no /proc).
std::filesystem::path DefaultSettingsPath();

// The settings file for the program's arguments (argument 0 excluded): the FILE of "--config
// FILE" or "--config=FILE" (the last one given), else DefaultSettingsPath(). Other arguments are
// the program's business and are passed over. Throws std::invalid_argument when "--config" has no
// FILE after it.
std::filesystem::path SettingsPathFromArguments(std::span<const std::string> arguments);

// "PORT" text to a port: the text as a signed 32-bit decimal integer (an optional sign, then
// digits), else kDefaultDBPort. No range check: -1 and 70000 are taken as they are.
std::int32_t DBPortFromText(std::string_view text);

// Reads the five keys of section "DB", each with its default, into a record whose DatabaseKind
// is "MySQL". A missing section or key gives the default; "PORT" goes through DBPortFromText.
ConnectionSettingsRecord ReadDBSettings(const IniFile& file);

// Writes the five keys of section "DB" in the order IP_ADDRESS, DATABASE, USERNAME, PASSWORD,
// PORT (PORT as the decimal text of the integer, PASSWORD in plain text), in place.
void WriteDBSettings(IniFile& file, const ConnectionSettingsRecord& settings);

// The settings outside section "DB". Each field's comment names its section and key.
struct GatewaySettings {
  // [Gateway] Port: the TCP port of the server methods. 1 to 65535.
  int GatewayPort = 211;
  // [Gateway] UserName and Password: the one gateway login. Neither may be empty.
  AuthenticationSettings Authentication;
  // [Gateway] MaxFrameBytes: the largest frame, and the largest inflated payload. 4096 to
  // 4294967295.
  std::uint32_t MaxFrameBytes = kDefaultMaxFrameBytes;
  // [Gateway] MaxConnections: client connections served at once. 1 to 10000.
  int MaxConnections = 2048;
  // [Gateway] LoginTimeout: seconds a new connection has to complete its login. 1 to 3600.
  int LoginTimeout = 10;
  // [Gateway] MaxFailedLogins: failed logins from one address within a minute that block it.
  // 1 to 1000.
  int MaxFailedLogins = 10;
  // [Gateway] LoginBlockSeconds: how long such an address is refused; 0 turns blocking off.
  // 0 to 86400.
  int LoginBlockSeconds = 60;
  // [Gateway] StopSeconds: how long a stop waits for the requests in progress. 1 to 3600.
  int StopSeconds = 30;
  // [Gateway] RequestWaitSeconds: how long a database request may wait for its statement to
  // start; 0 waits without limit. 0 to 86400.
  int RequestWaitSeconds = 0;
  // [Encryption] Passphrase: the key text of GetEncryptionText. Not empty, every character in
  // code page 874.
  std::string EncryptionPassphrase{kDefaultEncryptionPassphrase};
  // [Discovery] Port: the UDP port of the beacon and the listener. 1 to 65535.
  int DiscoveryPort = 7755;
  // [Discovery] BroadcastAddress: where the beacon goes, an IPv4 address (a.b.c.d).
  std::string BroadcastAddress = "255.255.255.255";
  // [RemoteLog] Host and Port: the receiver of the log lines logged before a sink exists. The
  // host is a name or address, not empty; the port 1 to 65535.
  std::string RemoteLogHost{kDefaultRemoteLogHost};
  int RemoteLogPort = kDefaultRemoteLogPort;
  // [DataModule] DefaultPassword: the data module's default database password; may be empty.
  std::string DataModuleDefaultPassword{kDefaultDataModulePassword};
  // [Console] MaximumLines: entries the log view keeps, oldest dropped first; 0 keeps all.
  // 0 to 2147483647.
  int MaximumLines = 100000;
  // [Admin] Port: the admin endpoint's HTTP port (/live, /ready, /metrics); 0 turns it off.
  // 0 to 65535.
  int AdminPort = 0;
  // [Admin] Address: where the admin endpoint listens, a numeric IPv4 or IPv6 address.
  std::string AdminAddress = "127.0.0.1";
  // [TLS] Certificate and Key: PEM files of the client port's certificate (with its chain) and
  // private key. Both set: the client port speaks TLS only; neither: plain TCP. One without the
  // other, or files that cannot be used, stop the start-up (TlsServerContext checks them).
  std::string TlsCertificate;
  std::string TlsKey;
  // [TLS] ClientCA: a PEM file of the CA whose certificates clients must show; empty: none asked.
  std::string TlsClientCA;
};

// Reads every GatewaySettings field from file. A value that is missing gives the default
// silently; a value that breaks its field's rule gives the default too, and one line for the
// operator goes to problems, naming the file (file_name), section, key, value and the default
// used, such as:
//   Settings file /srv/zem-gateway.ini, [Gateway] MaxConnections = "many": not a whole number
//   from 1 to 10000; the default 2048 is used.
// The values of passwords and the passphrase are never shown. Logs nothing itself: the caller
// logs problems once the remote log knows its host and port, which come from here.
GatewaySettings ReadGatewaySettings(const IniFile& file, std::string_view file_name,
                                    std::vector<std::string>& problems);

}  // namespace zem
