#include "query/statement_text.h"

#include <gtest/gtest.h>

namespace zem {
namespace {

TEST(StatementText, ClassifiesCommandsByTheirFirstKeyword) {
  struct Case {
    const char* statement;
    bool command;
  };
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
  EXPECT_EQ(TrimControlAndBlank("\x01\t select 1 \x1f\n"), "select 1");
  EXPECT_EQ(TrimControlAndBlank(" \x7f "), "\x7f");
  EXPECT_EQ(UpperAscii("select ä ก where"), "SELECT ä ก WHERE");
  EXPECT_EQ(ReplaceDoubleQuotes(R"(SELECT "a", 'b"c')"), "SELECT 'a', 'b'c'");
}

}  // namespace
}  // namespace zem
