/*
 * Tests the binary call-frame codec. CallFrameWriter builds request frames, decode_call parses
 * them into a named call with typed arguments or a link to open, and encode_reply with
 * decode_reply round-trips replies. decode_call reports the frame's id through its out-parameter
 * even when it refuses the frame, so the tests check the id after failures as well. Only keys that
 * the named command lists are kept, and text that is not UTF-8 is replaced rather than refused.
 */
#include "lib/call_frame.h"

#include <gtest/gtest.h>

namespace lorvex {
namespace {

using Type = ArgumentValue::Type;

TEST(CallFrame, MembersOfEveryTypeArriveTyped) {
  const std::vector<std::uint8_t> key{0, 1, 255};
  // One member of each writer type, plus a key the command does not read, all in one frame.
  const std::string frame = CallFrameWriter(42, "write_received_chunk")
                                .member(MemberType::kText, "filename", "보고서.pdf")
                                .bytes("chunk", key)
                                .member(MemberType::kTrue, "isFirst")
                                .member(MemberType::kJson, "transferId", "null")
                                .member(MemberType::kText, "other", "never read")
                                .frame();
  std::optional<std::uint32_t> id;
  auto call = decode_call(frame, id);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(call->name, "write_received_chunk");
  EXPECT_EQ(call->args.form, CommandArguments::Form::kObject);
  EXPECT_EQ(call->args.find("filename")->text, "보고서.pdf");
  EXPECT_EQ(call->args.find("chunk")->bytes, key);
  EXPECT_EQ(call->args.find("isFirst")->type, Type::kBool);
  EXPECT_TRUE(call->args.find("isFirst")->boolean);
  EXPECT_EQ(call->args.find("transferId")->type, Type::kNull);
  EXPECT_EQ(call->args.find("other"), nullptr) << "a key the command does not list is not kept";

  // 4294967296 is 2^32, one past the largest 32-bit value, yet it decodes whole, so the frame
  // codec does not cap integers at 32 bits.
  auto enc = decode_call(CallFrameWriter(1, "encrypt_file_chunk").integer("chunkIndex", 4294967296u).frame(), id);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->args.find("chunkIndex")->number, 4294967296u);
  // Text that is not UTF-8 is mended like the page's encoder would, not refused.
  auto bad = decode_call(CallFrameWriter(2, "load_secure_data").member(MemberType::kText, "filename", "a\xff").frame(), id);
  ASSERT_TRUE(bad);
  // The invalid byte 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(bad->args.find("filename")->text, "a\xEF\xBF\xBD");
}

TEST(CallFrame, AFullChunkArrivesByteForByte) {
  std::vector<std::uint8_t> chunk(32768);
  // The fill varies every byte and wraps through all byte values. For example i = 2 gives 262,
  // which truncates to 6.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  const std::vector<std::uint8_t> key(32, 0xA5);
  const std::string frame =
      CallFrameWriter(9, "encrypt_file_chunk").bytes("key", key).bytes("chunk", chunk).integer("chunkIndex", 3).frame();
  std::optional<std::uint32_t> id;
  auto call = decode_call(frame, id);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->args.find("key")->bytes, key);
  EXPECT_EQ(call->args.find("chunk")->bytes, chunk);
  EXPECT_EQ(call->args.find("chunkIndex")->number, 3u);
}

TEST(CallFrame, RawBytesJsonTextAndLinks) {
  std::optional<std::uint32_t> id;
  // The writer's third argument picks the body form: 1 gives raw bytes with no members, and 2
  // gives a JSON body. A JSON array body decodes as kNotObject, while an object body yields
  // members.
  auto raw = decode_call(CallFrameWriter(3, "load_secure_data", 1).frame(), id);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->args.form, CommandArguments::Form::kRawBytes);
  auto json = decode_call(CallFrameWriter(4, "load_secure_data", 2).body(R"(["config.json"])").frame(), id);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->args.form, CommandArguments::Form::kNotObject);
  auto object = decode_call(CallFrameWriter(5, "load_secure_data", 2).body(R"({"filename":"a"})").frame(), id);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->args.find("filename")->text, "a");
  // A link frame written by hand: kind byte 2, four bytes that decode to id 9 (so the id is read
  // low byte first), and then the link text.
  auto link = decode_call(std::string("\x02\x09\x00\x00\x00", 5) + "file:///x", id);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, CallFrame::Kind::kOpenLink);
  EXPECT_EQ(link->link, "file:///x");
  EXPECT_EQ(id, 9u);
}

TEST(CallFrame, MalformedFramesAreRefusedWithTheirCallNamedWhenPossible) {
  const std::string good = CallFrameWriter(7, "save_secure_data").member(MemberType::kText, "data", "x").frame();
  // The "unknown kind" case replaces byte 0, and the "unknown form" case replaces byte 5, the byte
  // after the kind and the four id bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"cut inside a member", good.substr(0, good.size() - 1)},
      {"bytes after the last member", good + "z"},
      {"an unknown kind", "\x07" + good.substr(1)},
      {"an unknown form", good.substr(0, 5) + "\x09" + good.substr(6)},
      {"a boolean with a value", CallFrameWriter(7, "save_secure_data").member(MemberType::kTrue, "data", "1").frame()},
      {"an integer of 4 bytes", CallFrameWriter(7, "save_secure_data").member(MemberType::kInteger, "data", "1234").frame()},
      {"JSON that is not JSON", CallFrameWriter(7, "save_secure_data").member(MemberType::kJson, "data", "[1,").frame()},
      {"an unknown member type", CallFrameWriter(7, "save_secure_data").member(static_cast<MemberType>(9), "data").frame()},
      {"an unknown member type on a key the command ignores",
       CallFrameWriter(7, "save_secure_data").member(static_cast<MemberType>(200), "extra").frame()},
  };
  for (const auto& [what, frame] : cases) {
    std::optional<std::uint32_t> id;
    auto call = decode_call(frame, id);
    EXPECT_FALSE(call) << what;
    if (!call) {
      EXPECT_EQ(call.error().rfind("malformed call frame", 0), 0u) << what;
    }
    // Every refused frame still reports id 7, because the id is read before the rest of the frame
    // is checked.
    EXPECT_EQ(id, 7u) << what;
  }
  std::optional<std::uint32_t> id;
  // Two bytes cannot hold a kind byte plus a four-byte id, so the id stays empty.
  EXPECT_FALSE(decode_call(std::string("\x01\x02", 2), id));
  EXPECT_FALSE(id) << "too short to name its call";
}

TEST(CallFrame, RepliesCarryNullTextBytesOrTheErrorText) {
  CommandResult text;
  text.kind = CommandResult::Kind::kText;
  text.text = "/home/u/Downloads/a";
  CommandResult bytes;
  bytes.kind = CommandResult::Kind::kBytes;
  bytes.bytes = {0, 255};
  // Reply status codes: 0 for null with an empty payload, 1 for text, 2 for bytes, and 3 for error
  // text. Error text that is not UTF-8 is mended to U+FFFD, as in the last row.
  const std::pair<Result<CommandResult>, std::pair<int, std::string>> cases[] = {
      {CommandResult{}, {0, ""}},
      {text, {1, "/home/u/Downloads/a"}},
      {bytes, {2, std::string("\x00\xff", 2)}},
      {fail("File not found"), {3, "File not found"}},
      {fail("bad \xff"), {3, "bad \xEF\xBF\xBD"}},
  };
  for (const auto& [result, expected] : cases) {
    // 0xA1B2C3D4 has four different bytes, so any byte-order slip in encoding or decoding changes
    // the id.
    auto reply = decode_reply(encode_reply(0xA1B2C3D4u, result));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 0xA1B2C3D4u);
    EXPECT_EQ(reply->status, expected.first);
    EXPECT_EQ(reply->payload, expected.second);
  }
}

}  // namespace
}  // namespace lorvex
