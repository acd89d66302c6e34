// PreparedStatement: one server-side prepared statement with its values bound as parameters.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet/delta_reader.h"

namespace zem {

// Values never become part of the SQL text: they travel as parameters, so no value can change
// what the statement does. Texts are converted to the connection's tis620; binary values are
// sent as they are. Not thread-safe; lives on one link.
class PreparedStatement {
 public:
  // Prepares sql (UTF-8). Throws DatabaseError or TextConversionError.
  PreparedStatement(MYSQL* link, const std::string& sql);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Executes with one value per parameter marker (nullopt is NULL) and returns the number of
  // rows the statement matched (the link reports found rows, not changed rows).
  // Throws DatabaseError or TextConversionError.
  std::uint64_t Execute(const std::vector<std::optional<SqlValue>>& values);

 private:
  MYSQL_STMT* statement_ = nullptr;
};

}  // namespace zem
