/*
 * Checks the argument reader against nlohmann::json over a table of well-formed and broken texts.
 * For each text, the reader must reject exactly the texts the library rejects, and the type and
 * value of member "a" must match what the library parses. Rejections must give a reason that names
 * a byte position. Further tests cover a NUL inside the input and read_json_value on single
 * values, whose ok flag reports success or failure.
 */
#include "lib/json_arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex {
namespace {

using Type = ArgumentValue::Type;
using Form = CommandArguments::Form;
using json = nlohmann::json;

// What the reader gives for a member: absent, or the value's type.
enum class Seen { kAbsent, kText, kBool, kUnsigned, kByteArray, kOther };

// Maps the reader's result for "a" onto the shared Seen scale, so it can be compared with
// reference(); every type not listed falls to kOther.
Seen seen(const CommandArguments& args) {
  // find is called through a const_cast because it is only callable on a non-const
  // CommandArguments; the value is only read here.
  const ArgumentValue* v = const_cast<CommandArguments&>(args).find("a");
  if (!v) return Seen::kAbsent;
  switch (v->type) {
    case Type::kText: return Seen::kText;
    case Type::kBool: return Seen::kBool;
    case Type::kUnsigned: return Seen::kUnsigned;
    case Type::kBytes: return Seen::kByteArray;
    default: return Seen::kOther;
  }
}

// The reader must agree with a whole-document JSON reader on every text: which
// texts are JSON at all, and what the member "a" holds.
Seen reference(const json& doc) {
  // A text whose top level is not an object, or whose object lacks "a", counts as absent, as the
  // reader reports it.
  if (!doc.is_object() || !doc.contains("a")) return Seen::kAbsent;
  const json& v = doc["a"];
  if (v.is_string()) return Seen::kText;
  if (v.is_boolean()) return Seen::kBool;
  if (v.is_number_unsigned()) return Seen::kUnsigned;
  // nlohmann stores an integer too large for 64 bits as a float; 18446744073709551616 becomes
  // about 1.8447e19, which lands in this window, so it still counts as unsigned, matching the
  // reader.
  if (v.is_number_float() && v.get<double>() >= 1.8e19 && v.get<double>() < 1e20) return Seen::kUnsigned;  // digits beyond 64 bits
  if (v.is_array()) {
    for (const auto& e : v) {
      // Only an array whose every element is an unsigned integer from 0 to 255 counts as bytes, so
      // [256], [1.0], [-0] and nested arrays are kOther; an empty array has no element to fail and
      // counts as bytes.
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return Seen::kOther;
    }
    return Seen::kByteArray;
  }
  return Seen::kOther;
}

TEST(JsonArguments, AgreesWithAWholeDocumentReader) {
  const std::string texts[] = {
      R"({"a":"x"})", R"( { "a" : [ 1 , 2 ,3 ] } )", R"({"a":[]})", R"({"a":[0,255]})", R"({"a":[256]})",
      R"({"a":[01]})", R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[1 2]})", R"({"a":[1.0]})", R"({"a":[1e2]})",
      R"({"a":[-0]})", R"({"a":[1,[2]]})", R"({"a":[1,{"b":[3]}],"c":4})", R"({"a":[1,"x\"]"]})",
      R"({"a":[1,2.5e-3,null,true]})", R"({"a":[1,2.})", R"({"a":[1,2)", R"({"a":0})", R"({"a":-0})",
      R"({"a":18446744073709551615})", R"({"a":18446744073709551616})", R"({"a":1.5})", R"({"a":true})",
      R"({"a":null})", R"({"a":{}})", R"({"a":{"a":1}})", R"({"\u0061":"escaped key"})", R"({"a ":1})",
      R"({"b":{"a":"nested"}})", R"([{"a":1}])", R"("a")", "", " ", "{", "}", R"({"a":1,})", R"({"a":1}x)",
      R"({"a":1} )", R"({"a":1}{})", "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{\"a\":1}", R"({"a":"\ud83d\ude00"})",
      R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\x"})", "{\"a\":\"tab\there\"}", "{\"a\":\"\xFF\"}",
      "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"한국어\"}", R"({"a":tru})", R"({"a":nul})", R"({"a":[1,2],"a":"last"})",
      R"({"a":"first","a":[7]})", R"({"a":1e})", R"({"a":-})", R"({"a":.5})", R"({"a":+1})", "{\"a\":1\x00}",
      R"({"a":[[[[[[1]]]]]]})", R"({"b":1e480,"a":1})", R"({"b":-1e-400,"a":1})",
      R"({"a":[1,1e400]})", "{\"b\":1" + std::string(400, '0') + ",\"a\":1}", std::string(1000, '[') + std::string(1000, ']'),
  };
  const std::string_view keys[] = {"a"};
  for (const auto& text : texts) {
    CommandArguments args = read_json_arguments(text, keys);
    // With exceptions off, a text the library rejects comes back as a discarded value rather than
    // throwing.
    json doc = json::parse(text, nullptr, false);
    // A lone surrogate escape is the one text the reader takes and the library does not (it becomes U+FFFD).
    if (text.find("\\ud800\"") != std::string::npos || text.find("\\udc00\"") != std::string::npos) {
      EXPECT_EQ(args.form, Form::kObject) << text;
      EXPECT_EQ(args.find("a")->text, "\xEF\xBF\xBD") << text;
      continue;
    }
    // ASSERT stops the loop at the first text where the two readers disagree on acceptance, since
    // the later checks assume they agree.
    ASSERT_EQ(args.form != Form::kNotJson, !doc.is_discarded()) << text << " " << args.reason;
    if (args.form == Form::kNotJson) {
      EXPECT_NE(args.reason.find(" at byte "), std::string::npos) << args.reason;
      continue;
    }
    EXPECT_EQ(args.form == Form::kObject, doc.is_object()) << text;
    EXPECT_EQ(seen(args), reference(doc)) << text;
    const ArgumentValue* a = args.find("a");
    if (seen(args) == Seen::kText) {
      EXPECT_EQ(a->text, doc["a"].get<std::string>()) << text;
    }
    if (seen(args) == Seen::kByteArray) {
      EXPECT_EQ(a->bytes, doc["a"].get<std::vector<std::uint8_t>>()) << text;
    }
    // Guarded by is_number_unsigned so the 64-bit overflow case, which the library holds as a
    // float, is not compared by value.
    if (seen(args) == Seen::kUnsigned && doc["a"].is_number_unsigned()) {
      EXPECT_EQ(a->number, doc["a"].get<std::uint64_t>()) << text;
    }
  }
}

TEST(JsonArguments, TextAfterANulIsNotIgnored) {
  // Stricter than a reader that takes a NUL for the end of its input.
  const std::string_view keys[] = {"a"};
  // The length is given explicitly so the NUL and anything after it stay in the string; a plain
  // literal would end at the NUL.
  for (std::string text : {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0{}", 10)}) {
    EXPECT_EQ(read_json_arguments(text, keys).form, Form::kNotJson);
  }
}

TEST(JsonArguments, SingleValuesAsTheCallFramesCarryThem) {
  const std::pair<const char*, Type> cases[] = {
      {"null", Type::kNull}, {"-1", Type::kOtherNumber}, {"2.5", Type::kOtherNumber}, {"[1,2]", Type::kBytes},
      {"[1,\"x\"]", Type::kArray}, {"[[1]]", Type::kArray}, {"{\"a\":[1]}", Type::kObject}, {"\"s\"", Type::kText},
      {"7", Type::kUnsigned}, {"false", Type::kBool},
  };
  for (const auto& [text, type] : cases) {
    // ok starts false so that a true afterwards shows read_json_value set it.
    bool ok = false;
    ArgumentValue v = read_json_value(text, ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(v.type, type) << text;
  }
  // Starts true for the opposite reason: a false proves the truncated array was reported as a
  // failure.
  bool ok = true;
  read_json_value("[1,", ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace lorvex
