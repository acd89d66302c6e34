// The server's side of the connection handshake: the answer to a client's first message and the
// compression filter that the session then uses. Thread-safe: no state.
//
// Checks, in this order, each ending the handshake with an error reply at the first failure:
//   1. the first message is a "connect" message of protocol kProtocolVersion;
//   2. each entry of "filters" names ZLibCompression (exactly) and each of its parameters is
//      accepted by the filter (FilterSetupError's refusal text, verbatim);
//   3. the credentials (DSAuthenticationManager1UserAuthenticate; kAuthenticationRejectedMessage).
//      A login_blocked caller (the failed-login limit) gets the same refusal without the check.
// The filter is always in use, whether or not the client lists it; listing it sets parameters.
// After an error reply the server closes the connection.
#pragma once

#include <cstdint>

#include "remote/authentication.h"
#include "remote/compression_filter.h"
#include "remote/envelope.h"

namespace zem {

struct HandshakeOutcome {
  bool accepted = false;
  // ConnectedMessage when accepted, else ErrorMessage without an id.
  Message reply;
  // The session's filter: with the client's parameters when accepted; with the defaults
  // otherwise (it still writes the error reply). Bounded by the frame limit either way.
  CompressionFilter filter;
  // The refusal was for wrong credentials (what the failed-login limit counts).
  bool credentials_refused = false;
};

HandshakeOutcome AnswerConnect(const Message& first, const AuthenticationSettings& settings,
                               std::uint32_t max_frame_bytes, bool login_blocked = false);

}  // namespace zem
