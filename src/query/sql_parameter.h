// SqlParameter: one value bound to a marker of a prepared statement, in its column's own type.
//
// Values travel typed, never as text for the server to interpret: an integer as a 64-bit integer,
// a DECIMAL as decimal, FLOAT and DOUBLE as doubles, dates and times as temporal values, BIT as
// its bits, binary as bytes and text in the connection's TIS-620. Bound as text, a BIT column
// would store the bytes of the digits ("5" as 53), and a FLOAT would need a server-side cast that
// older servers lack.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "packet/delta_reader.h"

namespace zem {

// How the values of one column are bound.
enum class ParameterType {
  kSigned,    // TINYINT .. BIGINT, YEAR
  kUnsigned,  // the same, UNSIGNED
  kBit,       // BIT(n): the server sends big-endian bytes, the packet an unsigned number
  kFloat,     // FLOAT: bound as a double; the server sends it with 6 significant digits only
  kDouble,
  kDecimal,
  kDate,
  kDateTime,  // DATETIME and TIMESTAMP
  kTime,
  kText,   // character columns: bytes in the connection's TIS-620
  kBytes,  // binary columns
};

ParameterType ParameterTypeOf(const MYSQL_FIELD& column);
// "INT", "DATETIME", ... for messages.
std::string_view ParameterTypeName(ParameterType type);

// A value that cannot be bound as its column's type. The message names the value and the type.
class ParameterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SqlParameter {
  enum_field_types buffer_type = MYSQL_TYPE_NULL;  // MYSQL_TYPE_NULL binds NULL
  bool is_unsigned = false;
  std::uint64_t integer = 0;  // LONGLONG: the value's bits (signed values two's complement)
  double number = 0;          // DOUBLE
  MYSQL_TIME time{};          // DATE, DATETIME, TIME
  std::string bytes;          // NEWDECIMAL text, STRING in TIS-620, BLOB bytes

  bool IsNull() const { return buffer_type == MYSQL_TYPE_NULL; }
  // The bytes this value takes in an execute packet, length prefix included.
  std::size_t WireSize() const;
};

// A value in the server's own text form (what the text protocol returns for the type, which is
// also the form DeltaChange values are in); text must already be in the connection's TIS-620.
// Throws ParameterError.
SqlParameter ParameterFromServerText(ParameterType type, std::string_view text);

// A value of a delta (UTF-8 text, converted here). nullopt is NULL. Throws ParameterError or
// TextConversionError.
SqlParameter ParameterFromDelta(ParameterType type, const std::optional<SqlValue>& value);

// A value exactly as the text protocol fetched it (BIT as its bytes). nullopt is NULL.
// Throws ParameterError.
SqlParameter ParameterFromFetched(ParameterType type, const std::optional<std::string>& raw);

}  // namespace zem
