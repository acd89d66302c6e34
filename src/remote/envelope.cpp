/*
 * Turns MessagePack payloads into the protocol's message structs and back. DecodeMessage parses
 * through BoundedBuilder, which builds the value tree while counting values and open containers
 * and refusing ill-formed UTF-8 and extension values. The root map's "type" then picks a Read
 * function, which pulls fields out through FieldReader; its failures throw EnvelopeError, carrying
 * the call id once that id is read. Encoding builds a map per message with ToJson and writes it
 * with Pack. EncodeBinaryResultPrefix and TakeBinaryResult write and recognise one fixed layout of
 * a binary result, so large byte streams bypass the tree.
 */
#include "remote/envelope.h"

#include <limits>

#include "text/utf8.h"

namespace zem {
namespace {

using nlohmann::json;

// Builds the decoded value through nlohmann's SAX interface rather than json::from_msgpack, so
// that nesting and the number of values are bounded before memory or stack is spent: the
// library's own reader recurses once per level, and a payload of 0x91 bytes nests millions deep.
class BoundedBuilder : public nlohmann::json_sax<json> {
 public:
  // root is filled in place as events arrive; DecodeMessage reads it after sax_parse returns.
  explicit BoundedBuilder(json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  // Each string is checked for well-formed UTF-8 before it is stored, so no text placed in the
  // tree is ill-formed.
  bool string(string_t& value) override { return CheckText(value) && Add(std::move(value)); }
  bool binary(binary_t& value) override {
    // A binary value with a subtype came from a MessagePack extension rather than plain binary,
    // and is refused.
    if (value.has_subtype()) {
      return Fail("The message holds a MessagePack extension value (type " +
                  std::to_string(value.subtype()) +
                  "), which this protocol does not use; send byte streams as binary.");
    }
    // The bytes are moved into the new value instead of being copied a second time.
    return Add(json::binary(std::move(static_cast<std::vector<std::uint8_t>&>(value))));
  }
  bool start_object(std::size_t) override { return Open(json::object()); }
  // The key is held until the next value arrives; Place then stores that value under it in the map
  // being filled.
  bool key(string_t& value) override {
    if (!CheckText(value)) return false;
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  // Called on syntax errors such as a cut-short payload. The library's bracketed prefix is removed
  // so the client sees only the description.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string detail = ex.what();
    // "[json.exception.parse_error.110] parse error at byte 3: ..." -> "parse error at byte 3: ..."
    if (const auto end = detail.find("] "); detail.starts_with("[") && end != std::string::npos) {
      detail.erase(0, end + 2);
    }
    return Fail("The message is not one valid MessagePack value (" + detail + ").");
  }

 private:
  // Only the first failure is kept; returning false makes sax_parse stop.
  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool CheckText(const std::string& text) {
    if (const std::size_t at = FindInvalidUtf8(text); at != std::string::npos) {
      return Fail("The message holds a text that is not well-formed UTF-8 (byte " +
                  std::to_string(at) + " of the text); texts are sent as UTF-8.");
    }
    return true;
  }

  // Places value in the container being filled (or as the root) and returns where it is.
  json* Place(json&& value) {
    // Every value counts, containers included: a map holding two strings counts 3. The value past
    // kMaxMessageValues fails before it is stored.
    if (++values_ > kMaxMessageValues) {
      Fail("The message holds more than " + std::to_string(kMaxMessageValues) +
           " values; no message of this protocol needs that many.");
      return nullptr;
    }
    // With no container open, the value is the whole message.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    // In a map the value goes under the key read last. A repeated key overwrites the earlier
    // value, but both still count toward the limit.
    json& slot = container[key_];
    slot = std::move(value);
    return &slot;
  }

  bool Add(json&& value) { return Place(std::move(value)) != nullptr; }

  bool Open(json&& container) {
    // stack_ holds the open containers, so the outer map opens at depth 0 and up to
    // kMaxMessageNesting containers may be open at once. The next one is refused before it is
    // placed.
    if (stack_.size() >= kMaxMessageNesting) {
      return Fail("The message nests maps and arrays more than " +
                  std::to_string(kMaxMessageNesting) +
                  " levels deep; no message of this protocol needs that many.");
    }
    json* placed = Place(std::move(container));
    if (placed == nullptr) return false;
    // Pointers into a parent stay valid: only the innermost container grows while it is open.
    stack_.push_back(placed);
    return true;
  }

  // Each end event follows the push made by its matching start, so the innermost open container is
  // the one removed.
  bool Close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::size_t values_ = 0;
  std::string error_;
};

// MessagePack's names for the kinds of value, for messages.
std::string KindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "nil";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
      // A signed value may be negative, and is named apart so that a refused id reads "must be a
      // non-negative integer, not a negative integer".
      return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a float";
    case json::value_t::string:
      return "a string";
    case json::value_t::binary:
      return "binary";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "a map";
    default:
      return "an unknown value";
  }
}

// Reads the fields of one map of a message; `where` names that map in every complaint
// ("the \"call\" message", "\"properties\" of the \"connect\" message"). Values are moved
// out, so a large byte stream is not copied again.
class FieldReader {
 public:
  FieldReader(json& map, std::string where) : map_(map), where_(std::move(where)) {}

  // Once set, every later complaint of this reader carries the id, so the server can answer that
  // call with an error reply.
  void set_call_id(std::optional<std::uint64_t> id) { call_id_ = id; }

  bool Has(const char* name) const { return map_.contains(name); }

  // Fail never returns, so *it is reached only when the field exists.
  json& Field(const std::string& name) const {
    const auto it = map_.find(name);
    if (it == map_.end()) Fail("Field \"" + name + "\" is missing from " + where_ + ".");
    return *it;
  }

  std::string Text(const std::string& name) const {
    json& value = Field(name);
    if (!value.is_string()) Fail(Wrong(name, "a string", value));
    // The string is moved out of the tree, leaving an empty one behind, so each field is meant to
    // be read once.
    return std::move(value.get_ref<std::string&>());
  }

  // A non-negative id may arrive as either integer kind, depending on the sender's encoding; -1 is
  // refused.
  std::uint64_t Id(const std::string& name) const {
    const json& value = Field(name);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    Fail(Wrong(name, "a non-negative integer", value));
  }

  std::int64_t Integer(const std::string& name) const {
    const json& value = Field(name);
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // An unsigned value above the int64_t maximum, such as 9223372036854775808, is refused rather
    // than wrapped to a negative number.
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > std::uint64_t{kLargest}) {
        Fail("Field \"" + name + "\" of " + where_ + " must be at most " +
             std::to_string(kLargest) + ".");
      }
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    Fail(Wrong(name, "an integer", value));
  }

  json& Map(const std::string& name) const {
    json& value = Field(name);
    if (!value.is_object()) Fail(Wrong(name, "a map", value));
    return value;
  }

  json::array_t& Array(const std::string& name) const {
    json& value = Field(name);
    if (!value.is_array()) Fail(Wrong(name, "an array", value));
    return value.get_ref<json::array_t&>();
  }

  [[noreturn]] void Fail(const std::string& message) const {
    throw EnvelopeError(message, call_id_);
  }

 private:
  std::string Wrong(const std::string& name, const char* expected, const json& value) const {
    return "Field \"" + name + "\" of " + where_ + " must be " + expected + ", not " +
           KindOf(value) + ".";
  }

  json& map_;
  std::string where_;
  std::optional<std::uint64_t> call_id_;
};

ConnectMessage ReadConnect(const FieldReader& fields) {
  ConnectMessage connect;
  connect.protocol = fields.Integer("protocol");
  // Filters keep the array's order; each entry must itself be a map before its fields are read.
  for (json& filter : fields.Array("filters")) {
    if (!filter.is_object()) {
      fields.Fail(
          "Each entry of \"filters\" of the \"connect\" message must be a map with "
          "\"id\" and \"params\", not " +
          KindOf(filter) + ".");
    }
    const FieldReader entry(filter, "an entry of \"filters\" of the \"connect\" message");
    FilterRequest request;
    request.id = entry.Text("id");
    json& params = entry.Map("params");
    const FieldReader param_reader(
        params, "\"params\" of filter \"" + request.id + "\" of the \"connect\" message");
    // Params are visited in the map's key order and each value must be a string. The lookup goes
    // through param_reader, so a wrong type names the filter.
    for (const auto& entry_of_params : params.get_ref<json::object_t&>()) {
      const std::string& name = entry_of_params.first;
      request.params.emplace_back(name, param_reader.Text(name));
    }
    connect.filters.push_back(std::move(request));
  }
  // Properties are read after the filters, so a message wrong in both places reports the filters
  // first.
  const FieldReader properties(fields.Map("properties"),
                               "\"properties\" of the \"connect\" message");
  connect.DSAuthenticationUser = properties.Text("DSAuthenticationUser");
  connect.DSAuthenticationPassword = properties.Text("DSAuthenticationPassword");
  return connect;
}

CallMessage ReadCall(FieldReader& fields) {
  CallMessage call;
  call.id = fields.Id("id");
  // The id is read and attached first, so a missing or wrong class, method or args still answers
  // this call.
  fields.set_call_id(call.id);
  call.class_name = fields.Text("class");
  call.method = fields.Text("method");
  // The whole argument array is moved out, so byte streams inside it are not copied.
  call.args = std::move(fields.Array("args"));
  return call;
}

ResultMessage ReadResult(FieldReader& fields) {
  ResultMessage result;
  result.id = fields.Id("id");
  fields.set_call_id(result.id);
  result.value = std::move(fields.Field("value"));
  return result;
}

ErrorMessage ReadError(FieldReader& fields) {
  ErrorMessage error;
  // The id is optional here; when present it is read by the same rules as a call's.
  if (fields.Has("id")) {
    error.id = fields.Id("id");
    fields.set_call_id(error.id);
  }
  error.message = fields.Text("message");
  return error;
}

std::string Pack(const json& value) {
  std::string out;
  // nlohmann's default objects keep keys sorted, so maps are written with keys in byte order, the
  // order EncodeBinaryResultPrefix repeats.
  json::to_msgpack(value, nlohmann::detail::output_adapter<char>(out));
  return out;
}

json ToJson(const ConnectMessage& connect) {
  json filters = json::array();
  for (const FilterRequest& filter : connect.filters) {
    json params = json::object();
    for (const auto& [name, value] : filter.params) params[name] = value;
    filters.push_back({{"id", filter.id}, {"params", std::move(params)}});
  }
  return {{"type", "connect"},
          {"protocol", connect.protocol},
          {"filters", std::move(filters)},
          {"properties",
           {{"DSAuthenticationUser", connect.DSAuthenticationUser},
            {"DSAuthenticationPassword", connect.DSAuthenticationPassword}}}};
}

json ToJson(const ConnectedMessage&) { return {{"type", "connected"}}; }

json ToJson(const CallMessage& call) {
  return {{"type", "call"},
          {"id", call.id},
          {"class", call.class_name},
          {"method", call.method},
          {"args", json(call.args)}};
}

json ToJson(const ResultMessage& result) {
  return {{"type", "result"}, {"id", result.id}, {"value", result.value}};
}

json ToJson(const ErrorMessage& error) {
  json map = {{"type", "error"}, {"message", error.message}};
  // The id is written only when present, matching ReadError.
  if (error.id) map["id"] = *error.id;
  return map;
}

}  // namespace

Message DecodeMessage(std::string_view payload) {
  json root;
  BoundedBuilder builder(root);
  // With strict set, bytes after the value make the parse fail; a false from the builder also
  // stops it, leaving the builder's reason.
  const bool ok = json::sax_parse(payload.begin(), payload.end(), &builder,
                                  json::input_format_t::msgpack, /*strict=*/true);
  if (!ok) {
    // A failure for which the builder recorded no reason gets this general text.
    throw EnvelopeError(builder.error().empty() ? "The message cannot be read as MessagePack."
                                                : builder.error());
  }
  if (!root.is_object()) {
    throw EnvelopeError("A message must be a MessagePack map with a \"type\" field, not " +
                        KindOf(root) + ".");
  }
  const auto type = root.find("type");
  if (type == root.end() || !type->is_string()) {
    throw EnvelopeError(
        "A message must have a \"type\" field that is a string (connect, connected, call, result "
        "or error).");
  }
  const std::string name = type->get<std::string>();
  // The reader's place name is taken from the type, e.g. "the \"call\" message".
  FieldReader fields(root, "the \"" + name + "\" message");
  if (name == "connect") return ReadConnect(fields);
  if (name == "connected") return ConnectedMessage{};
  if (name == "call") return ReadCall(fields);
  if (name == "result") return ReadResult(fields);
  if (name == "error") return ReadError(fields);
  throw EnvelopeError("The message type \"" + name +
                      "\" is unknown; the types are connect, connected, call, result and error.");
}

std::string EncodeMessage(const Message& message) {
  // Each alternative of the variant picks its own ToJson overload.
  return std::visit([](const auto& m) { return Pack(ToJson(m)); }, message);
}

std::string EncodeBinaryResultPrefix(std::uint64_t id, std::size_t byte_count) {
  // The length is refused before any byte is written, since the binary header below holds only 32
  // bits.
  if (byte_count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("A binary result of " + std::to_string(byte_count) +
                            " bytes does not fit MessagePack's 32-bit length.");
  }
  // The keys in byte order, as EncodeMessage writes them: "id", "type", "value".
  std::string prefix = "\x83";
  prefix += "\xa2id";
  // The id goes through Pack, so it takes the same shortest integer form that EncodeMessage would
  // give it.
  prefix += Pack(json(id));
  prefix += "\xa4type\xa6result";
  prefix += "\xa5value";
  // The binary header takes the 4-byte length form whatever the size, written big-endian: 300
  // bytes give 0x00 0x00 0x01 0x2C.
  const auto n = static_cast<std::uint32_t>(byte_count);
  prefix += '\xc6';
  prefix += static_cast<char>(n >> 24);
  prefix += static_cast<char>(n >> 16);
  prefix += static_cast<char>(n >> 8);
  prefix += static_cast<char>(n);
  return prefix;
}

std::optional<BinaryResult> TakeBinaryResult(std::string& payload) {
  const std::string_view view = payload;
  constexpr std::string_view kStart = "\x83\xa2id";
  constexpr std::string_view kMiddle = "\xa4type\xa6result\xa5value\xc6";
  // Only the exact layout written by EncodeBinaryResultPrefix is recognised; every other form
  // returns nothing and leaves payload untouched.
  if (!view.starts_with(kStart)) return std::nullopt;
  std::size_t at = kStart.size();
  // The id in any of MessagePack's non-negative integer forms (Pack picks the shortest).
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(view[i]); };
  // The id's first byte must be present before it is read.
  if (at >= view.size()) return std::nullopt;
  std::size_t id_bytes = 0;
  std::uint64_t id = 0;
  // The marker gives the count of big-endian id bytes that follow (1, 2, 4 or 8), while a byte up
  // to 0x7f is the id itself. Id 7 is one byte; id 300 is the 2-byte marker then 0x01 0x2C, giving
  // (1 << 8) | 0x2C = 300.
  switch (byte(at)) {
    case 0xcc:
      id_bytes = 1;
      break;
    case 0xcd:
      id_bytes = 2;
      break;
    case 0xce:
      id_bytes = 4;
      break;
    case 0xcf:
      id_bytes = 8;
      break;
    default:
      if (byte(at) > 0x7f) return std::nullopt;  // not a positive fixint
      id = byte(at);
  }
  ++at;
  // The id bytes must all be inside the payload before they are read.
  if (view.size() - at < id_bytes) return std::nullopt;
  for (std::size_t i = 0; i < id_bytes; ++i) id = (id << 8) | byte(at + i);
  at += id_bytes;
  if (view.substr(at, kMiddle.size()) != kMiddle) return std::nullopt;
  at += kMiddle.size();
  // The four length bytes are read big-endian, the same way the prefix writes them.
  if (view.size() - at < 4) return std::nullopt;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < 4; ++i) count = (count << 8) | byte(at + i);
  at += 4;
  // A payload with 10 data bytes needs a count of exactly 10 after the header.
  if (view.size() - at != count) return std::nullopt;  // cut short, or something follows
  // Only the data bytes remain, and the same buffer is handed back by move.
  payload.erase(0, at);  // moves the bytes within the buffer it already has
  return BinaryResult{id, std::move(payload)};
}

// The bytes are copied into the vector that nlohmann's binary value holds.
json BinaryValue(std::string_view bytes) {
  return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace zem
