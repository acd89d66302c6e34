/*
 * Maps a call, named by class and method text, onto TServerMethods1 through a static table that
 * pairs each method's name with its parameter list and a lambda that calls it and stores the
 * result in the reply. DispatchCall checks the class, then finds the method in the table.
 * TakeArguments then checks the argument count and MessagePack types and takes the arguments out
 * as strings, after which the lambda runs. Each refusal, and each exception other than
 * std::bad_alloc, becomes the reply's error text. Only a data packet result goes to
 * CallReply::packet; every other result goes to value.
 */
#include "remote/dispatcher.h"

#include <array>
#include <exception>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zem {
namespace {

using json = nlohmann::json;

// kText accepts only a MessagePack string and kBytes only MessagePack binary; either way the
// method receives the argument as a std::string.
enum class ArgType { kText, kBytes };

struct Parameter {
  const char* name;
  ArgType type;
};

// An argument taken out of its MessagePack value, after the type check.
using Arguments = std::vector<std::string>;

struct Method {
  const char* name;
  std::vector<Parameter> parameters;
  // run gets the arguments already checked and in the order of parameters, and writes its result
  // into the reply's value or packet.
  std::function<void(const TServerMethods1&, Arguments&, CallReply&)> run;
};

// The table is built once on first use as a function-local static and never changed, so the
// pointer that DispatchCall keeps into it stays valid for the whole call.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {"EchoString",
       {{"Value", ArgType::kText}},
       [](const TServerMethods1& m, Arguments& a, CallReply& r) {
         r.value = m.EchoString(std::move(a[0]));
       }},
      {"ReverseString",
       {{"Value", ArgType::kText}},
       [](const TServerMethods1& m, Arguments& a, CallReply& r) {
         r.value = m.ReverseString(a[0]);
       }},
      {"Kelto_GetDataset",
       {{"sql", ArgType::kText}},
       [](const TServerMethods1& m, Arguments& a, CallReply& r) {
         // This lambda alone fills packet, which the session writes as binary behind a prefix
         // rather than as a MessagePack value.
         r.packet = m.Kelto_GetDataset(a[0]);
       }},
      {"Kelto_UpdateDelta",
       {{"Delta", ArgType::kBytes}, {"SQL", ArgType::kText}},
       [](const TServerMethods1& m, Arguments& a, CallReply& r) {
         // a[0] is the Delta bytes and a[1] the SQL text, in the order the table declares the
         // parameters.
         r.value = m.Kelto_UpdateDelta(a[0], a[1]);
       }},
      {"GetEncryptionText",
       {{"text", ArgType::kText}},
       [](const TServerMethods1& m, Arguments& a, CallReply& r) {
         r.value = m.GetEncryptionText(a[0]);
       }},
  };
  return methods;
}

// Joins the names in table order with commas and a final " and ", e.g. "EchoString, ReverseString,
// Kelto_GetDataset, Kelto_UpdateDelta and GetEncryptionText".
std::string MethodList() {
  const auto& methods = Methods();
  std::string list;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) list += i + 1 == methods.size() ? " and " : ", ";
    list += methods[i].name;
  }
  return list;
}

const char* TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "nil";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a float";
    case json::value_t::string:
      return "a text (str)";
    case json::value_t::binary:
      return "a byte stream (bin)";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "a map";
    default:
      return "an unknown value";
  }
}

// For Kelto_UpdateDelta this gives "TServerMethods1.Kelto_UpdateDelta(Delta, SQL)", the form used
// in argument and failure messages.
std::string Signature(const Method& method) {
  std::string text = std::string(kServerMethodsClass) + "." + method.name + "(";
  for (std::size_t i = 0; i < method.parameters.size(); ++i) {
    if (i > 0) text += ", ";
    text += method.parameters[i].name;
  }
  return text + ")";
}

// Checks and takes out the arguments, or returns the error text.
std::optional<std::string> TakeArguments(const Method& method, std::vector<json>& args,
                                         Arguments& out) {
  const std::size_t expected = method.parameters.size();
  // The count is checked before any type: two arguments to EchoString give
  // "TServerMethods1.EchoString(Value) takes 1 argument, but the call passed 2."
  if (args.size() != expected) {
    return Signature(method) + " takes " + std::to_string(expected) +
           (expected == 1 ? " argument" : " arguments") + ", but the call passed " +
           std::to_string(args.size()) + ".";
  }
  for (std::size_t i = 0; i < expected; ++i) {
    const Parameter& parameter = method.parameters[i];
    json& arg = args[i];
    // A text is moved out of the call's argument rather than copied, while a byte stream is copied
    // once into a string. The first argument of a wrong type ends the check, numbered from 1 in
    // its message.
    if (parameter.type == ArgType::kText && arg.is_string()) {
      out.push_back(std::move(arg.get_ref<std::string&>()));
    } else if (parameter.type == ArgType::kBytes && arg.is_binary()) {
      const auto& bytes = arg.get_binary();
      out.emplace_back(bytes.begin(), bytes.end());
    } else {
      return "Argument " + std::to_string(i + 1) + " (" + parameter.name + ") of " +
             Signature(method) + " must be " +
             (parameter.type == ArgType::kText ? "a text (str)" : "a byte stream (bin)") +
             ", but the call passed " + TypeName(arg) + ".";
    }
  }
  return std::nullopt;
}

}  // namespace

CallReply DispatchCall(const TServerMethods1& methods, CallMessage call) {
  CallReply reply;
  reply.id = call.id;
  if (call.class_name != kServerMethodsClass) {
    reply.error = "Class \"" + call.class_name +
                  "\" is not published by this gateway; the only class is " +
                  std::string(kServerMethodsClass) + ".";
    return reply;
  }
  const Method* method = nullptr;
  // The comparison is exact and case-sensitive; the table's names are distinct, so at most one
  // candidate matches.
  for (const Method& candidate : Methods()) {
    if (call.method == candidate.name) method = &candidate;
  }
  if (method == nullptr) {
    reply.error = "Method \"" + call.method + "\" is not a method of " +
                  std::string(kServerMethodsClass) + "; its methods are " + MethodList() + ".";
    return reply;
  }
  Arguments arguments;
  if (auto refusal = TakeArguments(*method, call.args, arguments)) {
    reply.error = std::move(*refusal);
    return reply;
  }
  try {
    method->run(methods, arguments, reply);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    // A RequestError's text is the database's own; it reaches the client unchanged.
    reply.error = failure.what();
  } catch (...) {
    // Anything thrown that is not a std::exception carries no text, so the reply names the method
    // instead.
    reply.error = "The method " + Signature(*method) + " failed for an unknown reason.";
  }
  return reply;
}

}  // namespace zem
