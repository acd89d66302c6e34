// DataPacket: the bytes of one data packet in the XML data-packet form (UTF-8), either a result
// set (column metadata and rows) or a delta (changed rows with their RowState). The form is
// described in docs/packet-format.md.
#pragma once

#include <string>

namespace zem {

using DataPacket = std::string;

}  // namespace zem
