// Harness for the message envelope and the dispatch of calls: the payload of a block, as a client
// could send it, through DecodeMessage and, for a call, DispatchCall up to the request gate (the
// stub in request_gate_stub.cpp answers for the database).
//
// Properties:
// - DecodeMessage either gives a message or throws EnvelopeError, nothing else;
// - a message that decodes encodes to a payload that decodes to the same message, and encoding
//   that gives the same bytes again (the encoding is a fixed point after one round);
// - TakeBinaryResult takes a payload only when DecodeMessage reads it as the same result, and
//   leaves any other payload unchanged;
// - a call's reply carries the call's id; EchoString returns its argument, ReverseString twice
//   gives the argument back, GetEncryptionText gives 64 + 2n upper-case hex digits,
//   Kelto_GetDataset and Kelto_UpdateDelta return what the request gate gave or its error text
//   unchanged; a wrong class, method or argument list gets an error reply;
// - the reply, encoded as the session writes it, decodes to the same id and value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "logging/log.h"
#include "query/request_gate.h"
#include "remote/code_page_874.h"
#include "remote/dispatcher.h"
#include "remote/envelope.h"
#include "remote/server_methods.h"
#include "request_gate_stub.h"

namespace zem {
namespace {

using fuzz::Check;
using fuzz::Fail;

Message Decoded(std::string_view payload, std::string_view what) {
  try {
    return DecodeMessage(payload);
  } catch (const EnvelopeError& error) {
    Fail(std::string(what) + " did not decode: " + error.what());
  }
}

void CheckRoundTrip(const Message& message) {
  const std::string encoded = EncodeMessage(message);
  const Message again = Decoded(encoded, "an encoded message");
  Check(again.index() == message.index(), "a message decoded again as another type");
  Check(EncodeMessage(again) == encoded, "a message re-encoded to other bytes");
  if (const auto* call = std::get_if<CallMessage>(&message)) {
    const auto& other = std::get<CallMessage>(again);
    Check(other.id == call->id && other.class_name == call->class_name &&
              other.method == call->method && other.args.size() == call->args.size(),
          "a call decoded again with another id, class, method or argument count");
  } else if (const auto* connect = std::get_if<ConnectMessage>(&message)) {
    const auto& other = std::get<ConnectMessage>(again);
    Check(other.protocol == connect->protocol &&
              other.DSAuthenticationUser == connect->DSAuthenticationUser &&
              other.DSAuthenticationPassword == connect->DSAuthenticationPassword &&
              other.filters.size() == connect->filters.size(),
          "a connect decoded again with other fields");
    for (std::size_t i = 0; i < connect->filters.size(); ++i) {
      Check(other.filters[i].id == connect->filters[i].id &&
                other.filters[i].params == connect->filters[i].params,
            "a connect's filters decoded again differently");
    }
  } else if (const auto* result = std::get_if<ResultMessage>(&message)) {
    Check(std::get<ResultMessage>(again).id == result->id,
          "a result decoded again with another id");
  } else if (const auto* error = std::get_if<ErrorMessage>(&message)) {
    const auto& other = std::get<ErrorMessage>(again);
    Check(other.id == error->id && other.message == error->message,
          "an error decoded again with another id or message");
  }
}

// The text a RequestError carries: what() is a C string, so a text ends at its first NUL byte. No
// database error text holds one; the stub's texts come from the client's SQL and may.
std::string ErrorTextOf(const std::string& text) { return RequestError(text).what(); }

bool IsUpperHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What the dispatcher must have answered, for the calls whose answer is known from the call.
void CheckReply(const TServerMethods1& methods, const CallMessage& call, const CallReply& reply) {
  Check(reply.id == call.id, "a reply carries another id than its call");
  Check(!(reply.error && reply.packet), "a reply is both an error and a packet");
  if (call.class_name != kServerMethodsClass) {
    Check(reply.error.has_value(), "a call to an unknown class was not refused");
    return;
  }
  const bool one_text = call.args.size() == 1 && call.args[0].is_string();
  const std::string text = one_text ? call.args[0].get<std::string>() : std::string();
  if (call.method == "EchoString" && one_text) {
    Check(!reply.error && reply.value == text, "EchoString did not return its argument");
  } else if (call.method == "ReverseString" && one_text) {
    Check(!reply.error && reply.value.is_string(), "ReverseString gave no text");
    Check(methods.ReverseString(reply.value.get<std::string>()) == text,
          "ReverseString twice did not give the text back");
  } else if (call.method == "GetEncryptionText" && one_text) {
    Check(!reply.error && reply.value.is_string(), "GetEncryptionText gave no text");
    const auto& hex = reply.value.get_ref<const std::string&>();
    Check(hex.size() == 64 + 2 * CodePage874::Instance().Encode(text).size() && IsUpperHex(hex),
          "GetEncryptionText's result is not 64 + 2n upper-case hex digits");
  } else if (call.method == "Kelto_GetDataset" && one_text) {
    if (text.starts_with("fail")) {
      Check(reply.error == ErrorTextOf(text),
            "the request gate's error text did not reach the client as it is");
    } else {
      Check(!reply.error && reply.packet, "Kelto_GetDataset gave no packet");
      Check(*reply.packet == (text.starts_with("command") ? "" : kStubPacket),
            "Kelto_GetDataset's packet is not the request gate's");
    }
  } else if (call.method == "Kelto_UpdateDelta" && call.args.size() == 2 &&
             call.args[0].is_binary() && call.args[1].is_string()) {
    const std::string sql = call.args[1].get<std::string>();
    if (sql.starts_with("fail")) {
      Check(reply.error == ErrorTextOf(sql),
            "the request gate's error text did not reach the client as it is");
    } else {
      Check(!reply.error && reply.value == call.args[0].get_binary().size() % 1000,
            "Kelto_UpdateDelta's result is not the request gate's");
    }
  } else {
    Check(reply.error.has_value(), "a call with an unknown method or wrong arguments was run");
  }
}

// The reply as the session writes it, read back as the client reads it.
void CheckReplyReadsBack(const CallReply& reply) {
  if (reply.error) {
    const Message back =
        Decoded(EncodeMessage(ErrorMessage{reply.id, *reply.error}), "an error reply");
    const auto* error = std::get_if<ErrorMessage>(&back);
    Check(error && error->id == reply.id && error->message == *reply.error,
          "an error reply did not read back as itself");
  } else if (reply.packet) {
    std::string payload = EncodeBinaryResultPrefix(reply.id, reply.packet->size()) + *reply.packet;
    const Message back = Decoded(payload, "a binary result");
    const auto* result = std::get_if<ResultMessage>(&back);
    Check(result && result->id == reply.id && result->value == BinaryValue(*reply.packet),
          "a binary result did not decode as the result of its packet");
    const auto taken = TakeBinaryResult(payload);
    Check(taken && taken->id == reply.id && taken->bytes == *reply.packet,
          "TakeBinaryResult did not take a binary result back");
  } else {
    const Message back =
        Decoded(EncodeMessage(ResultMessage{reply.id, reply.value}), "a result reply");
    const auto* result = std::get_if<ResultMessage>(&back);
    Check(result && result->id == reply.id && result->value == reply.value,
          "a result reply did not read back as itself");
  }
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server methods log; without a sink the lines would go to the remote log.
  zem::RegisterLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  std::string taken_payload(payload);
  if (const auto taken = TakeBinaryResult(taken_payload)) {
    const Message message = Decoded(payload, "a payload TakeBinaryResult took");
    const auto* result = std::get_if<ResultMessage>(&message);
    fuzz::Check(result && result->id == taken->id && result->value == BinaryValue(taken->bytes),
                "TakeBinaryResult and DecodeMessage read a payload differently");
  } else {
    fuzz::Check(taken_payload == payload, "TakeBinaryResult changed a payload it did not take");
  }

  Message message;
  try {
    message = DecodeMessage(payload);
  } catch (const EnvelopeError&) {
    return 0;
  }
  CheckRoundTrip(message);
  if (auto* call = std::get_if<CallMessage>(&message)) {
    const TServerMethods1 methods;
    const CallReply reply = DispatchCall(methods, *call);
    CheckReply(methods, *call, reply);
    CheckReplyReadsBack(reply);
  }
  return 0;
}
