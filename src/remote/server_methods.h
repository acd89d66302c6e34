// TServerMethods1: the server methods that mobile clients call over the network.
//
// The server publishes these five methods by name, in this order, with these parameter names
// (letter case included: `sql` in Kelto_GetDataset, `SQL` in Kelto_UpdateDelta):
//
//   EchoString(Value: text) -> text
//   ReverseString(Value: text) -> text
//   Kelto_GetDataset(sql: text) -> byte stream
//   Kelto_UpdateDelta(Delta: byte stream, SQL: text) -> 32-bit signed integer
//   GetEncryptionText(text: text) -> text
//
// Texts are UTF-8. A byte stream is a DataPacket (std::string of bytes) read or written whole,
// from its first byte: a returned stream starts at position 0, and a Delta is read from byte 0
// whatever a transport's stream position was.
//
// Thread: the methods may be called from any number of connection threads at once. The object
// has no state, so any instance may serve any call. Kelto_GetDataset and Kelto_UpdateDelta go
// through the request gate (query/request_gate.h), which runs them one at a time; the others run
// fully in parallel.
//
// Failure: a method fails only by throwing, and catches nothing. The database's failures arrive
// as RequestError whose what() is the database's error text, which the client receives
// unchanged. EchoString, ReverseString and GetEncryptionText never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packet/data_packet.h"

namespace zem {

class TServerMethods1 {
 public:
  // Returns Value unchanged.
  std::string EchoString(std::string Value) const;

  // Returns Value with its characters (Unicode code points) in reverse order. A character outside
  // the basic multilingual plane stays one character, so the result is always valid UTF-8;
  // combining marks, being characters of their own, end up before the letter they followed
  // ("ที่" reverses to "่ีท"). A byte of Value that starts no well-formed UTF-8 character counts
  // as one character U+FFFD.
  std::string ReverseString(std::string_view Value) const;

  // Runs one statement through RequestDataSet and returns the rows' data packet, logging
  // " TM Size : " and its size in bytes. A command yields no rows: its stream is empty (size 0,
  // also logged), as the command has run. Throws what RequestDataSet throws, logging nothing.
  DataPacket Kelto_GetDataset(std::string_view sql) const;

  // Applies the client's delta packet (all of Delta, from byte 0) to the rows that SQL selects
  // through RequestUpdateDelta; returns the number of delta rows that failed to apply (0 when
  // all were applied). Throws what RequestUpdateDelta throws.
  std::int32_t Kelto_UpdateDelta(std::string_view Delta, std::string_view SQL) const;

  // The encrypted form of text (text_encryption.h) under EncryptionPassphrase(): text is
  // converted to code page 874, a character the code page lacks becoming "?", and the result is
  // 64 + 2n upper-case hex digits for its n bytes.
  std::string GetEncryptionText(std::string_view text) const;
};

}  // namespace zem
