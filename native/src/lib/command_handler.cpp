// Dispatch, argument checks and result encoding for the five commands. Both
// entries come through run_command, so a call gives the same refusal text, at
// the same first refused argument, whichever form its arguments came in.
#include "lib/command_handler.h"

#include <array>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "lib/commands.h"
#include "lib/error_texts.h"
#include "lib/json_arguments.h"
#include "lib/utf8.h"

namespace lorvex {
namespace {

using json = nlohmann::json;

// kOptionalText differs from kText only in run, where a missing key is skipped instead of refused.
enum class Kind { kText, kBytes, kBool, kU32, kOptionalText };

struct ArgSpec {
  std::string_view key;
  Kind kind;
};

enum class Command { kSave, kLoad, kEncrypt, kDecrypt, kWrite };

// args has room for five; only the first arg_count are read.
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

// A linear search over five entries. An unknown name gives null, which each entry turns into an
// "Unknown command" failure.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Built at compile time, so command_keys can hand out spans into static storage. decode_call
// stores views from these spans as argument keys.
struct KeyTable {
  std::array<std::array<std::string_view, 5>, 5> keys;
  constexpr KeyTable() : keys{} {
    for (std::size_t c = 0; c < kCommands.size(); ++c) {
      for (std::size_t i = 0; i < kCommands[c].arg_count; ++i) keys[c][i] = kCommands[c].args[i].key;
    }
  }
};
constexpr KeyTable kKeys;

// For example: Refused call of load_secure_data: argument `filename` is missing.
std::string refusal(const CommandSpec& spec, std::string_view key, std::string_view reason) {
  std::string text = "Refused call of ";
  text.append(spec.name).append(": argument `").append(key).append("` ").append(reason);
  return text;
}

std::string_view kind_wanted(Kind kind) {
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

std::string_view value_found(const ArgumentValue& value) {
  using Type = ArgumentValue::Type;
  switch (value.type) {
    case Type::kText: return "a string";
    case Type::kBytes: return "an array of bytes";
    case Type::kBool: return "a boolean";
    // An unsigned value above 2^32 - 1 is reported as "a larger integer", which matches the range
    // that fits accepts for kU32.
    case Type::kUnsigned: return value.number > 0xFFFFFFFFu ? "a larger integer" : "an integer";
    case Type::kNull: return "null";
    case Type::kOtherNumber: return "a number with a minus sign, a fraction part or an exponent";
    case Type::kArray: return "an array holding a value other than an integer from 0 to 255";
    case Type::kObject: return "an object";
  }
  return "another value";
}

bool fits(const ArgumentValue& value, Kind kind) {
  using Type = ArgumentValue::Type;
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return value.type == Type::kText;
    case Kind::kBytes:
      return value.type == Type::kBytes;
    case Kind::kBool:
      return value.type == Type::kBool;
    case Kind::kU32:
      return value.type == Type::kUnsigned && value.number <= 0xFFFFFFFFu;
  }
  return false;
}

// The replace handler turns invalid UTF-8 into replacement characters, so dumping never throws for
// bad text.
std::string encode_text(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// "0," to "255,", four characters each (padded), with their lengths.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  constexpr ByteTexts() : text{}, length{} {
    for (unsigned v = 0; v < 256; ++v) {
      char digits[3];
      unsigned n = 0;
      // For 42 the digits are '4' and '2', so the text is "42," with length 3 and a zero in the
      // fourth place.
      if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
      digits[n++] = static_cast<char>('0' + v % 10);
      for (unsigned i = 0; i < n; ++i) text[v][i] = digits[i];
      text[v][n] = ',';
      length[v] = static_cast<std::uint8_t>(n + 1);
    }
  }
};
constexpr ByteTexts kByteTexts;

std::string encode_bytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return "[]";
  // Room for the widest form plus four bytes of slack for the fixed-size copies.
  std::string out(bytes.size() * 4 + 6, '\0');
  char* p = out.data();
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.length[b];
  }
  p[-1] = ']';  // replaces the last comma
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

// The name is mended to UTF-8, so the error text is valid even when the name is not.
unexpected<std::string> declined(std::string_view name) { return fail("Unknown command: " + utf8_lossy(name)); }

CommandResult none() { return {}; }
CommandResult text_result(std::string text) {
  CommandResult r;
  r.kind = CommandResult::Kind::kText;
  r.text = std::move(text);
  return r;
}
CommandResult bytes_result(std::vector<std::uint8_t> bytes) {
  CommandResult r;
  r.kind = CommandResult::Kind::kBytes;
  r.bytes = std::move(bytes);
  return r;
}

// Every argument taken and checked, in the table's order; the first refusal stops the call.
Result<CommandResult> run(CommandSet& commands, AppHandle& handle, const CommandSpec& spec, CommandArguments& args) {
  using Form = CommandArguments::Form;
  // When the arguments are not an object, the refusal names the first argument, so the message has
  // the same shape as a missing-argument refusal.
  const std::string_view first = spec.args[0].key;
  switch (args.form) {
    case Form::kRawBytes:
      return fail(refusal(spec, first, "is missing: the call passed raw bytes instead of named arguments"));
    case Form::kNotJson:
      return fail(refusal(spec, first, "cannot be read: the arguments are not valid JSON (" + args.reason + ")"));
    case Form::kNotObject:
      return fail(refusal(spec, first, "is missing: the arguments are not an object"));
    case Form::kObject:
      break;
  }
  // A null entry marks an optional argument that was absent; kWrite tests taken[3] for this.
  std::array<ArgumentValue*, 5> taken{};
  for (std::size_t i = 0; i < spec.arg_count; ++i) {
    const ArgSpec& arg = spec.args[i];
    ArgumentValue* value = args.find(arg.key);
    if (value == nullptr) {
      if (arg.kind == Kind::kOptionalText) continue;
      return fail(refusal(spec, arg.key, "is missing"));
    }
    if (!fits(*value, arg.kind)) {
      return fail(refusal(spec, arg.key, std::string(kind_wanted(arg.kind)) + ", not " + std::string(value_found(*value))));
    }
    taken[i] = value;
  }
  // Each value is moved out at most once, because the table's keys within a command are distinct.
  // args is run_command's own copy, so nothing reads the moved-from values.
  auto text = [&](std::size_t i) { return std::move(taken[i]->text); };
  auto bytes = [&](std::size_t i) { return std::move(taken[i]->bytes); };
  switch (spec.command) {
    case Command::kSave: {
      auto saved = commands.save_secure_data(handle, text(0), text(1));
      if (!saved) return fail(std::move(saved.error()));
      return none();
    }
    case Command::kLoad: {
      auto loaded = commands.load_secure_data(handle, text(0));
      if (!loaded) return fail(std::move(loaded.error()));
      return text_result(std::move(*loaded));
    }
    case Command::kEncrypt: {
      // fits already limited this value to 32 bits, so the cast keeps it whole.
      auto sealed = commands.encrypt_file_chunk(handle, bytes(0), bytes(1), static_cast<std::uint32_t>(taken[2]->number));
      if (!sealed) return fail(std::move(sealed.error()));
      return bytes_result(std::move(*sealed));
    }
    case Command::kDecrypt: {
      auto opened = commands.decrypt_file_chunk(handle, bytes(0), bytes(1));
      if (!opened) return fail(std::move(opened.error()));
      return bytes_result(std::move(*opened));
    }
    case Command::kWrite: {
      // An absent transferId is passed on as an empty string.
      std::string transfer_id = taken[3] ? text(3) : std::string();
      auto written = commands.write_received_chunk(handle, text(0), bytes(1), taken[2]->boolean, std::move(transfer_id));
      if (!written) return fail(std::move(written.error()));
      return text_result(std::move(*written));
    }
  }
  return fail("Unknown command");
}

// Forwards each virtual call to the free function of the same name.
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
    // The chunk is moved because decrypt_file_chunk opens it in place.
    return lorvex::decrypt_file_chunk(handle, key, std::move(encrypted_chunk));
  }
  Result<std::string> write_received_chunk(AppHandle& handle, std::string filename, std::vector<std::uint8_t> chunk,
                                           bool is_first, std::string transfer_id) override {
    return lorvex::write_received_chunk(handle, filename, chunk, is_first, transfer_id);
  }
};

}  // namespace

bool is_native_command(std::string_view name) { return find_command(name) != nullptr; }

std::span<const std::string_view> command_keys(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return {};
  // The spec's position in kCommands picks its row of keys.
  return std::span(kKeys.keys[static_cast<std::size_t>(spec - kCommands.data())]).first(spec->arg_count);
}

std::string encode_result(const CommandResult& result) {
  switch (result.kind) {
    case CommandResult::Kind::kNone: return "null";
    case CommandResult::Kind::kText: return encode_text(result.text);
    case CommandResult::Kind::kBytes: return encode_bytes(result.bytes);
  }
  return "null";
}

// One instance for the whole program, made on first use.
CommandSet& native_commands() {
  static NativeCommands commands;
  return commands;
}

Result<CommandResult> run_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                  CommandArguments args) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);
  // Memory running out (a huge data file's reply) fails the call; it must not
  // unwind into the host's event loop and end the program.
  try {
    return run(commands, handle, *spec, args);
  } catch (const std::bad_alloc&) {
    return fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return fail(texts::kOutOfMemory);
  }
}

Result<CommandResult> run_command(AppHandle& handle, std::string_view name, CommandArguments args) {
  return run_command(native_commands(), handle, name, std::move(args));
}

// The name is checked before any parsing, so an unknown command fails without its arguments being
// read. This try also covers read_json_arguments and encode_result, which run_command's try does
// not.
Result<std::string> handle_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                   std::string_view args_json) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);
  try {
    auto result = run_command(commands, handle, name, read_json_arguments(args_json, command_keys(name)));
    if (!result) return fail(std::move(result.error()));
    // Success is returned as JSON text: null, a string, or an array of byte numbers.
    return encode_result(*result);
  } catch (const std::bad_alloc&) {
    return fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return fail(texts::kOutOfMemory);
  }
}

Result<std::string> handle_command(AppHandle& handle, std::string_view name, std::string_view args_json) {
  return handle_command(native_commands(), handle, name, args_json);
}

}  // namespace lorvex
