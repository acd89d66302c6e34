// The fixed answers of request_gate_stub.cpp, for the envelope harness's checks.
#pragma once

#include <string_view>

namespace zem {

inline constexpr std::string_view kStubPacket =
    "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"n\" fieldtype=\"i4\"/></FIELDS><PARAMS/></METADATA><ROWDATA>"
    "<ROW n=\"1\"/></ROWDATA></DATAPACKET>";

}  // namespace zem
