/*
 * These table-driven cases check the statement-text helpers, with no shared state and no required
 * call order. IsCommandStatement classifies a statement by its first keyword, ignoring leading
 * blanks and letter case. The trimming, upper-casing and quote-replacing helpers work on bytes.
 * WithQueryCacheHint inserts kQueryCacheHint after SELECT only in plain single-table reads.
 * ServerAcceptsQueryCacheHint decides from a version string whether the server takes that hint.
 */
#include "query/statement_text.h"

#include <gtest/gtest.h>

namespace zem {
namespace {

TEST(StatementText, ClassifiesCommandsByTheirFirstKeyword) {
  struct Case {
    const char* statement;
    bool command;
  };
  // In these cases the commands start with update, delete, insert, replace, alter, drop, create,
  // lock, unlock, call or set. SHOW, TRUNCATE, COMMIT, WITH, a leading comment and a parenthesis
  // do not count.
  const Case cases[] = {
      {"  update t set a = 1", true},
      {"\t\r\nDelete from t", true},
      {"INSERT INTO t VALUES (1)", true},
      {"replace into t values (1)", true},
      {"alter table t add c int", true},
      {"drop table t", true},
      {"create table t (a int)", true},
      {"lock tables t read", true},
      {"unlock tables", true},
      {"call p()", true},
      {"SET NAMES tis620", true},
      {"set @x = 1", true},
      {"SETTINGS_TABLE", true},  // a plain prefix test
      {"select * from t", false},
      {"SHOW TABLES", false},
      {"describe t", false},
      {"EXPLAIN SELECT 1", false},
      {"TRUNCATE t", false},
      {"COMMIT", false},
      {"START TRANSACTION", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"(select 1)", false},
      {"/* note */ update t set a = 1", false},
      {"", false},
      {"ｕpdate t", false},  // only a to z are upper-cased
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCommandStatement(c.statement), c.command) << '"' << c.statement << '"';
  }
}

TEST(StatementText, TrimsCodesUpToBlankAndUpperCasesOnlyAsciiLetters) {
  // Every byte up to and including the blank (0x20) is trimmed, control codes such as 0x01 and
  // 0x1f among them, but DEL (0x7f) is kept.
  EXPECT_EQ(TrimControlAndBlank("\x01\t select 1 \x1f\n"), "select 1");
  EXPECT_EQ(TrimControlAndBlank(" \x7f "), "\x7f");
  EXPECT_EQ(UpperAscii("select ä ก where"), "SELECT ä ก WHERE");
  // A double quote inside a single-quoted literal is replaced as well, so the helper does not
  // track literals.
  EXPECT_EQ(ReplaceDoubleQuotes(R"(SELECT "a", 'b"c')"), "SELECT 'a', 'b'c'");
}

}  // namespace
}  // namespace zem

namespace zem {
namespace {

TEST(StatementText, AddsTheQueryCacheHintOnlyToPlainFullTableSelects) {
  struct Case {
    const char* statement;
    const char* expected;  // nullptr: unchanged
  };
  // Any letter case of SELECT qualifies, and the hint is inserted right after it. Text is left
  // alone when SELECT is not followed by a plain space, when "cache" appears anywhere, or when
  // there is a nested SELECT or WHERE inside a literal. An existing hint is not added twice.
  const Case cases[] = {
      {"select * from patient", "select /*!40001 SQL_CACHE */  * from patient"},
      {"SeLeCt a from t", "SeLeCt /*!40001 SQL_CACHE */  a from t"},
      {"SELECT * FROM t\nWHERE a = 1", "SELECT /*!40001 SQL_CACHE */  * FROM t\nWHERE a = 1"},
      {"SELECT * FROM t WHERE\ta = 1", "SELECT /*!40001 SQL_CACHE */  * FROM t WHERE\ta = 1"},
      {"SELECT * FROM t where a = 1", nullptr},
      {"SELECT\t* FROM t", nullptr},
      {"SELECT\n* FROM t", nullptr},
      {"SELECT cache_size FROM settings", nullptr},
      {"SELECT * FROM pagecache", nullptr},
      {"SELECT SQL_NO_CACHE * FROM t", nullptr},
      {"SELECT /*!40001 SQL_CACHE */  * FROM t", nullptr},
      {"SELECT * FROM t WHERE ' WHERE ' = x", nullptr},
      {"SELECT * FROM (SELECT * FROM t WHERE a = 1) s", nullptr},
      {"SELECT 'x WHERE y' AS s", nullptr},
      {"SHOW TABLES", nullptr},
      {"SELECT", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithQueryCacheHint(c.statement), c.expected ? c.expected : c.statement)
        << '"' << c.statement << '"';
  }
  // This is the versioned comment plus two trailing blanks, 21 + 2 bytes, matching the expected
  // strings above.
  EXPECT_EQ(kQueryCacheHint.size(), 23u);
}

}  // namespace
}  // namespace zem

namespace zem {
namespace {

TEST(StatementText, OnlyMariaDbAndMySqlBeforeEightTakeTheQueryCacheHint) {
  struct Case {
    const char* version;
    bool accepts;
  };
  // In these cases the hint is accepted when the major version is below 8 or the text names
  // MariaDB, even behind the 5.5.5- prefix. Empty text, malformed text or a major with no dot
  // gives false.
  const Case cases[] = {
      {"5.7.44", true},
      {"5.7.44-log", true},
      {"5.6.51", true},
      {"8.0.36", false},  // MySQL 8.0 removed SQL_CACHE but runs the versioned comment
      {"8.0.0-dmr", false},
      {"8.4.3", false},
      {"9.1.0", false},
      {"10.11.6-MariaDB", true},
      {"5.5.5-10.11.6-MariaDB-0+deb12u1", true},  // the prefix MariaDB shows replication clients
      {"11.4.2-MariaDB-log", true},
      {"8.0.35-27", false},  // Percona Server 8.0
      {"", false},           // not known yet: no hint
      {"garbage", false},
      {"10", false},
      {"12345.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerAcceptsQueryCacheHint(c.version), c.accepts) << '"' << c.version << '"';
  }
}

}  // namespace
}  // namespace zem
