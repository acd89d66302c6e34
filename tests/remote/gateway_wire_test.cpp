// The real zem-gateway process, reached over TCP with the client library and with raw sockets,
// against the real test database: login, the five methods, the filter as seen on the socket, and
// bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "packet/data_packet_reader.h"
#include "remote/authentication.h"
#include "remote/compression_filter.h"
#include "remote/envelope.h"
#include "remote/frame.h"
#include "remote/server_methods.h"
#include "remote/text_encryption.h"
#include "support/gateway_process.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

// The fixture's gateway is started with these credentials, and Login and Client send them; the
// login test changes them by one letter or by letter case to see that they are compared exactly.
constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";
// Small enough that a decompression bomb is cheap to build, large enough for the big result.
constexpr std::uint32_t kFrameLimit = 4 * 1024 * 1024;

// Every test of this program shares one scratch database; each test makes its table afresh.
test::ScratchDatabase& Database() {
  // A function-local static, built on the first call and shared by every test in the program; each
  // GatewayWireTest SetUp drops and recreates table t in it, so tests do not depend on each
  // other's rows.
  static test::ScratchDatabase database;
  return database;
}

// A client that writes and reads raw bytes, to see and make what the library would not.
class RawConnection {
 public:
  // source: the loopback address to connect from (the kernel picks 127.0.0.1 otherwise).
  explicit RawConnection(std::uint16_t port, const char* source = nullptr) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by any process started after it is
    // opened.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source, &local.sin_addr);
      // EXPECT rather than ASSERT, so a failed bind or connect is recorded and the object is still
      // made; the later send or recv on the socket then fails too.
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Closing the socket is how the gateway sees this connection end; each case in
  // BadInputEndsOnlyItsOwnConnection opens one and drops it.
  ~RawConnection() { close(fd_); }

  void Write(std::string_view bytes) {
    // MSG_NOSIGNAL makes a send to a connection the gateway already closed return an error instead
    // of raising SIGPIPE in the test process; the assertion also fails on a short write, since all
    // bytes must go out in one send.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A whole frame of a message, through a filter with default parameters.
  void WriteMessage(const Message& message) {
    // The message is encoded, the default filter turns it into a block (plain or compressed by its
    // threshold), and Frame puts the length header in front.
    Write(Frame(CompressionFilter().EncodeBlock(EncodeMessage(message)), kFrameLimit));
  }
  // Sends the fixture's credentials with no filter parameters and requires "connected" as the
  // answer, so the connection is past the handshake and takes calls.
  void Login() {
    ConnectMessage connect;
    connect.DSAuthenticationUser = kUser;
    connect.DSAuthenticationPassword = kPassword;
    WriteMessage(connect);
    ASSERT_TRUE(std::holds_alternative<ConnectedMessage>(ReadMessage()));
  }

  // The next block as it was on the wire, or nothing when the server closed the connection.
  // Waits at most 20 s, so that a server that stalls fails the test instead of hanging it.
  std::optional<std::string> ReadBlock() {
    char buffer[65536];
    while (true) {
      // A block already complete in reader_ is returned before waiting, because one recv may bring
      // in more than one frame, or the rest of a frame started by an earlier recv.
      if (auto block = reader_.Next()) return block;
      pollfd entry{fd_, POLLIN, 0};
      // poll returns 0 on the 20 s timeout and -1 on error; both count as no answer.
      if (poll(&entry, 1, 20000) != 1) {
        ADD_FAILURE() << "no answer within 20 s";
        return std::nullopt;
      }
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      // 0 means the server closed the connection in order, and a negative value is an error; both
      // are reported as closed.
      if (got <= 0) return std::nullopt;
      // reader_ keeps any partial frame across calls, so a frame split over several recvs is put
      // back together.
      reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
  Message ReadMessage() {
    auto block = ReadBlock();
    if (!block) {
      // The returned ErrorMessage has no id, so a caller's holds_alternative check for a result or
      // a connected reply fails afterwards instead of reading a value that is not there.
      ADD_FAILURE() << "the connection closed instead of answering";
      return ErrorMessage{std::nullopt, "closed"};
    }
    // The block's first byte decides whether the rest is taken as it is or inflated, and the
    // payload is then decoded into a message.
    return DecodeMessage(CompressionFilter(kFrameLimit).DecodeBlock(std::move(*block)));
  }
  // True when the server closed the connection; 20 s of silence also gives true, but ReadBlock has
  // then already failed the test.
  bool Closed() { return !ReadBlock().has_value(); }

 private:
  int fd_ = -1;
  // Holds bytes received but not yet returned as a block, bounded by the same frame limit the
  // gateway is started with.
  FrameReader reader_{kFrameLimit};
};

// A call to EchoString with one text argument; the reply carries the same id, which the tests
// check to match answers to calls.
CallMessage Echo(std::uint64_t id, std::string text) {
  return {id, std::string(kServerMethodsClass), "EchoString", {std::move(text)}};
}

std::string Compress(std::string_view payload) {
  // compressBound gives the largest output compress2 can write for this input; compress2 then sets
  // size to the bytes it wrote, at level 6, and the string is cut to that.
  uLongf size = compressBound(payload.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// Each test gets its own gateway process, since gateway is a member made anew for each test, and
// all of them reach the shared database through db.
class GatewayWireTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the gateway is already up; the tests rely on rows with
  // ids 1 and 2.
  void SetUp() override {
    db.Exec(
        "DROP TABLE IF EXISTS t; "
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)); "
        "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  }

  std::uint16_t port() const { return gateway.port(); }
  GatewayClient Client() { return GatewayClient("127.0.0.1", port(), kUser, kPassword); }

  // Declared before gateway because members are initialized in declaration order, and the
  // gateway's settings read db.name().
  test::ScratchDatabase& db = Database();
  // MaxFrameBytes equals kFrameLimit, so this side and the gateway use the same bound;
  // LoginTimeout=1 makes a silent connection end after one second, which the 1000 ms error text in
  // BadInputEndsOnlyItsOwnConnection expects.
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      {.database = db.name(),
       .user = kUser,
       .password = kPassword,
       .gateway_extra = "MaxFrameBytes=" + std::to_string(kFrameLimit) + "\nLoginTimeout=1\n"}};
};

// Each case opens its own client. The constructor logs in and throws GatewayError when refused, so
// EXPECT_TRUE(c.accepted) is reached only on acceptance, and every refusal carries the same text
// whichever part was wrong.
TEST_F(GatewayWireTest, LoginChecksUserAndPasswordExactly) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"right user and password", kUser, kPassword, true},
      {"wrong password", kUser, "ward-7-passwore", false},
      {"user differing in letter case", "ZEM", kPassword, false},
      {"empty user", "", kPassword, false},
      {"empty password", kUser, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      GatewayClient client("127.0.0.1", port(), c.user, c.password);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(client.EchoString("in"), "in");
    } catch (const GatewayError& error) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(error.what(), std::string(kAuthenticationRejectedMessage));
    }
  }
}

TEST_F(GatewayWireTest, AllFiveMethodsWorkThroughTheClient) {
  GatewayClient client = Client();
  // Thai text and an emoji check that non-ASCII text travels both ways without change.
  EXPECT_EQ(client.EchoString("สวัสดี 😀"), "สวัสดี 😀");
  // Reversal is by code point: "abc สวั" ends in ส, ว and the combining mark U+0E31, which come
  // first in the result, followed by " cba"; reversing bytes would split the multi-byte
  // characters.
  EXPECT_EQ(client.ReverseString("abc สวั"), "\u0E31\u0E27\u0E2A cba");
  EXPECT_EQ(client.GetEncryptionText("hello"), EncryptText("hello", kDefaultEncryptionPassphrase));

  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  // Kelto_GetDataset answers a query with a data packet as text, each row a ROW element with one
  // attribute per column.
  const std::string packet = client.Kelto_GetDataset(sql);
  EXPECT_EQ(ReadDataPacket(packet).rows.size(), 2u);
  EXPECT_NE(packet.find("<ROW id=\"2\" name=\"two\"/>"), std::string::npos) << packet;

  // A statement with no result set returns an empty string, and its change is already in the
  // database when the call returns.
  EXPECT_EQ(client.Kelto_GetDataset("INSERT INTO t VALUES (3, 'three')"), "");
  EXPECT_EQ(db.Query("SELECT name FROM t WHERE id = 3"), (std::vector<test::Row>{{"three"}}));

  // DeltaBuilder starts from the rows as fetched; row index 0 is id 1 because the query orders by
  // id.
  DeltaBuilder edits(ReadDataPacket(packet));
  edits.Modify(0, {{"name", "uno"}});
  // The return value counts changes the gateway could not apply: 0 here, and 1 below when the
  // target row is gone.
  EXPECT_EQ(client.Kelto_UpdateDelta(edits.Build(), sql), 0);
  EXPECT_EQ(db.Query("SELECT name FROM t WHERE id = 1"), (std::vector<test::Row>{{"uno"}}));
  // Another client deleted row 2 before this client's change to it arrives.
  DeltaBuilder late(ReadDataPacket(packet));
  db.Exec("DELETE FROM t WHERE id = 2");
  late.Modify(1, {{"name", "dos"}});
  EXPECT_EQ(client.Kelto_UpdateDelta(late.Build(), sql), 1);
}

TEST_F(GatewayWireTest, TheDatabasesErrorTextReachesTheClient) {
  GatewayClient client = Client();
  try {
    client.Kelto_GetDataset("SELECT * FROM no_such_table");
    ADD_FAILURE() << "no error";
  } catch (const GatewayError& error) {
    // The text is the database's own, passed on unchanged; it names the scratch database, so it is
    // built from db.name().
    EXPECT_EQ(error.what(), "Table '" + db.name() + ".no_such_table' doesn't exist");
  }
  // The connection goes on after a failed call.
  EXPECT_EQ(client.EchoString("still here"), "still here");
}

// The default threshold is 1024, and a reply is compressed only when its payload is larger: 1024
// bytes stay plain, 1025 are compressed.
TEST_F(GatewayWireTest, RepliesAreCompressedAboveTheThresholdOnly) {
  RawConnection raw(port());
  raw.Login();
  // The text whose result payload is exactly `size` bytes.
  const auto text_for = [](std::size_t size) {
    std::string text;
    while (EncodeMessage(ResultMessage{1, text}).size() < size) text += 'x';
    EXPECT_EQ(EncodeMessage(ResultMessage{1, text}).size(), size);
    return text;
  };
  struct Case {
    std::size_t payload;
    char filter_byte;
  };
  for (const Case c : {Case{1024, kPlainBlock}, Case{1025, kCompressedBlock}}) {
    SCOPED_TRACE(c.payload);
    const std::string text = text_for(c.payload);
    raw.WriteMessage(Echo(1, text));
    const auto block = raw.ReadBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[0], c.filter_byte);
    if (c.filter_byte == kPlainBlock) {
      // A plain block is the filter byte plus the payload unchanged: 1 + 1024 = 1025 bytes.
      EXPECT_EQ(block->size(), 1025u);
      EXPECT_EQ(block->substr(1), EncodeMessage(ResultMessage{1, text}));
    }
    // Both forms decode through a default filter to the same reply, which shows the compressed
    // block also holds the whole result.
    const Message answer = DecodeMessage(CompressionFilter().DecodeBlock(*block));
    ASSERT_TRUE(std::holds_alternative<ResultMessage>(answer));
    EXPECT_EQ(std::get<ResultMessage>(answer).value, text);
  }
}

TEST_F(GatewayWireTest, TheClientsThresholdGovernsTheRepliesAfterConnected) {
  RawConnection raw(port());
  ConnectMessage connect;
  // Parameter names are matched regardless of letter case, so "compressmorethan" sets the
  // threshold to 16 for the replies after connected.
  connect.filters.push_back({std::string(kCompressionFilterId), {{"compressmorethan", "16"}}});
  connect.DSAuthenticationUser = kUser;
  connect.DSAuthenticationPassword = kPassword;
  raw.WriteMessage(connect);
  ASSERT_TRUE(std::holds_alternative<ConnectedMessage>(raw.ReadMessage()));
  raw.WriteMessage(Echo(1, "a text longer than sixteen bytes"));
  const auto block = raw.ReadBlock();
  ASSERT_TRUE(block);
  // The echoed text is longer than 16 bytes, so its payload is over the client's threshold and
  // comes compressed, although it is far under the default 1024.
  EXPECT_EQ((*block)[0], kCompressedBlock);
  const Message answer = DecodeMessage(CompressionFilter().DecodeBlock(*block));
  ASSERT_TRUE(std::holds_alternative<ResultMessage>(answer));
  EXPECT_EQ(std::get<ResultMessage>(answer).value, "a text longer than sixteen bytes");

  // The library sends its threshold the same way.
  GatewayClient client("127.0.0.1", port(), kUser, kPassword, {.CompressMoreThan = 0});
  EXPECT_EQ(client.EchoString(std::string(5000, 'q')), std::string(5000, 'q'));
}

TEST_F(GatewayWireTest, IncomingBlocksAreReadByTheirFirstByte) {
  RawConnection raw(port());
  raw.Login();
  const std::string payload = EncodeMessage(Echo(5, "plain"));
  struct Case {
    const char* name;
    std::string block;
    std::string text;
  };
  // 0x07 stands for a first byte that is neither filter value and is read like 0x02; only the 0x01
  // case is inflated.
  const Case cases[] = {
      {"0x02: the rest as it is", std::string(1, kPlainBlock) + EncodeMessage(Echo(5, "plain")),
       "plain"},
      {"another byte: the rest as it is", "\x07" + EncodeMessage(Echo(5, "seven")), "seven"},
      {"0x01: the rest inflated",
       std::string(1, kCompressedBlock) + Compress(EncodeMessage(Echo(5, std::string(3000, 'z')))),
       std::string(3000, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frame adds only the length header, so the filter byte chosen in the case reaches the gateway
    // as it is.
    raw.Write(Frame(c.block, kFrameLimit));
    const Message answer = raw.ReadMessage();
    ASSERT_TRUE(std::holds_alternative<ResultMessage>(answer));
    EXPECT_EQ(std::get<ResultMessage>(answer).id, 5u);
    EXPECT_EQ(std::get<ResultMessage>(answer).value, c.text);
  }
}

TEST_F(GatewayWireTest, ALargeResultTravelsCompressed) {
  // Twenty thousand rows from a 1-to-20000 sequence table, each name a fixed prefix plus the
  // number, so the packet is large and compresses well.
  db.Exec(
      "DROP TABLE IF EXISTS big; "
      "CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(40)); "
      "INSERT INTO big SELECT seq, CONCAT('patient number ', seq) FROM seq_1_to_20000");
  const std::string sql = "SELECT id, name FROM big ORDER BY id";
  // The library's result is the reference; over 500000 bytes keeps it far above the threshold.
  const std::string expected = Client().Kelto_GetDataset(sql);
  ASSERT_EQ(ReadDataPacket(expected).rows.size(), 20000u);
  ASSERT_GT(expected.size(), 500000u);

  RawConnection raw(port());
  raw.Login();
  raw.WriteMessage(CallMessage{9, std::string(kServerMethodsClass), "Kelto_GetDataset", {sql}});
  const auto block = raw.ReadBlock();
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)[0], kCompressedBlock);
  // Under a quarter of the text's size shows the reply was really compressed and not just marked
  // 0x01.
  EXPECT_LT(block->size(), expected.size() / 4);
  const Message answer = DecodeMessage(CompressionFilter(kFrameLimit).DecodeBlock(*block));
  ASSERT_TRUE(std::holds_alternative<ResultMessage>(answer));
  // The result arrives as a binary value rather than a text, so the expected packet is wrapped in
  // BinaryValue.
  EXPECT_EQ(std::get<ResultMessage>(answer).value, BinaryValue(expected));
}

// Bad input on one connection: it gets the answer the protocol promises, and a connection opened
// before keeps being served.
TEST_F(GatewayWireTest, BadInputEndsOnlyItsOwnConnection) {
  // kClosed: the gateway closes without a reply. kErrorThenClosed: an error without id, then the
  // close. kErrorThenGoesOn: an error with the call's id, after which the same connection answers
  // another call.
  enum class Outcome { kClosed, kErrorThenClosed, kErrorThenGoesOn };
  struct Case {
    const char* name;
    bool login_first;
    std::string bytes;
    Outcome outcome;
    std::string message;  // the error's text, for the outcomes with an error
  };
  const std::string plain(1, kPlainBlock);
  const std::string array_payload = "\x92\x01\x02";  // [1, 2]
  // The spaces compress to a small block that fits in a frame, but inflated they are one byte over
  // kFrameLimit.
  std::string bomb_payload(kFrameLimit + 1, ' ');
  const std::string bomb = std::string(1, kCompressedBlock) + Compress(bomb_payload);
  bomb_payload.clear();
  // Builds a plain, framed call with id 3, the id the kErrorThenGoesOn branch expects back in the
  // error.
  const auto call = [&](std::string class_name, std::string method,
                        std::vector<nlohmann::json> args) {
    return Frame(plain + EncodeMessage(CallMessage{3, std::move(class_name), std::move(method),
                                                   std::move(args)}),
                 kFrameLimit);
  };
  // The gateway's text when LoginTimeout, set to 1 in the fixture, runs out before a whole connect
  // message has come.
  const std::string login_timeout =
      "No whole connect message arrived within 1000 ms ([Gateway] LoginTimeout), so the "
      "connection is closed.";
  // An empty message means the error's text is not checked. A frame whose header announces more
  // bytes than follow ends by the login timeout, the same way as sending nothing.
  const Case cases[] = {
      {"frame length 0", false, std::string("\0\0\0\0", 4), Outcome::kClosed, ""},
      {"frame length above the limit", false, "\xFF\xFF\xFF\xFF", Outcome::kClosed, ""},
      {"frame length 0 after login", true, std::string("\0\0\0\0", 4), Outcome::kClosed, ""},
      {"a frame never finished", false, std::string("\0\0\0\x40", 4) + plain + "\x81",
       Outcome::kErrorThenClosed, login_timeout},
      {"nothing sent", false, "", Outcome::kErrorThenClosed, login_timeout},
      {"bad zlib", false, Frame("\x01garbage", kFrameLimit), Outcome::kClosed, ""},
      {"bad zlib after login", true, Frame("\x01garbage", kFrameLimit), Outcome::kClosed, ""},
      {"decompression bomb", true, Frame(bomb, kFrameLimit), Outcome::kClosed, ""},
      {"payload that is not a map", false, Frame(plain + array_payload, kFrameLimit),
       Outcome::kErrorThenClosed, ""},
      {"payload that is not a map after login", true, Frame(plain + array_payload, kFrameLimit),
       Outcome::kErrorThenClosed, ""},
      {"a call before login", false, call("TServerMethods1", "EchoString", {"x"}),
       Outcome::kErrorThenClosed,
       "The first message on a connection must be a \"connect\" message, not a \"call\" "
       "message."},
      {"a second connect", true, Frame(plain + EncodeMessage(ConnectMessage{}), kFrameLimit),
       Outcome::kErrorThenClosed,
       "Only \"call\" messages may follow \"connected\", not a \"connect\" message, so the "
       "connection is closed."},
      {"unknown class", true, call("DSAdmin", "EchoString", {"x"}), Outcome::kErrorThenGoesOn,
       "Class \"DSAdmin\" is not published by this gateway; the only class is TServerMethods1."},
      {"unknown method", true, call("TServerMethods1", "DropDatabase", {"x"}),
       Outcome::kErrorThenGoesOn,
       "Method \"DropDatabase\" is not a method of TServerMethods1; its methods are EchoString, "
       "ReverseString, Kelto_GetDataset, Kelto_UpdateDelta and GetEncryptionText."},
      {"method name in another letter case", true, call("TServerMethods1", "echostring", {"x"}),
       Outcome::kErrorThenGoesOn,
       "Method \"echostring\" is not a method of TServerMethods1; its methods are EchoString, "
       "ReverseString, Kelto_GetDataset, Kelto_UpdateDelta and GetEncryptionText."},
      {"too many arguments", true, call("TServerMethods1", "EchoString", {"x", "y"}),
       Outcome::kErrorThenGoesOn,
       "TServerMethods1.EchoString(Value) takes 1 argument, but the call passed 2."},
      {"no arguments", true, call("TServerMethods1", "Kelto_UpdateDelta", {}),
       Outcome::kErrorThenGoesOn,
       "TServerMethods1.Kelto_UpdateDelta(Delta, SQL) takes 2 arguments, but the call passed 0."},
      {"text where bytes belong", true,
       call("TServerMethods1", "Kelto_UpdateDelta", {"<DATAPACKET/>", "SELECT 1"}),
       Outcome::kErrorThenGoesOn,
       "Argument 1 (Delta) of TServerMethods1.Kelto_UpdateDelta(Delta, SQL) must be a byte "
       "stream (bin), but the call passed a text (str)."},
      {"integer where text belongs", true, call("TServerMethods1", "EchoString", {7}),
       Outcome::kErrorThenGoesOn,
       "Argument 1 (Value) of TServerMethods1.EchoString(Value) must be a text (str), but the "
       "call passed an integer."},
      {"a call without a method", true,
       Frame(plain + "\x84\xa4type\xa4"
                     "call\xa2id\x03\xa5"
                     "class\xafTServerMethods1\xa4"
                     "args\x90",
             kFrameLimit),
       Outcome::kErrorThenGoesOn, ""},
  };

  // Logged in before any bad input; it must be answered after each case, which shows the bad
  // connection took down neither the gateway nor other connections.
  GatewayClient bystander = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port());
    if (c.login_first) raw.Login();
    // Nothing is written for "nothing sent", which then waits for the login timeout.
    if (!c.bytes.empty()) raw.Write(c.bytes);
    if (c.outcome == Outcome::kClosed) {
      EXPECT_TRUE(raw.Closed());
    } else {
      const Message answer = raw.ReadMessage();
      ASSERT_TRUE(std::holds_alternative<ErrorMessage>(answer));
      const auto& error = std::get<ErrorMessage>(answer);
      if (!c.message.empty()) {
        EXPECT_EQ(error.message, c.message);
      }
      if (c.outcome == Outcome::kErrorThenClosed) {
        // An error that ends the connection answers no call and so has no id.
        EXPECT_FALSE(error.id.has_value());
        EXPECT_TRUE(raw.Closed());
      } else {
        // An error about a call carries that call's id, and the connection must then answer the
        // next call, here with id 4.
        EXPECT_EQ(error.id, std::optional<std::uint64_t>(3));
        raw.WriteMessage(Echo(4, "goes on"));
        const Message next = raw.ReadMessage();
        ASSERT_TRUE(std::holds_alternative<ResultMessage>(next));
        EXPECT_EQ(std::get<ResultMessage>(next).value, "goes on");
      }
    }
    // The bystander echoes the case's name, a different text each time.
    EXPECT_EQ(bystander.EchoString(c.name), c.name);
  }
}

// quick's five echoes are sent while slow holds GlobalQueryLock and waiting is queued behind it,
// and each must be answered with its own text.
TEST_F(GatewayWireTest, EchoIsAnsweredWhileAnotherConnectionWaitsForTheDatabase) {
  GatewayClient slow = Client();
  GatewayClient waiting = Client();
  GatewayClient quick = Client();
  // std::launch::async runs each call on its own thread; the lambdas capture the clients by
  // reference, and get() below waits for each result.
  auto slow_result =
      std::async(std::launch::async, [&] { return slow.Kelto_GetDataset("SELECT SLEEP(2) AS s"); });
  // The gateway logs the statement once it holds GlobalQueryLock for it.
  ASSERT_TRUE(gateway.WaitForLog("Kelto_GetDataSet:SELECT SLEEP(2) AS s"));
  // This one waits for GlobalQueryLock behind the slow statement.
  auto waiting_result =
      std::async(std::launch::async, [&] { return waiting.Kelto_GetDataset("SELECT 1 AS one"); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(quick.EchoString("ping " + std::to_string(i)), "ping " + std::to_string(i));
  }
  // SLEEP returns 0, so the slow query's single row has s="0"; the queued statement must also
  // finish with its own row.
  EXPECT_NE(slow_result.get().find("<ROW s=\"0\"/>"), std::string::npos);
  EXPECT_NE(waiting_result.get().find("<ROW one=\"1\"/>"), std::string::npos);
}

// The failed-login limit on the wire: an address that got its password wrong MaxFailedLogins
// times is refused even with the right one until its block ends; another address logs in
// meanwhile.
TEST(GatewayFailedLogins, AnAddressIsBlockedForAWhileAndOthersAreNot) {
  test::ScratchDatabase& db = Database();
  // Started here with its own settings, a limit of three failed logins and a two-second block,
  // rather than through the fixture.
  test::RunningGateway gateway{ZEM_GATEWAY_PATH,
                               {.database = db.name(),
                                .user = kUser,
                                .password = kPassword,
                                .gateway_extra = "MaxFailedLogins=3\nLoginBlockSeconds=2\n"}};
  // The refusal a login from source with password gets, or "" when it is accepted.
  const auto login = [&](const char* source, const char* password) -> std::string {
    // Each attempt is a new connection from source, so failed attempts are counted per source
    // address.
    RawConnection connection(gateway.port(), source);
    ConnectMessage connect;
    connect.DSAuthenticationUser = kUser;
    connect.DSAuthenticationPassword = password;
    connection.WriteMessage(connect);
    const Message reply = connection.ReadMessage();
    if (std::holds_alternative<ConnectedMessage>(reply)) return "";
    const auto* error = std::get_if<ErrorMessage>(&reply);
    // A closed connection also ends here, as ReadMessage's ErrorMessage "closed", after a failure
    // has been recorded.
    return error ? error->message : "neither connected nor an error";
  };
  const std::string refused(kAuthenticationRejectedMessage);
  const char* guesser = "127.0.0.2";
  const char* colleague = "127.0.0.3";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(guesser, "guess"), refused) << i;
  // Blocked: the right password is refused with the same text, twice, and logged once.
  EXPECT_EQ(login(guesser, kPassword), refused);
  EXPECT_EQ(login(guesser, kPassword), refused);
  EXPECT_EQ(login(colleague, kPassword), "");
  EXPECT_EQ(login(colleague, "guess"), refused);
  EXPECT_EQ(login(colleague, kPassword), "");
  const std::string block_line = "Logins from 127.0.0.2 are refused for 2 s";
  ASSERT_TRUE(gateway.WaitForLog(block_line));

  // The block ends by itself (bounded: 30 tries a quarter of a second apart).
  std::string outcome = refused;
  // 30 tries 250 ms apart allow up to 7.5 s for a 2 s block, and the loop stops at the first
  // accepted login.
  for (int attempt = 0; attempt < 30 && !outcome.empty(); ++attempt) {
    std::this_thread::sleep_for(250ms);
    outcome = login(guesser, kPassword);
  }
  EXPECT_EQ(outcome, "");
  const std::string& out = gateway.process().out();
  std::size_t lines = 0;
  // Counts every occurrence of the block line in the gateway's output; the two refused logins
  // during the block must not log it again.
  for (std::size_t at = out.find(block_line); at != std::string::npos;
       at = out.find(block_line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  // The colleague's single wrong password must not have led to a block line.
  EXPECT_EQ(out.find("Logins from 127.0.0.3"), std::string::npos) << out;
}

}  // namespace
}  // namespace zem
