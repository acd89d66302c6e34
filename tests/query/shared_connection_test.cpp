// The shared connection against the real test server.
#include "query/shared_connection.h"

#include <gtest/gtest.h>

#include "query/connection_settings.h"
#include "query/mysql_query.h"
#include "support/fresh_process.h"
#include "support/test_database.h"

namespace zem {
namespace {

// Builds the process's shared connection from the settings without connecting, then opens and
// closes it against the test server. The test reruns in a fresh process so that
// GlobalMyQueryFetchThreadConnection is still null before CreateGlobalConnection. The built
// properties copy server, port and the scratch database, use tis620 and fixed pool and keep-alive
// values; DeadLinkSeconds gives 60, which equals 30 plus 3 probes of 10. A wrong password makes
// Open throw DatabaseError and leaves the link closed. LastServerVersion stays empty until an open
// succeeds, then keeps that version after Close and after a later failed Open, while ServerVersion
// throws when the link is closed.
TEST(SharedConnection, IsBuiltFromTheSettingsWithoutConnecting) {
  if (test::RerunInFreshProcess()) return;  // the process's first build
  test::ScratchDatabase db;
  UpdateConnectionSettings([](ConnectionSettingsRecord& s) { s.Password = "wrong password"; });
  const ConnectionSettingsRecord settings = ConnectionSettings();
  ASSERT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr);
  CreateGlobalConnection();
  MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(connection->ThreadId(), 0u);
  const MySQLConnectionProperties& p = connection->Properties();
  EXPECT_EQ(p.Server, settings.ServerAddress);
  EXPECT_EQ(p.Database, db.name());
  EXPECT_EQ(p.Port, settings.Port);
  EXPECT_EQ(p.Charset, "tis620");
  EXPECT_TRUE(p.Pooling && p.DisconnectedMode && p.Direct);
  EXPECT_EQ(p.MaxPoolSize, 10);
  EXPECT_EQ(p.MinPoolSize, 2);
  EXPECT_EQ(p.KeepAliveIdleSeconds, 30);
  EXPECT_EQ(p.KeepAliveIntervalSeconds, 10);
  EXPECT_EQ(p.KeepAliveProbes, 3);
  EXPECT_EQ(DeadLinkSeconds(p), 60) << "a dead link fails within a minute";
  EXPECT_EQ(connection->LastServerVersion(), "") << "never connected: not known";

  // A failed open leaves the connection in place and closed; it opens once the password is right.
  try {
    connection->Open();
    FAIL() << "opened with a wrong password";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Access denied for user 'zem'"))
        << error.what();
  }
  EXPECT_FALSE(connection->Connected());
  connection->Properties().Password = test::TestServerFromEnvironment().password;
  connection->Open();
  EXPECT_TRUE(connection->Connected());
  EXPECT_GT(connection->ThreadId(), 0u);
  EXPECT_NE(connection->ServerVersion().find("MariaDB"), std::string::npos);
  EXPECT_EQ(connection->LastServerVersion(), connection->ServerVersion());

  auto query = connection->CreateDataSet();
  query->SQL = "SELECT @@character_set_client AS cs";
  DataPacket packet;
  EXPECT_EQ(query->OpenIntoPacket(packet), 1u);
  EXPECT_NE(packet.find("cs=\"tis620\""), std::string::npos) << packet;

  const std::string version = connection->ServerVersion();
  connection->Close();
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(connection->ThreadId(), 0u);
  EXPECT_EQ(connection->LastServerVersion(), version) << "kept after the link is closed";
  EXPECT_THROW(connection->ServerVersion(), DatabaseError);

  // A failed open leaves the version of the last link that did open.
  connection->Properties().Password = "wrong password";
  EXPECT_THROW(connection->Open(), DatabaseError);
  EXPECT_EQ(connection->LastServerVersion(), version);
}

}  // namespace
}  // namespace zem
