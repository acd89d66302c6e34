// The remote log: one UDP datagram per log call, made before an on-screen sink exists.
//
// A datagram holds ten TAB-separated fields: message, thread (always 9999), local time
// "yyyymmddhhnnsszzz", milliseconds since process start, level name, level value, the executable's
// file name, and three empty fields (context, error message, error class). Characters outside
// US-ASCII are sent as "?", one per character; a byte that is not part of a well-formed UTF-8
// character is one "?" too. A failed send is swallowed: the line is lost and the caller sees
// nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zem {

enum class RemoteLogLevel { kInfo, kError };

// Defaults used when the host setting is empty or the port setting is 0.
inline constexpr std::string_view kDefaultRemoteLogHost = "127.0.0.1";
inline constexpr int kDefaultRemoteLogPort = 9009;

// Settings read when the remote log is set up; later changes are not seen by an existing log.
// Empty host / port 0 mean the defaults above. Thread-safe.
void SetRemoteLogHost(std::string host);
void SetRemoteLogPort(int port);
std::string RemoteLogHost();
int RemoteLogPort();

// Builds the datagram payload for one event (exposed for tests).
std::string FormatRemoteLogRecord(std::string_view message, RemoteLogLevel level,
                                  std::chrono::system_clock::time_point when, long long elapsed_ms,
                                  std::string_view logger_name);

// The executable's file name without its folder (extension kept).
std::string ExecutableFileName();

// Creates the UDP sender with the current settings, filling in the defaults. Returns false if it
// already existed. Thread-safe: concurrent first calls create one sender.
bool SetUpRemoteLog();
bool RemoteLogIsSetUp();

// Sends one event to the remote log; does nothing if the remote log is not set up.
void SendRemoteLog(std::string_view message, RemoteLogLevel level);

}  // namespace zem
