/*
 * Decodes the page's binary call frames into CallFrame values and encodes the host's reply frames.
 * CallFrameWriter and decode_reply do the reverse, for callers that act as the page. A Cursor
 * walks each frame and bounds-checks every little-endian field, so a short frame gives a failure
 * instead of a read past the end. decode_call keeps only the member keys that command_keys lists
 * for the named command and turns each kept value into an ArgumentValue through member_value. Form
 * 2 frames go whole to read_json_arguments. A reply is the call id, then a status byte, then the
 * payload.
 */
#include "lib/call_frame.h"

#include <algorithm>
#include <cstring>

#include "lib/command_handler.h"
#include "lib/json_arguments.h"
#include "lib/utf8.h"

namespace lorvex {
namespace {

// Holds a view, not a copy: the frame's bytes must outlive the cursor and every view that take or
// rest hands out.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool u8(std::uint8_t& v) {
    if (s_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(s_[pos_++]);
    return true;
  }
  template <class T>
  bool le(T& v) {
    if (s_.size() - pos_ < sizeof(T)) return false;
    v = 0;
    // Byte i is shifted 8*i bits, so the bytes 01 02 read into a u16 give 0x0201, which is 513.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<std::uint8_t>(s_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    // pos_ never passes s_.size(), so size minus pos is the count of bytes left and cannot wrap.
    // Comparing this way also avoids computing pos_ + n, which could overflow for a huge n.
    if (s_.size() - pos_ < n) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Takes every remaining byte and moves to the end, so at_end holds afterwards.
  std::string_view rest() {
    std::string_view r = s_.substr(pos_);
    pos_ = s_.size();
    return r;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

template <class T>
void put_le(std::string& out, T v) {
  // Writes the lowest byte first, so the id 0x01020304 goes out as 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Text from the page is UTF-8 from its encoder; anything else is mended, not refused.
std::string text_of(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

// Each malformed case breaks out of the switch to the one shared failure below.
Result<ArgumentValue> member_value(std::uint8_t type, std::string_view value) {
  switch (static_cast<MemberType>(type)) {
    case MemberType::kText:
      return ArgumentValue::of_text(text_of(value));
    case MemberType::kBytes: {
      // Copied as bytes of the vector's own type, so the copy is one block move, not a loop over chars.
      const auto* first = reinterpret_cast<const std::uint8_t*>(value.data());
      return ArgumentValue::of_bytes(std::vector<std::uint8_t>(first, first + value.size()));
    }
    case MemberType::kFalse:
    case MemberType::kTrue:
      // A boolean is carried by its type alone, so any value bytes make the member malformed.
      if (!value.empty()) break;
      return ArgumentValue::of_bool(static_cast<MemberType>(type) == MemberType::kTrue);
    case MemberType::kInteger: {
      if (value.size() != 8) break;
      std::uint64_t n = 0;
      // The length was just checked to be 8, so this read cannot fail and its result is not looked
      // at.
      Cursor(value).le(n);
      return ArgumentValue::of_unsigned(n);
    }
    case MemberType::kJson: {
      bool ok = false;
      ArgumentValue v = read_json_value(value, ok);
      if (!ok) break;
      return v;
    }
  }
  // Reached by a break from a malformed case, or by a type past kJson. decode_call refuses such a
  // type before calling this.
  return fail("malformed call frame: a member value of type " + std::to_string(type) + " cannot be read");
}

}  // namespace

// id is cleared first, so the caller sees no id when the frame is under 5 bytes. It is set as soon
// as the header is read, so every later failure can still be answered under the call's id.
Result<CallFrame> decode_call(std::string_view frame, std::optional<std::uint32_t>& id) {
  Cursor in(frame);
  CallFrame call;
  std::uint8_t kind = 0;
  id.reset();
  if (!in.u8(kind) || !in.le(call.id)) return fail("malformed call frame: too short");
  id = call.id;
  if (kind == static_cast<std::uint8_t>(CallFrame::Kind::kOpenLink)) {
    call.kind = CallFrame::Kind::kOpenLink;
    // A link takes all the bytes after the header, so this kind has no trailing-bytes check.
    call.link = text_of(in.rest());
    return call;
  }
  if (kind != static_cast<std::uint8_t>(CallFrame::Kind::kCommand)) return fail("malformed call frame: unknown kind");
  std::uint8_t form = 0;
  std::uint16_t name_length = 0;
  std::string_view name;
  if (!in.u8(form) || !in.le(name_length) || !in.take(name_length, name)) return fail("malformed call frame: no name");
  call.name = std::string(name);
  switch (form) {
    case 0: {
      std::uint16_t count = 0;
      if (!in.le(count)) return fail("malformed call frame: no member count");
      // Only the command's own keys are kept; the others are never looked at.
      const auto keys = command_keys(call.name);
      for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint16_t key_length = 0;
        std::uint32_t value_length = 0;
        std::string_view key, value;
        if (!in.u8(type) || !in.le(key_length) || !in.take(key_length, key) || !in.le(value_length) ||
            !in.take(value_length, value))
          return fail("malformed call frame: member " + std::to_string(i) + " runs past the end");
        // A type outside the format makes the frame malformed, whether or not its key is kept.
        if (type > static_cast<std::uint8_t>(MemberType::kJson))
          return fail("malformed call frame: member " + std::to_string(i) + " has unknown type " + std::to_string(type));
        const auto listed = std::find(keys.begin(), keys.end(), key);
        // A skipped member has still been length-checked, so a frame whose unlisted member runs
        // past the end is still refused.
        if (listed == keys.end()) continue;
        auto v = member_value(type, value);
        if (!v) return fail(std::move(v.error()));
        // set replaces an earlier value, so a key that repeats keeps its last value. The stored
        // key is the table's own string.
        call.args.set(*listed, std::move(*v));
      }
      if (!in.at_end()) return fail("malformed call frame: bytes after the last member");
      return call;
    }
    case 1:
      // Any bytes after the name are ignored. run refuses this form with a message that names the
      // first argument.
      call.args.form = CommandArguments::Form::kRawBytes;
      return call;
    case 2:
      call.args = read_json_arguments(in.rest(), command_keys(call.name));
      return call;
    default:
      return fail("malformed call frame: unknown argument form");
  }
}

// The reserve is 4 bytes of id plus 1 status byte plus the payload.
std::string encode_reply(std::uint32_t id, const Result<CommandResult>& result) {
  std::string out;
  const std::size_t payload = !result ? result.error().size()
                              : result->kind == CommandResult::Kind::kText ? result->text.size()
                                                                           : result->bytes.size();
  out.reserve(5 + payload);
  put_le(out, id);
  if (!result) {
    out.push_back(3);
    // The error text is mended to UTF-8 in the same way as text results.
    out += text_of(result.error());
    return out;
  }
  switch (result->kind) {
    case CommandResult::Kind::kNone:
      out.push_back(0);
      break;
    case CommandResult::Kind::kText:
      out.push_back(1);
      out += text_of(result->text);
      break;
    case CommandResult::Kind::kBytes:
      out.push_back(2);
      out.append(reinterpret_cast<const char*>(result->bytes.data()), result->bytes.size());
      break;
  }
  return out;
}

// The header is complete at once. The member count is known only when frame() is called, so it is
// added there.
CallFrameWriter::CallFrameWriter(std::uint32_t id, std::string_view name, std::uint8_t form) : form_(form) {
  head_.push_back(static_cast<char>(CallFrame::Kind::kCommand));
  put_le(head_, id);
  head_.push_back(static_cast<char>(form));
  put_le(head_, static_cast<std::uint16_t>(name.size()));
  head_.append(name);
}

CallFrameWriter& CallFrameWriter::member(MemberType type, std::string_view key, std::string_view value) {
  members_.push_back(static_cast<char>(type));
  put_le(members_, static_cast<std::uint16_t>(key.size()));
  members_.append(key);
  put_le(members_, static_cast<std::uint32_t>(value.size()));
  members_.append(value);
  ++count_;
  return *this;
}

CallFrameWriter& CallFrameWriter::bytes(std::string_view key, const std::vector<std::uint8_t>& value) {
  return member(MemberType::kBytes, key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

CallFrameWriter& CallFrameWriter::integer(std::string_view key, std::uint64_t value) {
  std::string le;
  put_le(le, value);
  return member(MemberType::kInteger, key, le);
}

CallFrameWriter& CallFrameWriter::body(std::string_view rest) {
  // Replaces any members added before, so a form 1 or 2 frame carries only this body.
  members_.assign(rest);
  return *this;
}

std::string CallFrameWriter::frame() const {
  std::string out = head_;
  // Only form 0 carries a member count, as decode_call expects.
  if (form_ == 0) put_le(out, count_);
  return out + members_;
}

std::optional<Reply> decode_reply(std::string_view frame) {
  Cursor in(frame);
  Reply reply;
  // Fewer than 5 bytes means no reply. Any bytes after the status are the payload, even none at
  // all.
  if (!in.le(reply.id) || !in.u8(reply.status)) return std::nullopt;
  reply.payload = std::string(in.rest());
  return reply;
}

}  // namespace lorvex
