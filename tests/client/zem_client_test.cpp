// The zem-client executable itself, run as a child process against a TcpServer in this process on
// 127.0.0.1 and an ephemeral port, with the real test database behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "client/result_format.h"
#include "packet/data_packet_reader.h"
#include "remote/authentication.h"
#include "remote/tcp_server.h"
#include "support/test_database.h"

// The process environment, copied into the child's environment in RunClient.
extern char** environ;

namespace zem {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";
// Bounds every run of the tool, so that a tool that hangs fails the test instead of stalling it.
constexpr int kRunLimitMs = 60000;

// A function-local static, so one scratch database is created on first use and shared by every
// test in the process; SetUp rebuilds table t for each test.
test::ScratchDatabase& Database() {
  static test::ScratchDatabase database;
  return database;
}

// Port 0 lets the server take an ephemeral port, read back through server.port(). The gateway
// password is the kPassword that RunClient passes by default.
TcpServerSettings TestSettings() {
  TcpServerSettings settings;
  settings.ListenAddress = "127.0.0.1";
  settings.Port = 0;
  settings.Session.Authentication.GatewayPassword = kPassword;
  settings.Session.LoginTimeout = 5s;
  return settings;
}

struct Outcome {
  int status = -1;  // exit status; -1 when the tool did not end by itself
  std::string out;
  std::string err;
};

// Runs zem-client with args. password: the ZEM_PASSWORD the tool sees (none: unset, whatever
// this process has). input: its standard input.
Outcome RunClient(const std::vector<std::string>& args,
                  const std::optional<std::string>& password = kPassword,
                  const std::string& input = "") {
  // The tool's path is both argv[0] and the file that execve runs.
  std::vector<std::string> argv_text = {ZEM_CLIENT_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // Every entry is copied except an existing ZEM_PASSWORD (13 is the length of "ZEM_PASSWORD=").
  // The child then sees only the password given here; with nullopt it has no ZEM_PASSWORD at all.
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "ZEM_PASSWORD=", 13) != 0) env_text.emplace_back(*entry);
  }
  if (password) env_text.push_back("ZEM_PASSWORD=" + *password);
  // Built before fork: the child of a threaded process only calls exec and async-safe functions.
  std::vector<char*> argv_list;
  // These pointers point into argv_text and env_text, which stay unchanged until the child has
  // called exec.
  for (auto& arg : argv_text) argv_list.push_back(arg.data());
  argv_list.push_back(nullptr);
  std::vector<char*> env_list;
  for (auto& entry : env_text) env_list.push_back(entry.data());
  env_list.push_back(nullptr);

  // O_CLOEXEC closes every original pipe end in the child at exec, while the descriptors that dup2
  // makes as its standard streams have the flag cleared. So the tool keeps no stray write end, and
  // the parent's reads see end of file once it exits.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(argv_list[0], argv_list.data(), env_list.data());
    // _exit with 127 when execve fails, so the child never runs this process's atexit handlers or
    // goes back into the test.
    _exit(127);
  }
  // The parent drops the child's ends; while a write end stays open here, reading the output pipe
  // would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The input is small; a pipe holds it whole, so writing before reading cannot block.
  if (!input.empty()) {
    EXPECT_EQ(write(in_pipe[1], input.data(), input.size()), ssize_t(input.size()));
  }
  // Closing the write end gives the tool end of file on its standard input.
  close(in_pipe[1]);

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  bool timed_out = false;
  // Both pipes are drained together, so a tool that fills its stderr pipe cannot block while this
  // loop waits on stdout.
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll returns 0 only on timeout. Once the deadline has passed, the loop stops without calling
    // poll.
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 (end of file, including after POLLHUP) or -1 closes that pipe and stops
      // watching it.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& entry : fds) {
    if (entry.fd >= 0) close(entry.fd);
  }
  // SIGKILL comes before waitpid, so the wait below cannot block on a tool that hangs; status then
  // stays -1.
  if (timed_out) {
    ADD_FAILURE() << "zem-client did not end within " << kRunLimitMs << " ms";
    kill(pid, SIGKILL);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // Only a normal exit sets status; a tool ended by a signal keeps -1.
  if (!timed_out && WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  return outcome;
}

// The process ID in the name keeps parallel runs of the test binary apart. Binary mode writes a
// "\r\n" in the content unchanged.
std::string ScratchFile(const std::string& name, const std::string& content) {
  const std::string path =
      ::testing::TempDir() + "zem_client_test_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

class ZemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Exec(
        "DROP TABLE IF EXISTS t; "
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), born DATE, note TEXT); "
        "INSERT INTO t VALUES (1, 'สวัสดี', '2026-12-16', 'a,\"b\"'), (2, 'two', NULL, NULL)");
  }

  // Puts the in-process server's host and port in front of the command's own arguments.
  std::vector<std::string> At(std::vector<std::string> command) {
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port",
                                     std::to_string(server.port())};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  GatewayClient Client() { return GatewayClient("127.0.0.1", server.port(), kUser, kPassword); }

  test::ScratchDatabase& db = Database();
  // Declared after db, so the database exists before the server starts (members are initialised in
  // declaration order).
  TcpServer server{TestSettings()};
};

// The expected encrypt output comes from the library's GatewayClient on the same server, so the
// tool must agree with the library.
TEST_F(ZemClientTest, TextMethodsPrintTheirAnswer) {
  GatewayClient client = Client();
  struct Case {
    std::string command;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"echo", "สวัสดี 😀", "สวัสดี 😀\n"},
      {"reverse", "abc", "cba\n"},
      {"encrypt", "hello", client.GetEncryptionText("hello") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome run = RunClient(At({c.command, c.text}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
}

// All three contents work: only the first line is the password, with its LF or CRLF removed.
TEST_F(ZemClientTest, PasswordFileGivesThePassword) {
  for (const std::string& content : {std::string(kPassword) + "\n", std::string(kPassword) + "\r\n",
                                     std::string(kPassword) + "\nsecond line\n"}) {
    const std::string path = ScratchFile("password", content);
    // The file wins over a wrong ZEM_PASSWORD.
    const Outcome run = RunClient(At({"--password-file", path, "echo", "x"}), "wrong");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "x\n");
    std::remove(path.c_str());
  }
}

TEST_F(ZemClientTest, QueryPrintsEachFormat) {
  const std::string sql = "SELECT id, name, born, note FROM t ORDER BY id";
  struct Case {
    std::string format;
    std::string expected;
  };
  const Case cases[] = {
      {"table",
       "id | name | born       | note\n"
       "---+------+------------+------\n"
       " 1 | สวัสดี | 2026-12-16 | a,\"b\"\n"
       " 2 | two  | NULL       | NULL\n"
       "(2 rows)\n"},
      {"csv",
       "id,name,born,note\r\n"
       "1,สวัสดี,2026-12-16,\"a,\"\"b\"\"\"\r\n"
       "2,two,,\r\n"},
      {"json",
       "[\n"
       "  {\"id\": 1, \"name\": \"สวัสดี\", \"born\": \"2026-12-16\", \"note\": \"a,\\\"b\\\"\"},\n"
       "  {\"id\": 2, \"name\": \"two\", \"born\": null, \"note\": null}\n"
       "]\n"},
      {"xml", Client().Kelto_GetDataset(sql)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Runs the same query once per format; the xml case expects exactly the packet the library
    // fetched.
    const Outcome run = RunClient(At({"query", sql, "--format", c.format}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
  // table is the default.
  EXPECT_EQ(RunClient(At({"query", sql})).out, cases[0].expected);
}

// DECIMAL and an unsigned 64-bit maximum become strings, x'DEADBEEF' becomes base64, and a TIME
// without a fraction still gets ".000".
TEST_F(ZemClientTest, JsonKeepsTheDatabasesTypes) {
  const Outcome run = RunClient(
      At({"query",
          "SELECT 7 AS i, CAST(1.50 AS DECIMAL(5,2)) AS d, 18446744073709551615 AS u, 0.1e0 AS r, "
          "x'DEADBEEF' AS b, DATE '2026-12-16' AS dd, "
          "CAST('2026-12-16 21:05:09.123' AS DATETIME(3)) AS dt, CAST('21:05:09' AS TIME) AS tm, "
          "NULL AS n",
          "--format", "json"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "[\n  {\"i\": 7, \"d\": \"1.50\", \"u\": \"18446744073709551615\", \"r\": 0.1, "
            "\"b\": \"3q2+7w==\", \"dd\": \"2026-12-16\", \"dt\": \"2026-12-16T21:05:09.123\", "
            "\"tm\": \"21:05:09.000\", \"n\": null}\n]\n");
}

// A statement that returns no rows prints "OK", and the new row is then checked in the database
// directly.
TEST_F(ZemClientTest, CommandPrintsOk) {
  const Outcome run = RunClient(At({"query", "INSERT INTO t (id, name) VALUES (3, 'three')"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "OK\n");
  EXPECT_EQ(db.Query("SELECT name FROM t WHERE id = 3"), (std::vector<test::Row>{{"three"}}));
}

// The tool prints how many rows failed and exits 1 when that count is above zero. "-" makes it
// read the delta from standard input.
TEST_F(ZemClientTest, ApplyPrintsFailedRowsAndExitsOneWhenAnyFailed) {
  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  const std::string packet = Client().Kelto_GetDataset(sql);

  DeltaBuilder edits(ReadDataPacket(packet));
  edits.Modify(0, {{"name", "uno"}});
  const std::string path = ScratchFile("delta", edits.Build());
  Outcome run = RunClient(At({"apply", sql, path}));
  std::remove(path.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(db.Query("SELECT name FROM t WHERE id = 1"), (std::vector<test::Row>{{"uno"}}));

  // Another client deleted row 2 before this change to it arrives; the delta comes on stdin.
  DeltaBuilder late(ReadDataPacket(packet));
  // Row 2 is deleted after the fetch, so the late edit to it fails, giving 1 failed row.
  db.Exec("DELETE FROM t WHERE id = 2");
  late.Modify(1, {{"name", "dos"}});
  run = RunClient(At({"apply", sql, "-"}), kPassword, late.Build());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "1\n");
}

// A port that accepts connections (the kernel completes them from the backlog) but never answers.
class SilentListener {
 public:
  // A zeroed sin_port binds an ephemeral port, which getsockname reads back. The backlog lets the
  // kernel complete connections without any accept, so connect succeeds and only the tool's own
  // timeout can end the wait.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Status 2 is a refusal from the gateway or the database, 3 is a server that cannot be reached or
// does not answer, and 4 is a usage or local input error. Every failure leaves stdout empty.
TEST_F(ZemClientTest, FailuresHaveTheirOwnExitStatusAndMessage) {
  // A free loopback port with nothing listening on it, so connecting is refused.
  const std::string closed_port = std::to_string(test::FreeLoopbackPort());
  SilentListener silent;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> password;
    int status;
    std::vector<std::string> in_stderr;
  };
  const Case cases[] = {
      {"the database's error",
       At({"query", "SELECT * FROM no_such_table"}),
       kPassword,
       2,
       {"no_such_table' doesn't exist"}},
      {"wrong password",
       At({"echo", "x"}),
       "ward-7-passwore",
       2,
       {std::string(kAuthenticationRejectedMessage)}},
      {"no password", At({"echo", "x"}), std::nullopt, 4, {"ZEM_PASSWORD", "--password-file"}},
      {"unreadable password file",
       At({"--password-file", "/nonexistent/zem", "echo", "x"}),
       kPassword,
       4,
       {"/nonexistent/zem"}},
      {"closed port",
       {"--host", "127.0.0.1", "--port", closed_port, "echo", "x"},
       kPassword,
       3,
       {"127.0.0.1:" + closed_port}},
      {"no answer within the timeout",
       {"--host", "127.0.0.1", "--port", silent.port(), "--timeout", "1", "echo", "x"},
       kPassword,
       3,
       {"127.0.0.1:" + silent.port(), "within 1 s"}},
      {"unknown format", At({"query", "SELECT 1", "--format", "yaml"}), kPassword, 4, {"yaml"}},
      {"no command", At({}), kPassword, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is checked for its status, an empty stdout and each expected text in stderr.
    const Outcome run = RunClient(c.args, c.password);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& part : c.in_stderr) {
      EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    }
  }
}

// Help exits 0 even with no password set. "  3  " checks that a row of the exit status table is
// printed.
TEST_F(ZemClientTest, HelpNamesTheExitStatuses) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"query", "--help"}, {"apply", "--help"}}) {
    const Outcome run = RunClient(args, std::nullopt);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* part : {"Exit status", "ZEM_PASSWORD", "  3  "}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace zem
