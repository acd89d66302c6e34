/*
 * Sends log lines as UDP datagrams to a host and port held in one shared state. The setters store
 * the settings under the state's mutex. SetUpRemoteLog reads them once, fills in defaults,
 * resolves the address, opens the socket and then publishes set_up. SendRemoteLog does nothing
 * until that flag is seen, and it formats and sends each record under the same mutex, so sends
 * from several threads are serialised.
 */
#include "logging/remote_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "logging/time_text.h"
#include "text/utf8.h"

namespace zem {
namespace {

// "Milliseconds since the logging platform started": taken when the program is loaded.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// set_up is atomic so that RemoteLogIsSetUp can read it without the mutex; the other fields change
// only while the mutex is held.
struct RemoteLogState {
  std::mutex mutex;  // guards the settings, the set-up and each send
  std::string host;
  int port = 0;
  std::atomic<bool> set_up{false};
  int socket_fd = -1;
  sockaddr_storage target{};
  socklen_t target_length = 0;
  std::string logger_name;
};

RemoteLogState& State() {
  static RemoteLogState* state = new RemoteLogState();  // lives until process end
  return *state;
}

// Appends text as 7-bit US-ASCII: each UTF-8 character beyond it becomes one "?", and so does
// each byte that is not part of a well-formed UTF-8 character.
void AppendAscii(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, code);
    out.push_back('?');
    // A length of 0 from DecodeUtf8 still advances one byte, so the loop always moves forward.
    i += length == 0 ? 1 : length;
  }
}

}  // namespace

void SetRemoteLogHost(std::string host) {
  std::lock_guard lock(State().mutex);
  State().host = std::move(host);
}

void SetRemoteLogPort(int port) {
  std::lock_guard lock(State().mutex);
  State().port = port;
}

std::string RemoteLogHost() {
  std::lock_guard lock(State().mutex);
  return State().host;
}

int RemoteLogPort() {
  std::lock_guard lock(State().mutex);
  return State().port;
}

std::string ExecutableFileName() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // When the /proc/self/exe link cannot be read, the logger name falls back to a fixed name.
  if (error) return "zem-gateway";
  return path.filename().string();
}

std::string FormatRemoteLogRecord(std::string_view message, RemoteLogLevel level,
                                  std::chrono::system_clock::time_point when, long long elapsed_ms,
                                  std::string_view logger_name) {
  const LocalTime t = ToLocalTime(when);
  char time_text[64];
  // Seventeen digits with no separators; for example, hour 2, minute 5, second 9 and millisecond 7
  // end the text with 020509007.
  std::snprintf(time_text, sizeof time_text, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);

  const bool error = level == RemoteLogLevel::kError;
  std::string record;
  record.reserve(message.size() + 96);
  AppendAscii(record, message);
  record += "\t9999\t";
  record += time_text;
  record += '\t';
  record += std::to_string(elapsed_ms);
  // The level name and value are the fifth and sixth fields; only kError gives error and 40000,
  // and any other level gives info and 20000.
  record += error ? "\terror\t40000\t" : "\tinfo\t20000\t";
  AppendAscii(record, logger_name);
  record += "\t\t\t";
  return record;
}

bool SetUpRemoteLog() {
  RemoteLogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.set_up.load()) return false;
  // The defaults are written back into the settings, so RemoteLogHost and RemoteLogPort report
  // them after set-up.
  if (state.port == 0) state.port = kDefaultRemoteLogPort;
  if (state.host.empty()) state.host = std::string(kDefaultRemoteLogHost);
  state.logger_name = ExecutableFileName();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(state.port);
  // Only the first address found is used; AF_UNSPEC lets it be IPv4 or IPv6.
  if (getaddrinfo(state.host.c_str(), port_text.c_str(), &hints, &found) == 0 && found) {
    // If socket() fails, socket_fd stays negative, and SendRemoteLog treats that as having no
    // socket.
    state.socket_fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memcpy(&state.target, found->ai_addr, found->ai_addrlen);
    state.target_length = found->ai_addrlen;
    freeaddrinfo(found);
  }
  // An unresolvable host leaves no socket: every later send is silently lost, as for a failed send.
  state.set_up.store(true, std::memory_order_release);
  return true;
}

bool RemoteLogIsSetUp() { return State().set_up.load(std::memory_order_acquire); }

void SendRemoteLog(std::string_view message, RemoteLogLevel level) {
  RemoteLogState& state = State();
  if (!RemoteLogIsSetUp()) return;
  // Elapsed time is taken before the mutex, so waiting for another sender does not add to it; the
  // time stamp is taken after the mutex is acquired.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - g_process_start)
                           .count();
  std::lock_guard lock(state.mutex);
  if (state.socket_fd < 0) return;
  const std::string record = FormatRemoteLogRecord(message, level, std::chrono::system_clock::now(),
                                                   elapsed, state.logger_name);
  // A failed send is deliberately ignored: the remote log never disturbs its caller.
  (void)sendto(state.socket_fd, record.data(), record.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&state.target), state.target_length);
}

}  // namespace zem
