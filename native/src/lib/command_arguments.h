#pragma once
// The typed form of a command call: the arguments as values of the kinds the
// handler checks, and the result as none, text or bytes. The JSON entry and the
// page's binary call frames both arrive in this form.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex {

// One argument value. Every value of the page's arguments falls into one type;
// the handler accepts or refuses it by the argument's kind.
struct ArgumentValue {
  enum class Type {
    kText,         // a string (UTF-8)
    kBytes,        // an array of integers 0 to 255, or a byte buffer
    kBool,         // true or false
    kUnsigned,     // an integer written with digits alone (saturated at 2^64 - 1)
    kNull,         // null
    kOtherNumber,  // a number with a minus sign, a fraction part or an exponent
    kArray,        // an array that is not all integers 0 to 255
    kObject,       // an object
  };
  Type type = Type::kNull;
  std::string text;                 // kText
  std::vector<std::uint8_t> bytes;  // kBytes
  bool boolean = false;             // kBool
  std::uint64_t number = 0;         // kUnsigned

  static ArgumentValue of_text(std::string text) {
    ArgumentValue v;
    v.type = Type::kText;
    v.text = std::move(text);
    return v;
  }
  static ArgumentValue of_bytes(std::vector<std::uint8_t> bytes) {
    ArgumentValue v;
    v.type = Type::kBytes;
    v.bytes = std::move(bytes);
    return v;
  }
  static ArgumentValue of_bool(bool b) {
    ArgumentValue v;
    v.type = Type::kBool;
    v.boolean = b;
    return v;
  }
  static ArgumentValue of_unsigned(std::uint64_t n) {
    ArgumentValue v;
    v.type = Type::kUnsigned;
    v.number = n;
    return v;
  }
  static ArgumentValue of(Type type) {
    ArgumentValue v;
    v.type = type;
    return v;
  }
};

// The arguments of one call: normally an object's members by key.
struct CommandArguments {
  enum class Form {
    kObject,     // members by key
    kNotObject,  // a value other than an object (an array, a string, null, ...)
    kRawBytes,   // the page passed a byte buffer in place of the object
    kNotJson,    // a text that is not JSON; `reason` says what is wrong
  };
  Form form = Form::kObject;
  std::string reason;
  std::vector<std::pair<std::string, ArgumentValue>> members;

  // A repeated key replaces the earlier value.
  void set(std::string_view key, ArgumentValue value) {
    for (auto& member : members) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
    members.emplace_back(std::string(key), std::move(value));
  }
  ArgumentValue* find(std::string_view key) {
    for (auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
};

struct CommandResult {
  enum class Kind { kNone, kText, kBytes };
  Kind kind = Kind::kNone;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

}  // namespace lorvex
