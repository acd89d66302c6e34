/*
 * Makes sure a benchmark table of a requested row count and charset exists on the server,
 * rebuilding it only when needed. EnsurePacketTable derives the name with PacketTableName, checks
 * the existing table's presence and row count over a utf8mb4 link, and otherwise calls FillTable,
 * which drops, recreates and fills the table in three statements in that order.
 */
#include "packet_table.h"

#include <chrono>
#include <cstdio>

namespace zem {
namespace {

void FillTable(Link& link, const std::string& table, int rows, const std::string& charset) {
  // Dropping first means a table with a wrong row count is rebuilt from nothing rather than
  // appended to.
  link.Exec("DROP TABLE IF EXISTS `" + table + "`");
  link.Exec("CREATE TABLE `" + table +
            "` ("
            "id INT NOT NULL PRIMARY KEY,"
            "hn BIGINT NOT NULL,"
            "ward INT NULL,"
            "charge DECIMAL(12,2) NULL,"
            "visit_at DATETIME NOT NULL,"
            "birth_date DATE NULL,"
            "visit_code VARCHAR(30) NOT NULL,"
            "patient_name VARCHAR(30) NULL,"
            "note TEXT NULL,"
            "score DOUBLE NULL"
            ") ENGINE=InnoDB DEFAULT CHARSET=" +
            charset);
  // The rows come from seq_1_to_<rows>, so ids run 1 to rows; seq % 7 picks the NULL columns, e.g.
  // row 7 gets NULL ward, birth_date, note and score.
  link.Exec("INSERT INTO `" + table +
            "` SELECT seq,"
            " 6400000000 + seq * 37,"
            " IF(seq % 7 = 0, NULL, seq % 40 + 1),"
            " IF(seq % 7 = 3, NULL, (seq * 7919 % 1000000) / 100),"
            " TIMESTAMP('2020-01-01 08:00:00') + INTERVAL seq * 97 SECOND,"
            " IF(seq % 7 = 0, NULL, DATE('1935-01-01') + INTERVAL seq % 30000 DAY),"
            " CONCAT('OPD-', LPAD(seq, 8, '0'), '/', seq % 97),"
            " IF(seq % 7 = 5, NULL, ELT(1 + seq % 5, 'สมชาย ใจดี', 'สมหญิง รักษ์ไทย',"
            "   'John O''Neil', 'วิไลวรรณ ศรีสุข', 'Anan & Sons')),"
            " IF(seq % 7 = 0, NULL, CONCAT('Visit ', seq, ': ผู้ป่วยมีไข้สูง ไอ เจ็บคอ ปวดศีรษะมา ',"
            "   seq % 9 + 1, ' วัน; BP 120/80 & HR ', 60 + seq % 40, ' <stable>; ',"
            "   REPEAT('Advised rest, fluids and paracetamol 500 mg every 6 hours. ', 3 + seq % 3),"
            "   'นัดติดตามอาการอีกครั้ง \"follow-up\"')),"
            " IF(seq % 7 = 0, NULL, seq / 7e0 + 0.125)"
            " FROM seq_1_to_" +
            std::to_string(rows));
}

}  // namespace

std::string PacketTableName(int rows, const std::string& charset) {
  std::string name = "bench_packet_" + std::to_string(rows);
  // For example, 1000 rows with tis620 gives bench_packet_1000_tis620, and with utf8mb4 gives
  // bench_packet_1000.
  if (charset != "utf8mb4") name += "_" + charset;
  return name;
}

void EnsurePacketTable(const Server& server, int rows, const std::string& charset, bool refill) {
  const std::string table = PacketTableName(rows, charset);
  Link link(server, "utf8mb4");
  const bool exists =
      link.Scalar(
          "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
          " AND TABLE_NAME = '" +
          table + "'") == "1";
  // Scalar returns text, so the row count is compared with the string form of rows.
  if (!refill && exists &&
      link.Scalar("SELECT COUNT(*) FROM `" + table + "`") == std::to_string(rows)) {
    std::printf("table %s.%s: %d rows, kept from an earlier run\n", server.database.c_str(),
                table.c_str(), rows);
    return;
  }
  std::printf("table %s.%s: filling %d rows ... ", server.database.c_str(), table.c_str(), rows);
  // Flushing shows the line before the fill, which can take long.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  FillTable(link, table, rows, charset);
  std::printf("%.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace zem
