// Dispatch, argument extraction and result encoding for the five commands.
// Arguments are read with a streaming (SAX) pass over the JSON text: only the
// listed keys are kept, and byte arrays go straight into byte vectors, so a
// 32 KiB chunk never becomes 32 Ki JSON nodes.
#include "lib/command_handler.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "lib/utf8.h"

namespace lorvex {
namespace {

using json = nlohmann::json;

enum class Kind { kText, kBytes, kBool, kU32, kOptionalText };

struct ArgSpec {
  std::string_view key;
  Kind kind;
};

enum class Command { kSave, kLoad, kEncrypt, kDecrypt, kWrite };

struct CommandSpec {
  std::string_view name;
  Command command;
  std::array<ArgSpec, 5> args;
  std::size_t arg_count;
};

// `handle` is never read from the arguments: it comes from the calling window.
constexpr std::array<CommandSpec, 5> kCommands = {{
    {"save_secure_data", Command::kSave, {{{"filename", Kind::kText}, {"data", Kind::kText}}}, 2},
    {"load_secure_data", Command::kLoad, {{{"filename", Kind::kText}}}, 1},
    {"encrypt_file_chunk",
     Command::kEncrypt,
     {{{"key", Kind::kBytes}, {"chunk", Kind::kBytes}, {"chunkIndex", Kind::kU32}}},
     3},
    {"decrypt_file_chunk", Command::kDecrypt, {{{"key", Kind::kBytes}, {"encryptedChunk", Kind::kBytes}}}, 2},
    {"write_received_chunk",
     Command::kWrite,
     {{{"filename", Kind::kText},
       {"chunk", Kind::kBytes},
       {"isFirst", Kind::kBool},
       {"transferId", Kind::kOptionalText}}},
     4},
}};

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// What one listed member held, as far as the argument kinds care.
enum class Seen { kAbsent, kText, kBool, kUnsigned, kByteArray, kOther };

struct Slot {
  Seen seen = Seen::kAbsent;
  std::string text;
  bool boolean = false;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> bytes;
};

// SAX consumer: keeps the listed members of a top-level object. Values of
// other members are parsed (so the text is checked whole) but not kept.
class ArgumentReader {
 public:
  explicit ArgumentReader(const CommandSpec& spec) : spec_(spec) {}

  bool is_object() const { return is_object_; }
  Slot& slot(std::size_t i) { return slots_[i]; }

  bool null() { return scalar(Seen::kOther); }
  bool boolean(bool value) {
    if (Slot* s = member()) {
      s->seen = Seen::kBool;
      s->boolean = value;
    } else {
      spoil_bytes();
    }
    return true;
  }
  bool number_integer(json::number_integer_t) { return scalar(Seen::kOther); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (Slot* s = member()) {
      s->seen = Seen::kUnsigned;
      s->number = value;
    } else if (collecting_ && depth_ == 2) {
      if (value <= 255) {
        slots_[current_].bytes.push_back(static_cast<std::uint8_t>(value));
      } else {
        spoil_bytes();
      }
    }
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Seen::kOther); }
  bool string(json::string_t& value) {
    if (Slot* s = member()) {
      s->seen = Seen::kText;
      s->text = std::move(value);
    } else {
      spoil_bytes();
    }
    return true;
  }
  bool binary(json::binary_t&) { return scalar(Seen::kOther); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      is_object_ = true;
    } else if (Slot* s = member()) {
      s->seen = Seen::kOther;
    } else {
      spoil_bytes();
    }
    ++depth_;
    if (depth_ == 2) current_ = kNone;  // keys inside a member's object are not ours
    return true;
  }
  bool key(json::string_t& key) {
    if (depth_ == 1) {
      current_ = kNone;
      for (std::size_t i = 0; i < spec_.arg_count; ++i) {
        if (spec_.args[i].key == key) current_ = i;
      }
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (Slot* s = member()) {
      // A repeated key: the last value wins, as with a whole-document reader.
      s->seen = Seen::kByteArray;
      s->bytes.clear();
      collecting_ = true;
    } else {
      spoil_bytes();
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) collecting_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The slot whose value this event is, when it is a listed member's value.
  Slot* member() {
    if (depth_ == 1 && is_object_ && current_ != kNone) return &slots_[current_];
    return nullptr;
  }
  bool scalar(Seen seen) {
    if (Slot* s = member()) {
      s->seen = seen;
    } else {
      spoil_bytes();
    }
    return true;
  }
  // An element that is not a byte value makes the whole array no byte array.
  void spoil_bytes() {
    if (!collecting_ || depth_ != 2) return;
    slots_[current_].seen = Seen::kOther;
    slots_[current_].bytes = {};
    collecting_ = false;
  }

  const CommandSpec& spec_;
  std::array<Slot, 5> slots_{};
  std::size_t depth_ = 0;
  std::size_t current_ = kNone;
  bool is_object_ = false;
  bool collecting_ = false;
};

std::string refusal(const CommandSpec& spec, std::string_view key, std::string_view reason) {
  std::string text = "Refused call of ";
  text.append(spec.name).append(": argument `").append(key).append("` ").append(reason);
  return text;
}

std::string_view kind_reason(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return "must be a string";
    case Kind::kBytes:
      return "must be an array of integers from 0 to 255";
    case Kind::kBool:
      return "must be true or false";
    case Kind::kU32:
      return "must be an integer from 0 to 4294967295";
  }
  return "has the wrong type";
}

bool fits(const Slot& slot, Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return slot.seen == Seen::kText;
    case Kind::kBytes:
      return slot.seen == Seen::kByteArray;
    case Kind::kBool:
      return slot.seen == Seen::kBool;
    case Kind::kU32:
      return slot.seen == Seen::kUnsigned && slot.number <= 0xFFFFFFFFu;
  }
  return false;
}

std::string encode_text(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.resize(bytes.size() * 4 + 2);
  char* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = ',';
    unsigned v = bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

Result<std::string> declined(std::string_view name) {
  return fail("Unknown command: " + utf8_lossy(name));
}

Result<std::string> run(CommandSet& commands, AppHandle& handle, const CommandSpec& spec, ArgumentReader& args) {
  auto text = [&](std::size_t i) { return std::move(args.slot(i).text); };
  auto bytes = [&](std::size_t i) { return std::move(args.slot(i).bytes); };
  switch (spec.command) {
    case Command::kSave: {
      auto saved = commands.save_secure_data(handle, text(0), text(1));
      if (!saved) return fail(std::move(saved.error()));
      return std::string("null");
    }
    case Command::kLoad: {
      auto loaded = commands.load_secure_data(handle, text(0));
      if (!loaded) return fail(std::move(loaded.error()));
      return encode_text(*loaded);
    }
    case Command::kEncrypt: {
      auto sealed = commands.encrypt_file_chunk(handle, bytes(0), bytes(1), static_cast<std::uint32_t>(args.slot(2).number));
      if (!sealed) return fail(std::move(sealed.error()));
      return encode_bytes(*sealed);
    }
    case Command::kDecrypt: {
      auto opened = commands.decrypt_file_chunk(handle, bytes(0), bytes(1));
      if (!opened) return fail(std::move(opened.error()));
      return encode_bytes(*opened);
    }
    case Command::kWrite: {
      std::string transfer_id = args.slot(3).seen == Seen::kText ? text(3) : std::string();
      auto written = commands.write_received_chunk(handle, text(0), bytes(1), args.slot(2).boolean, std::move(transfer_id));
      if (!written) return fail(std::move(written.error()));
      return encode_text(*written);
    }
  }
  return fail("Unknown command");
}

class NativeCommands final : public CommandSet {
 public:
  Result<void> save_secure_data(AppHandle& handle, std::string filename, std::string data) override {
    return lorvex::save_secure_data(handle, filename, data);
  }
  Result<std::string> load_secure_data(AppHandle& handle, std::string filename) override {
    return lorvex::load_secure_data(handle, filename);
  }
  Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                       std::vector<std::uint8_t> chunk,
                                                       std::uint32_t chunk_index) override {
    return lorvex::encrypt_file_chunk(handle, key, chunk, chunk_index);
  }
  Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                       std::vector<std::uint8_t> encrypted_chunk) override {
    return lorvex::decrypt_file_chunk(handle, key, std::move(encrypted_chunk));
  }
  Result<std::string> write_received_chunk(AppHandle& handle, std::string filename, std::vector<std::uint8_t> chunk,
                                           bool is_first, std::string transfer_id) override {
    return lorvex::write_received_chunk(handle, filename, chunk, is_first, transfer_id);
  }
};

}  // namespace

bool is_native_command(std::string_view name) { return find_command(name) != nullptr; }

std::string json_string(std::string_view text) { return encode_text(std::string(text)); }

CommandSet& native_commands() {
  static NativeCommands commands;
  return commands;
}

Result<std::string> handle_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                   std::string_view args_json) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);

  ArgumentReader args(*spec);
  bool parsed = json::sax_parse(args_json.begin(), args_json.end(), &args);
  if (!parsed) return fail(refusal(*spec, spec->args[0].key, "is missing: the arguments are not valid JSON"));
  for (std::size_t i = 0; i < spec->arg_count; ++i) {
    const ArgSpec& arg = spec->args[i];
    const Slot& slot = args.slot(i);
    if (slot.seen == Seen::kAbsent) {
      if (arg.kind == Kind::kOptionalText) continue;
      return fail(refusal(*spec, arg.key, args.is_object() ? "is missing" : "is missing: the arguments are not an object"));
    }
    if (!fits(slot, arg.kind)) return fail(refusal(*spec, arg.key, kind_reason(arg.kind)));
  }
  return run(commands, handle, *spec, args);
}

Result<std::string> handle_command(CommandSet&, AppHandle&, std::string_view name, RawBytesArgs) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);
  return fail(refusal(*spec, spec->args[0].key, "is missing: the call passed raw bytes instead of named arguments"));
}

Result<std::string> handle_command(AppHandle& handle, std::string_view name, std::string_view args_json) {
  return handle_command(native_commands(), handle, name, args_json);
}

Result<std::string> handle_command(AppHandle& handle, std::string_view name, RawBytesArgs raw) {
  return handle_command(native_commands(), handle, name, raw);
}

}  // namespace lorvex
