// zem-client: the gateway's five methods from a shell, for operators and scripts.
//
// Exit status: 0 done; 1 apply: some delta rows failed; 2 the gateway answered with an error (its
// message on standard error); 3 the gateway could not be reached or the connection failed; 4 a
// usage or local problem (bad arguments, no password, a file that cannot be read, a result that
// cannot be read).
//
// "discover" listens for the gateways' UDP beacons instead: it needs no password, prints one line
// per beacon heard and exits 0 when it heard one, 3 when none came within its time, 4 when the
// port cannot be bound (a gateway on this machine holds it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "client/gateway_client.h"
#include "client/result_format.h"
#include "packet/data_packet_reader.h"

namespace zem {
namespace {

// Each return path of Run and Discover ends in one of these statuses, as listed in kExitCodes.
constexpr int kExitOk = 0;
constexpr int kExitRowsFailed = 1;
constexpr int kExitGatewayError = 2;
constexpr int kExitConnectionError = 3;
constexpr int kExitUsage = 4;

// Added to the footer of the main help and of each subcommand's help.
constexpr char kExitCodes[] =
    "Exit status:\n"
    "  0  done\n"
    "  1  apply: one or more delta rows failed (the count is printed)\n"
    "  2  the gateway answered with an error; its message is on standard error\n"
    "  3  the gateway could not be reached (refused, timed out, connection broken);\n"
    "     discover: no gateway heard\n"
    "  4  bad arguments, no password, or a file or result that cannot be read;\n"
    "     discover: the discovery port is taken on this machine\n";

// The gateway's beacon: these 16 bytes, broadcast every two seconds from its discovery port.
constexpr std::string_view kBeacon = "ZEM-DSNAP-SERVER";

// A local problem, reported with exit status 4.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message the alarm handler writes; prepared before the alarm is set, because a signal
// handler may only call async-signal-safe functions.
std::string g_timeout_message;

// Runs on SIGALRM when the whole call outlasts --timeout. It writes the prepared message with
// write(2) and leaves by _exit, both allowed in a signal handler, so no destructor, stream flush
// or atexit handler runs and standard output stays empty.
void OnTimeout(int) {
  const ssize_t ignored = write(STDERR_FILENO, g_timeout_message.data(), g_timeout_message.size());
  (void)ignored;
  _exit(kExitConnectionError);
}

// --password-file, when given, wins over ZEM_PASSWORD. Only the first line is read and a trailing
// CR is removed, so a file saved with CRLF gives the same password; an empty file or an empty
// ZEM_PASSWORD yields an empty password rather than an error.
std::string ReadPassword(const std::string& password_file) {
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    if (!in) {
      throw UsageError("cannot read the password file " + password_file + ": " +
                       std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* value = std::getenv("ZEM_PASSWORD")) return value;
  throw UsageError(
      "no password given: set the environment variable ZEM_PASSWORD or pass --password-file F "
      "(the file's first line is the password); it is never taken from the command line");
}

// localtime_r fills a tm owned by this function; "YYYY-MM-DD HH:MM:SS" is 19 characters, well
// within the 32-byte buffer.
std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Listens on UDP port (every address, address reuse off, as the gateway binds it) for
// timeout_seconds and prints "TIME ADDRESS" for each beacon heard.
int Discover(int port, int timeout_seconds) {
  // Every failure before listening is local, so it returns 4 rather than 3.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::cerr << "zem-client: cannot open a UDP socket: " << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // With no SO_REUSEADDR, a second bind on the same port fails with EADDRINUSE; that is how a
  // gateway on this machine is detected and explained below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    std::cerr << "zem-client: cannot listen on UDP port " << port << ": " << std::strerror(error)
              << ".\n";
    if (error == EADDRINUSE) {
      std::cerr << "A gateway (or another program) on this machine holds the port, so its beacons "
                   "cannot be heard here; run discover on another machine of the network, or "
                   "stop that gateway first.\n";
    }
    return kExitUsage;
  }
  std::cerr << "zem-client: listening for gateways on UDP port " << port << " for "
            << timeout_seconds << " s\n";
  // A steady-clock deadline keeps the listening time fixed however many datagrams arrive; each
  // poll waits only the milliseconds still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int heard = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    // Zero (time is up) or a negative return (for instance EINTR) loops back; the next pass
    // recomputes the time left and stops once it reaches zero.
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the 64-byte
    // buffer, so a longer datagram that only begins with the beacon text fails the size test
    // below.
    const ssize_t size = recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // A datagram counts only when it is exactly 16 bytes and equal to the beacon; anything else,
    // and a recvfrom error of -1, is skipped.
    if (size != static_cast<ssize_t>(kBeacon.size()) ||
        std::string_view(buffer, kBeacon.size()) != kBeacon) {
      continue;  // not a gateway's beacon
    }
    char sender_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sender.sin_addr, sender_text, sizeof sender_text);
    // Flushed per line so a script reading the pipe sees each gateway as it is heard, not only at
    // the end.
    std::cout << LocalTimeNow() << " " << sender_text << "\n" << std::flush;
    // Counts beacons, not distinct gateways: a gateway heard repeatedly prints one line per
    // beacon.
    ++heard;
  }
  close(fd);
  if (heard == 0) {
    std::cerr << "zem-client: no gateway heard on UDP port " << port << " within "
              << timeout_seconds << " s\n";
    return kExitConnectionError;
  }
  return kExitOk;
}

// "-" reads standard input to its end; a file is read whole in binary mode, so the packet's bytes
// arrive unchanged.
std::string ReadDelta(const std::string& path) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the delta file " + path + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Run(int argc, char** argv) {
  CLI::App app{"zem-client: calls the ZEM gateway's methods over its TCP protocol.", "zem-client"};
  const std::string footer =
      std::string(
          "The password comes from the environment variable ZEM_PASSWORD or from "
          "--password-file;\nit is never taken from the command line.\n\n") +
      kExitCodes;
  app.footer(footer);
  // Exactly one subcommand must be given; CLI11 reports anything else as a parse error, which ends
  // in exit 4.
  app.require_subcommand(1);

  std::string host = "127.0.0.1";
  int port = 211;
  std::string user = "zem";
  std::string password_file;
  int timeout_seconds = 30;
  app.add_option("--host", host, "the gateway's host name or address")->capture_default_str();
  app.add_option("--port", port, "the gateway's TCP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--user", user, "the gateway user")->capture_default_str();
  app.add_option("--password-file", password_file,
                 "a file whose first line is the password (instead of ZEM_PASSWORD)");
  app.add_option("--timeout", timeout_seconds,
                 "seconds the whole call may take before the tool gives up (exit 3)")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();

  bool tls = false;
  bool tls_insecure = false;
  TlsClientOptions tls_options;
  app.add_flag("--tls", tls,
               "speak TLS to a gateway with [TLS] Certificate and Key; its certificate must chain "
               "to --ca (or a CA the system trusts) and name --host");
  // --ca alone, like --cert, turns TLS on; see the check after parsing.
  app.add_option("--ca", tls_options.CAFile,
                 "the CA file (PEM) the gateway's certificate must "
                 "chain to; implies --tls")
      ->check(CLI::ExistingFile);
  auto* cert = app.add_option("--cert", tls_options.CertificateFile,
                              "a client certificate (PEM) for a gateway with [TLS] ClientCA; "
                              "implies --tls")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--key", tls_options.KeyFile, "the client certificate's key (PEM)")
                  ->check(CLI::ExistingFile);
  // --cert and --key must come together, so --key cannot appear without the --cert that turns TLS
  // on.
  cert->needs(key);
  key->needs(cert);
  app.add_flag("--tls-insecure", tls_insecure,
               "TLS without checking the gateway's certificate or name (test certificates only); "
               "implies --tls");

  std::string text;
  auto* echo = app.add_subcommand("echo", "print the gateway's EchoString of TEXT");
  echo->add_option("TEXT", text, "the text")->required();
  auto* reverse = app.add_subcommand("reverse", "print the gateway's ReverseString of TEXT");
  reverse->add_option("TEXT", text, "the text")->required();
  auto* encrypt = app.add_subcommand("encrypt", "print the gateway's GetEncryptionText of TEXT");
  encrypt->add_option("TEXT", text, "the text")->required();

  std::string sql;
  std::string format_name = "table";
  auto* query =
      app.add_subcommand("query", "run SQL and print its rows; a statement without rows prints OK");
  query->add_option("SQL", sql, "the statement")->required();
  query->add_option("--format", format_name, "table, csv, json or xml (the packet unchanged)")
      ->check(CLI::IsMember({"table", "csv", "json", "xml"}))
      ->capture_default_str();

  std::string delta_file;
  auto* apply = app.add_subcommand(
      "apply",
      "apply the delta packet in DELTA-FILE to the rows of SQL and print the failed-row count "
      "(exit 0 when none failed, 1 otherwise)");
  apply->add_option("SQL", sql, "the statement the delta's rows came from")->required();
  apply->add_option("DELTA-FILE", delta_file, "the delta packet; - for standard input")->required();

  int discovery_port = 7755;
  int discovery_seconds = 10;
  auto* discover = app.add_subcommand(
      "discover",
      "listen for the gateways' discovery beacons and print each one heard: local time and the "
      "gateway's address");
  discover->add_option("--port", discovery_port, "the gateways' discovery port (UDP)")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  discover->add_option("--timeout", discovery_seconds, "seconds to listen")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();

  for (auto* command : {echo, reverse, encrypt, query, apply, discover}) command->footer(footer);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help or the error and returns its status; --help returns 0 and maps to
    // exit 0, every other parse error to 4.
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }

  // discover is handled before the password is read, so it needs neither ZEM_PASSWORD nor any TLS
  // option.
  if (discover->parsed()) return Discover(discovery_port, discovery_seconds);

  GatewayClientOptions client_options;
  // Any of --tls, --tls-insecure, --ca or --cert switches to TLS; certificate checking is turned
  // off only by --tls-insecure.
  if (tls || tls_insecure || !tls_options.CAFile.empty() || !tls_options.CertificateFile.empty()) {
    tls_options.Verify = !tls_insecure;
    client_options.Tls = tls_options;
    if (tls_insecure) {
      std::cerr << "zem-client: warning: --tls-insecure: the gateway's certificate and name are "
                   "not checked, so anyone in between can read and change this connection\n";
    }
  }

  const std::string where = host + ":" + std::to_string(port);
  try {
    // The password and the delta are read before the timer starts, so a slow standard input for
    // "apply -" does not use up --timeout, and an unreadable file ends in exit 4 before any
    // connection is made.
    const std::string password = ReadPassword(password_file);
    std::string delta;
    if (apply->parsed()) delta = ReadDelta(delta_file);

    // Built here because the handler may not allocate; it only writes these bytes.
    g_timeout_message = "zem-client: no answer from the gateway at " + where + " within " +
                        std::to_string(timeout_seconds) + " s\n";
    signal(SIGALRM, OnTimeout);
    // One timer covers connecting, the TLS handshake, the login and the call; if it fires,
    // OnTimeout ends the process with exit 3.
    alarm(static_cast<unsigned>(timeout_seconds));

    GatewayClient client(host, static_cast<std::uint16_t>(port), user, password, client_options);
    std::string output;
    int status = kExitOk;
    if (echo->parsed()) {
      output = client.EchoString(text) + "\n";
    } else if (reverse->parsed()) {
      output = client.ReverseString(text) + "\n";
    } else if (encrypt->parsed()) {
      output = client.GetEncryptionText(text) + "\n";
    } else if (query->parsed()) {
      const std::string packet = client.Kelto_GetDataset(sql);
      // The timer stops as soon as the packet is in, so formatting a large result is not cut short
      // by --timeout.
      alarm(0);
      try {
        // The optional always holds a value, because --format accepts only the four names
        // ResultFormatFromName knows.
        output = FormatResult(packet, *ResultFormatFromName(format_name));
      } catch (const PacketFormatError& error) {
        // A packet that cannot be read is reported as a local problem, exit 4, not as a gateway
        // error.
        throw UsageError(std::string("the gateway's result cannot be read: ") + error.what());
      }
    } else if (apply->parsed()) {
      const std::int32_t failed = client.Kelto_UpdateDelta(delta, sql);
      output = std::to_string(failed) + "\n";
      // Any nonzero count gives exit 1; the count is printed either way.
      if (failed != 0) status = kExitRowsFailed;
    }
    alarm(0);
    // Output is printed only after the call has succeeded and the connection is closed, so a
    // failed run writes nothing to standard output.
    client.Close();
    std::cout << output << std::flush;
    return status;
  } catch (const GatewayError& error) {
    std::cerr << error.what() << "\n";
    return kExitGatewayError;
  } catch (const GatewayConnectionError& error) {
    std::cerr << "zem-client: gateway at " << where << ": " << error.what() << "\n";
    return kExitConnectionError;
  } catch (const UsageError& error) {
    std::cerr << "zem-client: " << error.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace
}  // namespace zem

// main only returns the status Run chose.
int main(int argc, char** argv) { return zem::Run(argc, argv); }
