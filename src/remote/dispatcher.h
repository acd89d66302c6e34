// Dispatching a client's call to TServerMethods1: the class and method are named by text, the
// arguments are checked for their number and MessagePack types before the method runs, and the
// outcome becomes the reply that the session writes.
//
// Thread: DispatchCall may run on any number of connection threads at once (TServerMethods1 has
// no state; the database methods serialise themselves on GlobalQueryLock). It may block while
// another connection's statement holds that lock, and only its own caller waits.
//
// Failure: DispatchCall never throws for anything a client sends or a method fails with; every
// such failure becomes a CallReply with an error text (a RequestError's text is the database's,
// passed on unchanged). It throws only std::bad_alloc.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "packet/data_packet.h"
#include "remote/envelope.h"
#include "remote/server_methods.h"

namespace zem {

// The answer to one call, in the form the session writes it.
struct CallReply {
  std::uint64_t id = 0;
  // Set when the call failed: the error reply's message.
  std::optional<std::string> error;
  // Kelto_GetDataset's result: the data packet, written as binary behind
  // EncodeBinaryResultPrefix so that it is never copied into a MessagePack value.
  std::optional<DataPacket> packet;
  // Every other result value (text or integer).
  nlohmann::json value;
};

CallReply DispatchCall(const TServerMethods1& methods, CallMessage call);

}  // namespace zem
