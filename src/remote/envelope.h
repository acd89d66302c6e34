// The message envelope: the payload of every block is one MessagePack map with a "type" text.
// Texts are MessagePack strings (UTF-8), byte streams MessagePack binary, integers integers.
//
//   client: {"type":"connect","protocol":1,
//            "filters":[{"id":"ZLibCompression","params":{"CompressMoreThan":"1024"}}],
//            "properties":{"DSAuthenticationUser":"zem","DSAuthenticationPassword":"..."}}
//   server: {"type":"connected"}  or  {"type":"error","message":"..."}
//   client: {"type":"call","id":7,"class":"TServerMethods1","method":"EchoString","args":["hi"]}
//   server: {"type":"result","id":7,"value":"hi"}  or  {"type":"error","id":7,"message":"..."}
//
// Every field shown is required; fields not named here are ignored, so later versions can add
// some. docs/protocol.md describes the protocol for client writers. Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zem {

inline constexpr std::int64_t kProtocolVersion = 1;
// The one class whose methods clients call.
inline constexpr std::string_view kServerMethodsClass = "TServerMethods1";

// Limits of a decoded message, far above what any message of the protocol needs; they keep a
// small hostile payload from costing deep recursion or millions of objects.
inline constexpr std::size_t kMaxMessageNesting = 32;
inline constexpr std::size_t kMaxMessageValues = 65536;

// A payload that is not a message of this protocol. The message says what is wrong in words a
// client can show. call_id() is the call's id when the payload was a call (or a result or error)
// whose id could be read: the server then answers that call with an error reply and goes on.
class EnvelopeError : public std::runtime_error {
 public:
  explicit EnvelopeError(const std::string& message,
                         std::optional<std::uint64_t> call_id = std::nullopt)
      : std::runtime_error(message), call_id_(call_id) {}
  std::optional<std::uint64_t> call_id() const { return call_id_; }

 private:
  std::optional<std::uint64_t> call_id_;
};

// One entry of "filters": a filter id and its parameters (text values). The parameters arrive as
// a MessagePack map, so their order carries no meaning; they are kept in the order of their
// names' bytes.
struct FilterRequest {
  std::string id;
  std::vector<std::pair<std::string, std::string>> params;
};

struct ConnectMessage {
  std::int64_t protocol = kProtocolVersion;
  std::vector<FilterRequest> filters;
  // The two connection properties the server reads; other properties are ignored.
  std::string DSAuthenticationUser;
  std::string DSAuthenticationPassword;
};

struct ConnectedMessage {};

struct CallMessage {
  std::uint64_t id = 0;
  std::string class_name;  // "class"
  std::string method;
  std::vector<nlohmann::json> args;  // in the method's declared order
};

struct ResultMessage {
  std::uint64_t id = 0;
  nlohmann::json value;
};

struct ErrorMessage {
  std::optional<std::uint64_t> id;  // absent when the error answers no call (a refused connect)
  std::string message;
};

using Message =
    std::variant<ConnectMessage, ConnectedMessage, CallMessage, ResultMessage, ErrorMessage>;

// Reads one payload. Throws EnvelopeError when it is not exactly one MessagePack value (garbage,
// cut short, bytes after the value), not a map, has an unknown "type", lacks a field or has one
// of the wrong MessagePack type, holds a text that is not well-formed UTF-8 or a MessagePack
// extension value, or exceeds kMaxMessageNesting or kMaxMessageValues. Never crashes on any
// input.
Message DecodeMessage(std::string_view payload);

// The MessagePack payload of a message (map keys in byte order).
std::string EncodeMessage(const Message& message);

// The first bytes of the payload {"type":"result","id":id,"value":<byte_count bytes as binary>},
// up to and including the binary's header (0xC6 and a 4-byte big-endian length); the payload
// is these bytes followed directly by the byte_count bytes themselves. A large data packet is
// thus sent without being copied into a MessagePack value first. The payload decodes exactly as
// EncodeMessage(ResultMessage{id, BinaryValue(bytes)}) does. Throws std::length_error when
// byte_count does not fit 32 bits.
std::string EncodeBinaryResultPrefix(std::uint64_t id, std::size_t byte_count);

// The reverse of EncodeBinaryResultPrefix, for the receiving side of a large byte stream: when
// payload is exactly such a prefix followed by its byte_count bytes, the bytes are moved to the
// front of payload, which is cut to them and returned with the call id; nothing is copied into a
// second buffer and no MessagePack value is built. Any other payload, also one that decodes to an
// equal result in another MessagePack form, gives nothing and is left unchanged: DecodeMessage
// reads it. What this returns is what DecodeMessage would give as ResultMessage{id, bytes}.
struct BinaryResult {
  std::uint64_t id = 0;
  std::string bytes;
};
std::optional<BinaryResult> TakeBinaryResult(std::string& payload);

// A MessagePack binary value holding bytes (an argument or result that is a byte stream).
nlohmann::json BinaryValue(std::string_view bytes);

}  // namespace zem
