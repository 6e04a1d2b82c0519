#include "lib/json_arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex {
namespace {

using Seen = JsonMember::Seen;
using json = nlohmann::json;

// The reader must agree with a whole-document JSON reader on every text: which
// texts are JSON at all, and what the member "a" holds.
Seen reference(const json& doc) {
  if (!doc.is_object() || !doc.contains("a")) return Seen::kAbsent;
  const json& v = doc["a"];
  if (v.is_string()) return Seen::kText;
  if (v.is_boolean()) return Seen::kBool;
  if (v.is_number_unsigned()) return Seen::kUnsigned;
  if (v.is_array()) {
    for (const auto& e : v) {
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
    JsonMember member;
    JsonArguments shape = read_json_arguments(text, keys, std::span(&member, 1));
    json doc = json::parse(text, nullptr, false);
    ASSERT_EQ(shape.valid, !doc.is_discarded()) << text;
    if (!shape.valid) continue;
    EXPECT_EQ(shape.is_object, doc.is_object()) << text;
    EXPECT_EQ(member.seen, reference(doc)) << text;
    if (member.seen == Seen::kText) {
      EXPECT_EQ(member.text, doc["a"].get<std::string>()) << text;
    }
    if (member.seen == Seen::kByteArray) {
      EXPECT_EQ(member.bytes, doc["a"].get<std::vector<std::uint8_t>>()) << text;
    }
    if (member.seen == Seen::kUnsigned) {
      EXPECT_EQ(member.number, doc["a"].get<std::uint64_t>()) << text;
    }
  }
}

TEST(JsonArguments, TextAfterANulIsNotIgnored) {
  // Stricter than a reader that takes a NUL for the end of its input.
  const std::string_view keys[] = {"a"};
  JsonMember member;
  for (std::string text : {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0{}", 10)}) {
    EXPECT_FALSE(read_json_arguments(text, keys, std::span(&member, 1)).valid);
  }
}

}  // namespace
}  // namespace lorvex
