// Packs the rows of a MySQL result into a DataPacket while they arrive from the server.
#pragma once

#include <mysql.h>

#include <cstddef>

#include "packet/data_packet.h"

namespace zem {

// Writes the metadata of result and then every row it still has, one row at a time, straight
// into packet (replacing its content); no row is kept anywhere else. Works on unbuffered
// (mysql_use_result) and buffered results alike. Returns the number of rows written.
// Throws DatabaseError when the server ends the rows with an error; the caller frees result.
std::size_t PackResultRows(MYSQL* link, MYSQL_RES* result, DataPacket& packet);

}  // namespace zem
