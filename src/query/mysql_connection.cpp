#include "query/mysql_connection.h"

#include <errmsg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "query/mysql_query.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

// A connect attempt to a host that does not answer gives up after this long, so that the
// worker's connect loop keeps logging one line per attempt instead of hanging silently.
constexpr unsigned kConnectTimeoutSeconds = 15;

void SetSocketOption(int socket, int level, int name, int value, const char* what) {
  if (setsockopt(socket, level, name, &value, sizeof value) != 0) {
    throw DatabaseError(CR_CONNECTION_ERROR,
                        std::string("Cannot set ") + what + " to " + std::to_string(value) +
                            " on the database link (" + std::strerror(errno) +
                            "); check the KeepAlive settings of the connection.");
  }
}

// Keepalive probes find a path that died while the link was idle or waiting for a slow statement;
// TCP_USER_TIMEOUT finds one that died while the gateway's data was on its way (otherwise the
// kernel retransmits for about a quarter of an hour). Both give up after the same time.
void TurnOnKeepAlive(int socket, const MySQLConnectionProperties& p) {
  SetSocketOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
  SetSocketOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, p.KeepAliveIdleSeconds, "TCP_KEEPIDLE");
  SetSocketOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, p.KeepAliveIntervalSeconds, "TCP_KEEPINTVL");
  SetSocketOption(socket, IPPROTO_TCP, TCP_KEEPCNT, p.KeepAliveProbes, "TCP_KEEPCNT");
  SetSocketOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, DeadLinkSeconds(p) * 1000,
                  "TCP_USER_TIMEOUT");
}

}  // namespace

int DeadLinkSeconds(const MySQLConnectionProperties& properties) {
  return properties.KeepAliveIdleSeconds +
         properties.KeepAliveIntervalSeconds * properties.KeepAliveProbes;
}

void DatabaseError::Throw(MYSQL* link) {
  // The server sends its messages in the connection's character set, quoting the statement.
  std::string message;
  Tis620Codec::Instance().DecodeAppend(mysql_error(link), message);
  throw DatabaseError(mysql_errno(link), message);
}

MySQLConnection::~MySQLConnection() { Close(); }

void MySQLConnection::Open() {
  Close();
  MYSQL* link = mysql_init(nullptr);
  if (link == nullptr) throw DatabaseError(CR_OUT_OF_MEMORY, "Out of memory opening a MySQL link");
  const unsigned timeout = kConnectTimeoutSeconds;
  const my_bool no = 0;
  const unsigned local_infile_off = 0;
  // TCP also for "localhost": Connector/C takes that name as its default Unix socket and ignores
  // the port, which may reach another server instance, or none.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(link, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(link, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A lost link is reported, never silently reopened in the middle of a transaction.
  mysql_optionsv(link, MYSQL_OPT_RECONNECT, &no);
  // Client SQL must not be able to make the server read files of the gateway's machine.
  mysql_optionsv(link, MYSQL_OPT_LOCAL_INFILE, &local_infile_off);
  if (!properties_.Charset.empty()) {
    mysql_optionsv(link, MYSQL_SET_CHARSET_NAME, properties_.Charset.c_str());
  }
  // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, also those it left unchanged.
  const unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
  const char* database = properties_.Database.empty() ? nullptr : properties_.Database.c_str();
  if (mysql_real_connect(link, properties_.Server.c_str(), properties_.Username.c_str(),
                         properties_.Password.c_str(), database,
                         static_cast<unsigned>(properties_.Port), nullptr, flags) == nullptr) {
    DatabaseError error(mysql_errno(link), mysql_error(link));
    mysql_close(link);
    throw error;
  }
  // No read timeout (MYSQL_OPT_READ_TIMEOUT): it would cut off a slow statement on a live link.
  try {
    TurnOnKeepAlive(static_cast<int>(mysql_get_socket(link)), properties_);
    last_server_version_ = mysql_get_server_info(link);
  } catch (...) {
    mysql_close(link);
    throw;
  }
  link_ = link;
}

void MySQLConnection::Close() {
  if (link_ != nullptr) {
    mysql_close(link_);
    link_ = nullptr;
  }
}

bool MySQLConnection::Connected() {
  if (link_ == nullptr) return false;
  // An idle link never has anything to read: readable means the server closed it (or sent its
  // last error packet before closing), and an error or hang-up means keepalive gave the path up.
  // Checking costs no round trip.
  const my_socket socket = mysql_get_socket(link_);
  bool alive = socket != MARIADB_INVALID_SOCKET;
  if (alive) {
    pollfd poll_fd{static_cast<int>(socket), POLLIN, 0};
    int ready;
    // A signal that interrupts the poll says nothing about the link: ask again.
    do {
      ready = poll(&poll_fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    alive = ready == 0;
  }
  if (!alive) Close();
  return alive;
}

std::uint32_t MySQLConnection::ThreadId() const {
  return link_ == nullptr ? 0 : static_cast<std::uint32_t>(mysql_thread_id(link_));
}

std::string MySQLConnection::ServerVersion() const {
  if (link_ == nullptr) throw DatabaseError(CR_SERVER_GONE_ERROR, "Not connected to the database");
  return mysql_get_server_info(link_);
}

std::unique_ptr<MySQLQuery> MySQLConnection::CreateDataSet() {
  return std::make_unique<MySQLQuery>(*this);
}

MYSQL* MySQLConnection::Link() {
  if (link_ == nullptr) throw DatabaseError(CR_SERVER_GONE_ERROR, "Not connected to the database");
  return link_;
}

void MySQLConnection::Send(std::string_view statement) {
  MYSQL* link = Link();
  const std::string encoded = Tis620Codec::Instance().Encode(statement);
  if (mysql_real_query(link, encoded.data(), encoded.size()) != 0) DatabaseError::Throw(link);
}

void MySQLConnection::DiscardPendingResults() noexcept {
  if (link_ == nullptr) return;
  while (mysql_more_results(link_)) {
    if (mysql_next_result(link_) > 0) break;  // the error ended the sequence
    if (MYSQL_RES* result = mysql_use_result(link_)) mysql_free_result(result);
  }
}

}  // namespace zem
