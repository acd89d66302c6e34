#include "remote/server_methods.h"

#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "query/request_gate.h"
#include "remote/code_page_874.h"
#include "remote/text_encryption.h"
#include "text/utf8.h"

namespace zem {

std::string TServerMethods1::EchoString(std::string Value) const { return Value; }

std::string TServerMethods1::ReverseString(std::string_view Value) const {
  // Reversing UTF-8 bytes or UTF-16 code units would split characters into invalid pieces; whole
  // characters are what the client's text is made of.
  std::vector<std::string_view> characters;
  characters.reserve(Value.size());
  for (size_t i = 0; i < Value.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(Value, i, code);
    characters.push_back(length == 0 ? std::string_view("\xEF\xBF\xBD") : Value.substr(i, length));
    i += length == 0 ? 1 : length;
  }
  std::string reversed;
  reversed.reserve(Value.size());
  for (auto c = characters.rbegin(); c != characters.rend(); ++c) reversed.append(*c);
  return reversed;
}

DataPacket TServerMethods1::Kelto_GetDataset(std::string_view sql) const {
  std::optional<DataPacket> packet = RequestDataSet(sql);
  // A command has run and produced no rows; failing now would tell the client it had not.
  DataPacket stream = packet ? std::move(*packet) : DataPacket();
  LogInfo(" TM Size : " + std::to_string(stream.size()));
  return stream;
}

std::int32_t TServerMethods1::Kelto_UpdateDelta(std::string_view Delta,
                                                std::string_view SQL) const {
  return RequestUpdateDelta(DataPacket(Delta), SQL);
}

std::string TServerMethods1::GetEncryptionText(std::string_view text) const {
  return EncryptText(CodePage874::Instance().Encode(text), EncryptionPassphrase());
}

}  // namespace zem
