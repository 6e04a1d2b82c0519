#pragma once
// A strict, single-pass reader of a command's argument object (RFC 8259 JSON,
// UTF-8 checked inside strings, a leading byte-order mark skipped). It keeps
// only the members it is asked for, summarised by what the argument kinds need,
// and reads byte arrays straight into bytes: a 32 KiB chunk is one pass over
// its digits with no value tree in between. Any nesting depth, no recursion.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex {

struct JsonMember {
  enum class Seen { kAbsent, kText, kBool, kUnsigned, kByteArray, kOther };
  Seen seen = Seen::kAbsent;
  std::string text;                 // kText
  bool boolean = false;             // kBool
  std::uint64_t number = 0;         // kUnsigned: written with digits alone, fits 64 bits
  std::vector<std::uint8_t> bytes;  // kByteArray: every element such a number <= 255
};

struct JsonArguments {
  bool valid = false;      // the text is one well-formed JSON value
  bool is_object = false;  // ... and that value is an object
};

// Fills members[i] for the member named keys[i] (exact bytes after unescaping;
// a repeated key: the last one wins).
JsonArguments read_json_arguments(std::string_view text, std::span<const std::string_view> keys,
                                  std::span<JsonMember> members);

}  // namespace lorvex
