/*
 * Decides the server's answer to a connection's first message and builds the filter the session
 * will use. Every refusal goes through Refuse, which pairs an ErrorMessage without an id with a
 * filter on default parameters, so the reply can still be written.
 */
#include "remote/handshake.h"

#include <string>

namespace zem {
namespace {

// The "type" text of each alternative of Message, in the variant's order.
constexpr const char* kTypeNames[] = {"connect", "connected", "call", "result", "error"};
// Keeps the name table the same length as Message's alternatives, so indexing it by first.index()
// stays in range.
static_assert(std::size(kTypeNames) == std::variant_size_v<Message>);

HandshakeOutcome Refuse(std::string message, std::uint32_t max_frame_bytes) {
  return {false, ErrorMessage{std::nullopt, std::move(message)},
          CompressionFilter(max_frame_bytes)};
}

}  // namespace

HandshakeOutcome AnswerConnect(const Message& first, const AuthenticationSettings& settings,
                               std::uint32_t max_frame_bytes, bool login_blocked) {
  const auto* connect = std::get_if<ConnectMessage>(&first);
  if (connect == nullptr) {
    return Refuse(std::string("The first message on a connection must be a \"connect\" message, "
                              "not a \"") +
                      kTypeNames[first.index()] + "\" message.",
                  max_frame_bytes);
  }
  if (connect->protocol != kProtocolVersion) {
    return Refuse("This gateway speaks protocol " + std::to_string(kProtocolVersion) +
                      ", but the client asked for protocol " + std::to_string(connect->protocol) +
                      "; use a client made for protocol " + std::to_string(kProtocolVersion) + ".",
                  max_frame_bytes);
  }
  CompressionFilter filter(max_frame_bytes);
  for (const FilterRequest& request : connect->filters) {
    if (request.id != kCompressionFilterId) {
      return Refuse("Filter " + request.id +
                        " is not available on this gateway; the only filter "
                        "is " +
                        std::string(kCompressionFilterId) + ".",
                    max_frame_bytes);
    }
    for (const auto& [name, value] : request.params) {
      try {
        filter.SetParameter(name, value);
      } catch (const FilterSetupError& refusal) {
        return Refuse(refusal.what(), max_frame_bytes);
      }
    }
  }
  // The block is looked at only after the protocol and filter checks pass, so a blocked client
  // with a bad filter parameter gets the filter's refusal instead.
  if (login_blocked) return Refuse(std::string(kAuthenticationRejectedMessage), max_frame_bytes);
  if (!DSAuthenticationManager1UserAuthenticate(settings, connect->DSAuthenticationUser,
                                                connect->DSAuthenticationPassword)) {
    // Only this refusal sets credentials_refused; a refusal for a block leaves it false, so the
    // caller does not count it as another failure.
    HandshakeOutcome refusal = Refuse(std::string(kAuthenticationRejectedMessage), max_frame_bytes);
    refusal.credentials_refused = true;
    return refusal;
  }
  // The accepted outcome carries the filter with the client's parameters applied.
  return {true, ConnectedMessage{}, filter};
}

}  // namespace zem
