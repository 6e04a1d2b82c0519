#pragma once
// The page's binary call frames and the host's reply frames: byte arguments and
// byte results travel as raw bytes, with a small header naming the call, its
// members and their lengths. All integers are little-endian.
//
// Call:   u8 kind (1 command call, 2 open a link) | u32 call id | ...
//   kind 1: u8 form (0 members, 1 raw bytes, 2 JSON text) | u16 name length | name
//     form 0: u16 member count, then per member:
//             u8 type | u16 key length | key | u32 value length | value
//             types: 0 text (UTF-8), 1 bytes, 2 false, 3 true, 4 integer (u64),
//                    5 any other value as JSON text
//     form 2: the rest of the frame is the JSON text of the whole argument value
//   kind 2: the rest of the frame is the link's address
// Reply:  u32 call id | u8 status (0 null, 1 text, 2 bytes, 3 error text) | payload
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_arguments.h"
#include "lib/result.h"

namespace lorvex {

struct CallFrame {
  enum class Kind : std::uint8_t { kCommand = 1, kOpenLink = 2 };
  Kind kind = Kind::kCommand;
  std::uint32_t id = 0;
  std::string name;  // kCommand
  CommandArguments args;
  std::string link;  // kOpenLink
};

enum class MemberType : std::uint8_t { kText = 0, kBytes = 1, kFalse = 2, kTrue = 3, kInteger = 4, kJson = 5 };

// The error says what is malformed; `id` is set whenever the frame is long
// enough to carry one, so the reply can still name the call.
Result<CallFrame> decode_call(std::string_view frame, std::optional<std::uint32_t>& id);

std::string encode_reply(std::uint32_t id, const Result<CommandResult>& result);

// The page's side of the format, for tests and benchmarks that call as the page does.
class CallFrameWriter {
 public:
  CallFrameWriter(std::uint32_t id, std::string_view name, std::uint8_t form = 0);
  CallFrameWriter& member(MemberType type, std::string_view key, std::string_view value = {});
  CallFrameWriter& bytes(std::string_view key, const std::vector<std::uint8_t>& value);
  CallFrameWriter& integer(std::string_view key, std::uint64_t value);
  CallFrameWriter& body(std::string_view rest);  // form 1 and 2: what follows the name
  std::string frame() const;

 private:
  std::string head_;
  std::string members_;
  std::uint16_t count_ = 0;
  std::uint8_t form_;
};

struct Reply {
  std::uint32_t id = 0;
  std::uint8_t status = 0;
  std::string payload;
};
std::optional<Reply> decode_reply(std::string_view frame);

}  // namespace lorvex
